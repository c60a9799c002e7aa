#include "base/stack_thread.h"

#include <limits.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace mirefold::base {

StackThread::StackThread(size_t stack_bytes, std::function<void()> fn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack_bytes *= 4;  // instrumented frames are larger
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  auto* heap = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      &thread_, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return;
  }
  started_ = true;
}

StackThread::StackThread(StackThread&& o) noexcept : thread_(o.thread_), started_(o.started_) { o.started_ = false; }

StackThread& StackThread::operator=(StackThread&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

void StackThread::Join() {
  if (!started_) return;
  started_ = false;
  pthread_join(thread_, nullptr);
}

}  // namespace mirefold::base
