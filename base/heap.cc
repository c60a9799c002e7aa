#include "base/heap.h"

#include <malloc.h>

#include <algorithm>

namespace mirefold::base {

namespace {

// glibc's ceiling for the mmap threshold on 64-bit systems; only blocks above it are mapped.
constexpr int kMmapThreshold = 32 << 20;

}  // namespace

HeapKeeper::HeapKeeper(Options options) : options_(options) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(options_.keep, size_t{1} << 30)));
#endif
  thread_ = std::thread([this] { Run(); });
}

HeapKeeper::~HeapKeeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapKeeper::Run() {
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, options_.interval, [this] { return stop_; })) {
#if defined(__GLIBC__)
    lk.unlock();
    // fordblks: bytes free inside the arenas, whose pages may still be resident.
    if (mallinfo2().fordblks > options_.keep) malloc_trim(0);
    lk.lock();
#endif
  }
}

}  // namespace mirefold::base
