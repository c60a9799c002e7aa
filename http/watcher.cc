#include "http/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mirefold::http {

DisconnectWatcher::DisconnectWatcher() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = base::StackThread(256 * 1024, [this] { run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  stop_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.Join();
  ::close(ep_);
  ::close(wake_);
}

uint64_t DisconnectWatcher::Add(int fd, base::Context ctx) {
  const uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  {
    Shard& sh = shard(id);
    std::lock_guard lock(sh.mu);
    sh.entries.emplace(id, Entry{fd, std::move(ctx)});
  }
  // Only the end of the peer's stream is asked for; errors and hang-ups are always reported.
  // One shot: whatever comes first ends the watch, and the socket is never re-armed.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void DisconnectWatcher::Remove(uint64_t id) {
  Shard& sh = shard(id);
  int fd;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.entries.find(id);
    if (it == sh.entries.end()) return;
    fd = it->second.fd;
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(sh.mu);
  sh.entries.erase(id);
}

void DisconnectWatcher::run() {
  epoll_event events[64];
  while (!stop_.load()) {
    int n = epoll_wait(ep_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        continue;
      }
      // Every event armed for is an end of the client's stream: FIN, reset or error.
      base::Context cancel;
      {
        Shard& sh = shard(id);
        std::lock_guard lock(sh.mu);
        auto it = sh.entries.find(id);
        if (it == sh.entries.end()) continue;
        cancel = it->second.ctx;
      }
      cancel.Cancel();
    }
  }
}

}  // namespace mirefold::http
