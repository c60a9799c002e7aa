#include "base/thread_cache.h"

namespace mirefold::base {

namespace {
thread_local int pauses = 0;
}  // namespace

ThreadCachePause::ThreadCachePause() {
  if (pauses++ == 0) SetThreadCache(ThreadCache::kOff);
}

ThreadCachePause::~ThreadCachePause() {
  if (--pauses == 0) SetThreadCache(ThreadCache::kOn);
}

// The allocator's own definition (base/malloc/) replaces this one where it is linked in.
__attribute__((weak)) void SetThreadCache(ThreadCache) {}

}  // namespace mirefold::base
