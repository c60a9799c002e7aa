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

// It watches the sockets of requests whose handlers run for the peer's FIN or a reset, and
// nothing else. The kernel reports a FIN (EPOLLRDHUP) even while unread bytes lie before it, so
// the rest of a body, a pipelined request or a stray CRLF never hides a client that went away,
// and readable data never wakes the watcher. A client that only half-closes looks the same and
// counts as gone: nothing on the socket tells the two apart before a reply is written.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Add and Remove run once per request on every connection thread (one epoll_ctl each), and
  // only the connection's own thread adds or removes its socket.
  // Watches fd for the request whose context is ctx; gives the entry's id.
  uint64_t Add(int fd, base::Context ctx);
  // After Remove the watcher no longer touches the socket, so its owner may close it.
  void Remove(uint64_t id);

 private:
  struct Entry {
    int fd;
    base::Context ctx;
  };
  // The entries are spread over shards of their own lock and the epoll calls stay outside the
  // locks: the entry exists before the socket is armed and the socket is disarmed before the
  // entry goes.
  struct Shard {
    std::mutex mu;  // guards: entries
    std::unordered_map<uint64_t, Entry> entries;
  };
  static constexpr size_t kShards = 16;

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
