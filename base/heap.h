// The heap policy of a long-running server whose requests carry bodies of megabytes.
//
// glibc serves every block above its mmap threshold with a fresh mapping and gives the pages
// back on free, so each large body costs its page faults again (a third of the time of a 2 MiB
// request). HeapKeeper raises the thresholds so that large blocks come from the arenas and
// keep their pages between requests, and bounds what that retains: a thread of its own hands
// free pages back to the system when more than `keep` bytes lie free in the arenas and more
// than `keep` bytes more are resident beyond those in use than after it last did, as after a
// burst of many large requests at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"

namespace mirefold::base {

// Two of glibc's caches are too small for a server with a thread per connection:
// - the malloc thread cache keeps 7 freed blocks of each size. A request's JSON trees free
//   hundreds of small blocks at once, and all past the seventh take the slower arena road: up
//   to a tenth of the instructions of a request;
// - the cache of the stacks of ended threads keeps 40 MiB, five connection stacks. Past that,
//   every new connection maps a stack and faults its pages in, and the ended one is unmapped,
//   which interrupts every core the process has run on: a fifth of the processor time of a
//   burst of new connections.
// Their sizes can only be set through GLIBC_TUNABLES when the program starts, so a server that
// wants larger ones starts itself again, once, with them set. Call first thing, before any
// thread exists. Returns when no restart was made: both are set already (by this call's restart
// or by the user, whose choice stands), the allocator is not glibc's, or the exec failed, in
// which case the environment is as it was.
void RestartWithCaches(char** argv);
// The GLIBC_TUNABLES value RestartWithCaches starts with, given the current one (null when
// unset): the sizes not set yet added; nullopt when it leaves the current one alone.
std::optional<std::string> CacheTunables(const char* current);

class HeapKeeper {
 public:
  struct Options {
    size_t keep = size_t{64} << 20;  // free bytes the arenas may hold, and growth, before a trim
    Duration interval = std::chrono::seconds(2);
    std::function<void()> trim;  // hands the free pages back; malloc_trim(0) when empty
  };
  HeapKeeper() : HeapKeeper(Options{}) {}
  explicit HeapKeeper(Options options);
  ~HeapKeeper();
  HeapKeeper(const HeapKeeper&) = delete;
  HeapKeeper& operator=(const HeapKeeper&) = delete;

 private:
  void Run();

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace mirefold::base
