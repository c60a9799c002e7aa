#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace mirefold::base {
namespace {

// A task that starts another while the group is being joined: Join waits for that one too,
// and so does a group that ends.
TEST(TasksTest, JoinWaitsForTasksStartedByTasks) {
  std::atomic<int> ran = 0;
  {
    Tasks t;
    t.Spawn([&] {
      t.Spawn([&] {
        t.Spawn([&] { ++ran; });
        ++ran;
      });
      ++ran;
    });
    t.Join();
    EXPECT_EQ(ran.load(), 3);
    for (int i = 0; i < 50; ++i) t.Spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 53);
}

}  // namespace
}  // namespace mirefold::base
