#include "base/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mirefold::base {
namespace {

TEST(RandomTest, BytesHaveTheLengthAskedForAndDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Small draws come from a pool per thread: across its refills no draw may repeat another.
TEST(RandomTest, SmallDrawsNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::string d = RandomBytes(1 + i % 40);
    if (d.size() >= 16) {
      EXPECT_TRUE(seen.insert(d).second) << "draw " << i;
    }
  }
}

// Threads share one generator behind their pools: no two of them may be handed the same bytes.
TEST(RandomTest, ThreadsDrawOtherBytes) {
  constexpr int kThreads = 8, kDraws = 300;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(RandomBytes(i % 3 == 0 ? 300 : 24));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const std::string& d : list) EXPECT_TRUE(seen.insert(d).second);
  }
}

// A forked child must not hand out the bytes its parent draws next, from its pool (small draws)
// or from the generator behind it (large ones).
TEST(RandomTest, AForkedChildDrawsOtherBytes) {
  (void)RandomBytes(8);  // the pool is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string d = RandomBytes(32) + RandomBytes(4096);
    ssize_t w = write(fds[1], d.data(), d.size());
    _exit(w == static_cast<ssize_t>(d.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string mine = RandomBytes(32) + RandomBytes(4096);
  std::string theirs(mine.size(), '\0');
  size_t got = 0;
  while (got < theirs.size()) {
    ssize_t r = read(fds[0], theirs.data() + got, theirs.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, mine.size());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine.substr(0, 32), theirs.substr(0, 32));
  EXPECT_NE(mine.substr(32), theirs.substr(32));
}

TEST(RandomTest, BelowStaysInRangeAndReachesEveryValue) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandomBelow(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = RandomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  // A bound just past half the range rejects almost half the draws; values must still fit.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomBelow(big), big);
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomBelow(UINT64_MAX), UINT64_MAX);
}

TEST(RandomTest, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "toke", false},
      {"toke", "token", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace mirefold::base
