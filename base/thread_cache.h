// Per-thread allocation caches make small allocations cheap, but every thread that holds one
// keeps memory in it while it waits. A thread per connection and a pinger per stream would keep
// a cache for every idle stream, so a thread that relays a stream, with little allocation to do
// between long waits, allocates without one until the stream ends.
#pragma once

namespace mirefold::base {

// While one lives, the calling thread has given its allocation cache back and allocates without
// one; the last to end on that thread takes a cache again. Pauses may nest.
class ThreadCachePause {
 public:
  ThreadCachePause();
  ~ThreadCachePause();
  ThreadCachePause(const ThreadCachePause&) = delete;
  ThreadCachePause& operator=(const ThreadCachePause&) = delete;
};

// What the linked allocator does: with an allocator that has no per-thread caches (or none we
// control) both are no-ops.
enum class ThreadCache { kOff, kOn };
void SetThreadCache(ThreadCache state);

}  // namespace mirefold::base
