#include "http/drive.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "http/server.h"

namespace mirefold::http {

namespace {

// One driven body, on the stack of the thread waiting in Drive.
struct Job {
  const std::function<bool()>* step = nullptr;
  int fd = -1;
  // Release before the descriptor is handed to a loop, acquire before each step: the step's
  // state passes from thread to thread through the kernel's poller, which the memory model
  // (and ThreadSanitizer) cannot see.
  std::atomic<uint64_t> turn{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool finished = false;  // the step's last answer
};

constexpr uint32_t kWatchEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

class Loop {
 public:
  Loop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
    // Steps parse and write JSON as deep as a connection thread's handler does.
    thread_ = StackThread(8u << 20, [this] { run(); });
  }
  ~Loop() {
    if (thread_.joinable()) {
      stop_.store(true, std::memory_order_relaxed);
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.Join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (ep_ >= 0) ::close(ep_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False when the loop cannot take j; the caller then drives it itself.
  bool Add(Job* j) {
    if (!thread_.joinable()) return false;
    epoll_event ev{};
    ev.events = kWatchEvents;
    ev.data.ptr = j;
    j->turn.fetch_add(1, std::memory_order_release);
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, j->fd, &ev) == 0;
  }

 private:
  void run() {
    std::vector<epoll_event> events(64);
    while (!stop_.load(std::memory_order_relaxed)) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (auto* j = static_cast<Job*>(events[i].data.ptr)) turn(j);
      }
    }
  }

  void turn(Job* j) {
    j->turn.load(std::memory_order_acquire);
    const bool finished = (*j->step)();
    j->turn.fetch_add(1, std::memory_order_release);
    if (!finished) {
      epoll_event ev{};
      ev.events = kWatchEvents;
      ev.data.ptr = j;
      if (::epoll_ctl(ep_, EPOLL_CTL_MOD, j->fd, &ev) == 0) return;
      // Cannot watch it again: the waiting thread takes it over with blocking reads.
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, j->fd, nullptr);
    std::lock_guard lk(j->mu);
    j->done = true;
    j->finished = finished;
    // Under the lock: the waiter cannot return, and take j with it, before this is out.
    j->cv.notify_one();
  }

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  StackThread thread_;
};

class Loops {
 public:
  Loops() {
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 4;
    const int n = std::clamp(cpus, 1, 8);
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  Loop& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

Loops& loops() {
  static Loops l;
  return l;
}

}  // namespace

void Drive(Body* body, const std::function<bool()>& step) {
  const int fd = body != nullptr ? body->Watch() : -1;
  // What is there already is handled here, without a hand-over.
  bool finished = step();
  if (fd >= 0) {
    if (!finished) {
      Job j;
      j.step = &step;
      j.fd = fd;
      if (loops().next().Add(&j)) {
        std::unique_lock lk(j.mu);
        j.cv.wait(lk, [&] { return j.done; });
        finished = j.finished;
      }
      j.turn.load(std::memory_order_acquire);
    }
    body->Unwatch();
    ::close(fd);
  }
  // Reads block again from here on.
  while (!finished) finished = step();
}

}  // namespace mirefold::http
