// The disconnect watcher: one epoll thread per server that cancels a request's context as soon
// as its client goes away, whatever the handler is blocked on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/stack_thread.h"

namespace mirefold::http {

// It watches the sockets of requests whose handlers run. While the body is still unread it
// waits only for the peer's FIN or a reset (readable data is the handler's); once the body is
// done it also peeks at readable bytes: end of stream means the client went away, data means a
// pipelined request, after which only a reset counts.
class DisconnectWatcher {
 public:
  // Whether the request's body has been read to its end.
  enum class BodyState { kUnread, kDone };
  // Whether bytes of a next request already follow this one on the socket.
  enum class Pipelined { kNo, kYes };

  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Add, BodyDone and Remove run once per request on every connection thread, and only the
  // connection's own thread adds, changes or removes its socket.
  // Watches fd for the request whose context is ctx; gives the entry's id.
  uint64_t Add(int fd, base::Context ctx, BodyState body, Pipelined pipelined);
  void BodyDone(uint64_t id, Pipelined pipelined);
  // After Remove the watcher no longer touches the socket, so its owner may close it.
  void Remove(uint64_t id);

 private:
  struct Entry {
    int fd;
    base::Context ctx;
    bool bodyDone;
    bool fired;
  };
  // The entries are spread over shards of their own lock and the epoll calls stay outside the
  // locks: the entry exists before the socket is armed and the socket is disarmed before the
  // entry goes.
  struct Shard {
    std::mutex mu;  // guards: entries
    std::unordered_map<uint64_t, Entry> entries;
  };
  static constexpr size_t kShards = 16;

  static uint32_t eventsFor(BodyState body, Pipelined pipelined);
  Shard& shard(uint64_t id) { return shards_[id % kShards]; }
  void run();

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_{1};  // 0 is the wake-up descriptor's
  base::StackThread thread_;
};

}  // namespace mirefold::http
