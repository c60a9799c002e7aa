// jemalloc's settings for the server, compiled into the executables that link jemalloc. The
// allocator reads them before main runs, so no environment variable and no restart are needed;
// a MALLOC_CONF the user sets is read after them and wins.
//
// - A background thread purges the pages of freed blocks once the decay time has passed, also
//   while no request allocates, so an idle process gives back what a burst of large bodies left
//   behind. Pages of blocks freed more recently stay, and the next request's body reuses them
//   without faulting them in again. Blocks of many megabytes go back at once whatever this says
//   (jemalloc's own rule for oversized blocks).
// - Thread caches stay on (jemalloc's default): without them every small block of a request's
//   JSON trees takes an arena's lock, which costs a busy server a large share of its requests
//   a second. A thread that relays a stream or pings one gives its cache back for as long as it
//   does (base/thread_cache.h), so idle streams cost no more than they would without caches.
#include <jemalloc/jemalloc.h>

#include "base/thread_cache.h"

extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}

namespace mirefold::base {

void SetThreadCache(ThreadCache state) {
  bool enabled = state == ThreadCache::kOn;
  // Refused only when the allocator was built without thread caches: then there is none to give.
  (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof enabled);
}

}  // namespace mirefold::base
