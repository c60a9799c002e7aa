#include "http/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

uint32_t DisconnectWatcher::eventsFor(BodyState body, Pipelined pipelined) {
  if (pipelined == Pipelined::kYes) return EPOLLONESHOT;  // errors and hang-ups are always reported
  if (body == BodyState::kDone) return EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  return EPOLLRDHUP | EPOLLONESHOT;
}

uint64_t DisconnectWatcher::Add(int fd, base::Context ctx, BodyState body, Pipelined pipelined) {
  const bool bodyDone = body == BodyState::kDone;
  const uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  {
    Shard& sh = shard(id);
    std::lock_guard lock(sh.mu);
    sh.entries.emplace(id, Entry{fd, std::move(ctx), bodyDone, false});
  }
  epoll_event ev{};
  ev.events = eventsFor(body, pipelined);
  ev.data.u64 = id;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

// The epoll thread reads bodyDone and re-arms under the shard's lock, so whichever of its
// re-arm and this one comes last already sees the body done; re-arming an entry that fired in
// between only brings an event that is ignored.
void DisconnectWatcher::BodyDone(uint64_t id, Pipelined pipelined) {
  int fd;
  {
    Shard& sh = shard(id);
    std::lock_guard lock(sh.mu);
    auto it = sh.entries.find(id);
    if (it == sh.entries.end() || it->second.fired || it->second.bodyDone) return;
    it->second.bodyDone = true;
    fd = it->second.fd;
  }
  epoll_event ev{};
  ev.events = eventsFor(BodyState::kDone, pipelined);
  ev.data.u64 = id;
  epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

// A re-arm that the epoll thread makes in between fails harmlessly: the socket is closed only
// after Remove returns.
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
      base::Context cancel;
      bool fire = false;
      {
        Shard& sh = shard(id);
        std::lock_guard lock(sh.mu);
        auto it = sh.entries.find(id);
        if (it == sh.entries.end() || it->second.fired) continue;
        Entry& e = it->second;
        uint32_t got = events[i].events;
        Pipelined pipelined = Pipelined::kNo;
        if (got & (EPOLLERR | EPOLLHUP)) {
          fire = true;
        } else if (!e.bodyDone) {
          fire = (got & EPOLLRDHUP) != 0;
        } else {
          char b;
          ssize_t k = ::recv(e.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (k == 0) {
            fire = true;
          } else if (k > 0) {
            pipelined = Pipelined::kYes;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fire = true;
          }
        }
        if (fire) {
          e.fired = true;
          cancel = e.ctx;
        } else {
          epoll_event ev{};
          ev.events = eventsFor(BodyState::kDone, pipelined);
          ev.data.u64 = id;
          if (!e.bodyDone) ev.events = eventsFor(BodyState::kUnread, Pipelined::kNo);
          epoll_ctl(ep_, EPOLL_CTL_MOD, e.fd, &ev);
        }
      }
      if (fire) cancel.Cancel();
    }
  }
}

}  // namespace mirefold::http
