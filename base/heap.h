// The heap policy of a long-running server whose requests carry bodies of megabytes.
//
// glibc serves every block above its mmap threshold with a fresh mapping and gives the pages
// back on free, so each large body costs its page faults again (a third of the time of a 2 MiB
// request). HeapKeeper raises the thresholds so that large blocks come from the arenas and
// keep their pages between requests, and bounds what that retains: a thread of its own hands
// free pages back to the system whenever more than `keep` bytes lie free in the arenas, as
// after a burst of many large requests at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"

namespace mirefold::base {

// glibc's thread cache keeps 7 freed blocks of each size. A request's JSON trees free hundreds
// of small blocks at once, and all past the seventh take the slower arena road: up to a tenth of
// the instructions of a request. The cache's size can only be set through GLIBC_TUNABLES when
// the program starts, so a server that wants a larger one starts itself again, once, with it
// set. Call first thing, before any thread exists. Returns when no restart was made: the cache
// is already set (by this call's restart or by the user, whose choice stands), the allocator is
// not glibc's, or the exec failed, in which case the environment is as it was.
void RestartWithThreadCache(char** argv);
// The GLIBC_TUNABLES value RestartWithThreadCache starts with, given the current one (null when
// unset); nullopt when it leaves the current one alone.
std::optional<std::string> ThreadCacheTunables(const char* current);

class HeapKeeper {
 public:
  struct Options {
    size_t keep = size_t{64} << 20;  // free bytes the arenas may hold before they are trimmed
    Duration interval = std::chrono::seconds(2);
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
