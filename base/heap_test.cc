#include "base/heap.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirefold::base {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizers bring their own malloc
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

size_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// 96 MiB used and freed behind a block that stays, which free itself cannot give back (only
// the top of a heap shrinks); returns once their pages are back with the system.
void BurstBehindAPin() {
  constexpr size_t kBlock = size_t{2} << 20;
  std::vector<char*> blocks;
  for (int i = 0; i < 48; ++i) {
    auto* p = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  auto* pin = static_cast<char*>(std::malloc(64));
  const size_t peak = ResidentKiB();
  for (char* p : blocks) std::free(p);
  size_t now = ResidentKiB();
  for (int i = 0; i < 1000 && now + 64 * 1024 > peak; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ResidentKiB();
  }
  std::free(pin);
  EXPECT_LE(now + 64 * 1024, peak) << "resident " << now << " KiB, peak " << peak << " KiB";
}

// The keeper must find the freed blocks and hand their pages back.
TEST(HeapKeeper, GivesBackWhatABurstLeftFree) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's malloc only";
#endif
  if (kOwnAllocator) GTEST_SKIP() << "sanitizer allocator";
  HeapKeeper keeper(HeapKeeper::Options{.keep = size_t{16} << 20, .interval = std::chrono::milliseconds(10), .trim = {}});
  BurstBehindAPin();
}

// Free bytes stay free after their pages went back, so they alone must not bring a trim on
// every round: each trim takes every arena's lock in turn (hundreds of milliseconds after a
// large burst), stalling the requests that allocate meanwhile. Only new growth does.
TEST(HeapKeeper, TrimsOncePerBurst) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's malloc only";
#endif
  if (kOwnAllocator) GTEST_SKIP() << "sanitizer allocator";
  std::atomic<int> trims{0};
  HeapKeeper keeper(HeapKeeper::Options{.keep = size_t{16} << 20,
                                        .interval = std::chrono::milliseconds(5),
                                        .trim = [&] {
                                          malloc_trim(0);
                                          trims.fetch_add(1);
                                        }});
  BurstBehindAPin();
  const int after = trims.load();
  ASSERT_GE(after, 1);
  // Forty rounds with the free bytes still there and nothing grown.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(trims.load(), after);
  // The same blocks used again bring their pages back, and another trim with them.
  BurstBehindAPin();
  EXPECT_GT(trims.load(), after);
}

// What the restart sets GLIBC_TUNABLES to: the cache sizes not there yet added to whatever is
// there; nothing when both are there (the restart's own, or the user's, which stand).
TEST(CacheTunables, AddsTheCacheSizesNotSetYet) {
  constexpr std::string_view kCount = "glibc.malloc.tcache_count=256";
  constexpr std::string_view kStacks = "glibc.pthread.stack_cache_size=536870912";
  const std::string both = std::string(kCount) + ":" + std::string(kStacks);
  struct Case {
    const char* current;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, both},
      {"", both},
      {"glibc.malloc.trim_threshold=4096", "glibc.malloc.trim_threshold=4096:" + both},
      {"glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3:" + std::string(kStacks)},
      {"glibc.pthread.stack_cache_size=0", "glibc.pthread.stack_cache_size=0:" + std::string(kCount)},
      {"glibc.malloc.tcache_count=3:glibc.pthread.stack_cache_size=0", std::nullopt},
      {"glibc.pthread.stack_cache_size=1:glibc.malloc.trim_threshold=1:glibc.malloc.tcache_count=0", std::nullopt},
      // Only a whole name counts.
      {"glibc.malloc.tcache_counts=3", "glibc.malloc.tcache_counts=3:" + both},
      {"x.glibc.malloc.tcache_count=3", "x.glibc.malloc.tcache_count=3:" + both},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CacheTunables(c.current), c.want) << (c.current ? c.current : "(unset)");
  }
}

}  // namespace
}  // namespace mirefold::base
