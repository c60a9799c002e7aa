// An owned thread whose stack size the owner chooses.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace mirefold::base {

// Joined on destruction, like std::jthread, which cannot choose its stack. Connection threads
// need stacks deep enough for the JSON depth limit; small helpers (stream pingers) want little.
class StackThread {
 public:
  StackThread() = default;
  // A thread that could not be started leaves the object not joinable.
  StackThread(size_t stack_bytes, std::function<void()> fn);
  StackThread(StackThread&& o) noexcept;
  StackThread& operator=(StackThread&& o) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread() { Join(); }

  bool joinable() const { return started_; }
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace mirefold::base
