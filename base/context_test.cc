#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace mirefold::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass during a test run.
constexpr Duration kForever = std::chrono::hours(24);

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  int runs = 0;
  Context::Registration reg = bg.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, CancelIsIdempotentAndRunsCallbacksOnce) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  int runs = 0;
  Context::Registration reg = ctx.OnDone([&] { ++runs; });
  Context copy = ctx;
  copy.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(kCanceled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_TRUE(ctx.WaitFor(0ns));
  ctx.Wait();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, CancelReachesTheSubtreeOnly) {
  Context root = Context::WithCancel(Context::Background());
  Context mid = Context::WithCancel(root);
  Context sibling = Context::WithCancel(root);
  Context leaf = Context::WithTimeout(mid, kForever);
  Context leaf2 = Context::WithCancel(leaf);

  mid.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  for (const Context* c : {&mid, &leaf, &leaf2}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().Is(kCanceled));
  }
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
}

TEST(ContextTest, ChildOfADoneParentStartsDoneWithItsError) {
  Context canceled = Context::WithCancel(Context::Background());
  canceled.Cancel();
  Context expired = Context::WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(expired.Err().Is(kDeadlineExceeded));

  for (const Context& parent : {canceled, expired}) {
    const Context children[] = {Context::WithCancel(parent), Context::WithTimeout(parent, kForever),
                                Context::WithTimeout(parent, 0s)};
    for (const Context& child : children) {
      EXPECT_TRUE(child.Done());
      EXPECT_EQ(child.Err().message(), parent.Err().message());
    }
  }
}

TEST(ContextTest, DeadlinePassesWithDeadlineExceeded) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  std::latch ran(1);
  Context::Registration reg = ctx.OnDone([&] { ran.count_down(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  ran.wait();  // waiters wake as soon as it is done, perhaps before the callbacks ran

  Context past = Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  EXPECT_TRUE(past.Err().Is(kDeadlineExceeded));
}

TEST(ContextTest, EarlierDeadlineWins) {
  {
    Context parent = Context::WithTimeout(Context::Background(), 20ms);
    Context child = Context::WithTimeout(parent, kForever);
    child.Wait();
    EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
  }
  {
    Context parent = Context::WithTimeout(Context::Background(), kForever);
    Context child = Context::WithTimeout(parent, 20ms);
    child.Wait();
    EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
    EXPECT_FALSE(parent.Done());
  }
}

TEST(ContextTest, FirstErrorSticks) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  Context witness = Context::WithTimeout(Context::Background(), 40ms);
  ctx.Cancel();
  witness.Wait();  // ctx's deadline has passed by now
  EXPECT_TRUE(ctx.Err().Is(kCanceled));
}

TEST(ContextTest, DeadlinesFireInOrderRegardlessOfCreationOrder) {
  // A later-created earlier deadline must wake the timer before the one already waiting.
  Context late = Context::WithTimeout(Context::Background(), kForever);
  Context soon = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(soon.WaitFor(kForever));
  EXPECT_FALSE(late.Done());
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  Context ctx = Context::WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.WaitFor(-1s));
  ctx.Cancel();
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
}

TEST(ContextTest, OnDoneOnADoneContextRunsAtOnceOnThisThread) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  std::optional<std::thread::id> ranOn;
  Context::Registration reg = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  reg.Reset();  // nothing to undo
}

TEST(ContextTest, CallbacksRunOnTheCancellingThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread::id ranOn;
  Context::Registration reg = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    ctx.Cancel();
  });
  t.join();
  EXPECT_EQ(ranOn, canceller);
}

TEST(ContextTest, RegistrationUnregisters) {
  Context ctx = Context::WithCancel(Context::Background());
  int resetRuns = 0, destroyedRuns = 0, movedRuns = 0, replacedRuns = 0, keptRuns = 0;
  Context::Registration reset = ctx.OnDone([&] { ++resetRuns; });
  reset.Reset();
  reset.Reset();
  { Context::Registration gone = ctx.OnDone([&] { ++destroyedRuns; }); }
  Context::Registration moved;
  {
    Context::Registration original = ctx.OnDone([&] { ++movedRuns; });
    moved = std::move(original);
  }  // the moved-from registration no longer owns anything
  Context::Registration replaced = ctx.OnDone([&] { ++replacedRuns; });
  replaced = ctx.OnDone([&] { ++keptRuns; });  // drops the first one
  Context::Registration constructed(std::move(moved));

  ctx.Cancel();
  EXPECT_EQ(resetRuns, 0);
  EXPECT_EQ(destroyedRuns, 0);
  EXPECT_EQ(movedRuns, 1);
  EXPECT_EQ(replacedRuns, 0);
  EXPECT_EQ(keptRuns, 1);
}

TEST(ContextTest, CallbackMayResetRegistrationsAndUseTheContext) {
  Context ctx = Context::WithCancel(Context::Background());
  Context::Registration self, other;
  int otherRuns = 0;
  Context::Registration nestedReg;
  bool nestedRan = false;
  self = ctx.OnDone([&] {
    self.Reset();   // its own registration: must not wait for itself
    other.Reset();  // another one that has not run yet: it never will
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err().Is(kCanceled));
    ctx.Cancel();
    nestedReg = ctx.OnDone([&] { nestedRan = true; });
  });
  other = ctx.OnDone([&] { ++otherRuns; });
  ctx.Cancel();
  EXPECT_EQ(otherRuns, 0);
  EXPECT_TRUE(nestedRan);
}

TEST(ContextTest, CallbackMayDropTheLastCopyOfItsContext) {
  auto ctx = std::make_unique<Context>(Context::WithCancel(Context::Background()));
  Context child = Context::WithCancel(*ctx);
  Context::Registration reg = ctx->OnDone([&] { ctx.reset(); });
  ctx->Cancel();
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, ResetWaitsForACallbackRunningElsewhere) {
  Context ctx = Context::WithCancel(Context::Background());
  std::latch started(1);
  std::atomic<bool> finished{false};
  Context::Registration reg = ctx.OnDone([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  started.wait();
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, WaitWakesEveryWaiter) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        ctx.Wait();
      } else {
        EXPECT_TRUE(ctx.WaitFor(kForever));
      }
      ++woke;
    });
  }
  ctx.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
}

TEST(ContextTest, ChildrenOutliveNothingTheyShouldNot) {
  // A child held only by its own registration is still cancelled through its parent.
  Context parent = Context::WithCancel(Context::Background());
  bool ran = false;
  Context::Registration reg = Context::WithCancel(parent).OnDone([&] { ran = true; });
  parent.Cancel();
  EXPECT_TRUE(ran);

  // A parent dropped by its owner still passes its deadline on.
  std::optional<Context> shortLived = Context::WithTimeout(Context::Background(), 10ms);
  Context child = Context::WithCancel(*shortLived);
  shortLived.reset();
  EXPECT_TRUE(child.WaitFor(kForever));
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
}

// Races between cancelling, registering, unregistering and destroying. Run under
// ThreadSanitizer and AddressSanitizer to catch what the counts cannot.
TEST(ContextRaceTest, CallbacksRunExactlyOnceUnlessResetFirst) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    Context root = Context::WithCancel(Context::Background());
    std::atomic<int> keptRuns[kThreads] = {};
    std::atomic<int> droppedRuns[kThreads] = {};
    int droppedAtReset[kThreads] = {};
    std::latch go(kThreads + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Context child = Context::WithCancel(root);
        go.arrive_and_wait();
        Context::Registration kept = child.OnDone([&, t] { ++keptRuns[t]; });
        Context::Registration dropped = child.OnDone([&, t] { ++droppedRuns[t]; });
        dropped.Reset();
        droppedAtReset[t] = droppedRuns[t];
        child.Wait();
        EXPECT_TRUE(child.Err().Is(kCanceled));
      });
    }
    // Two cancellers at once: only one of them runs the callbacks.
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        root.Cancel();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(keptRuns[t], 1);
      // Reset returns only after a running callback finished, and nothing runs after it.
      EXPECT_LE(droppedAtReset[t], 1);
      EXPECT_EQ(droppedRuns[t], droppedAtReset[t]);
    }
  }
}

TEST(ContextRaceTest, ChildrenMadeWhileTheParentIsCancelledAllEndDone) {
  for (int round = 0; round < 100; ++round) {
    Context root = Context::WithCancel(Context::Background());
    std::latch go(4);
    std::vector<std::vector<Context>> made(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          made[t].push_back(i % 2 ? Context::WithCancel(root) : Context::WithTimeout(root, kForever));
        }
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      root.Cancel();
    });
    for (auto& th : threads) th.join();
    for (const auto& list : made) {
      for (const Context& c : list) {
        ASSERT_TRUE(c.Done());
        EXPECT_TRUE(c.Err().Is(kCanceled));
      }
    }
  }
}

TEST(ContextRaceTest, ChildrenDestroyedWhileTheParentIsCancelled) {
  for (int round = 0; round < 100; ++round) {
    Context root = Context::WithCancel(Context::Background());
    std::latch go(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          Context child = Context::WithCancel(root);
          Context grandchild = Context::WithTimeout(child, (i + t) % 3 == 0 ? 0ms : kForever);
          std::atomic<int> runs{0};
          Context::Registration reg = grandchild.OnDone([&] { ++runs; });
          if (i % 3 == 0) child.Cancel();
          if (i % 5 == 0) reg.Reset();
          EXPECT_LE(runs, 1);
        }  // child, grandchild and reg go away, possibly while root is firing
      });
    }
    root.Cancel();
    go.arrive_and_wait();
    for (auto& th : threads) th.join();
  }
}

TEST(ContextRaceTest, ManyShortDeadlinesAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> expired{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Duration d = std::chrono::microseconds((i * 37 + t * 11) % 500);
        Context ctx = Context::WithTimeout(Context::Background(), d);
        if (i % 4 == 0) {
          ctx.Wait();
          if (ctx.Err().Is(kDeadlineExceeded)) ++expired;
        } else if (i % 4 == 1) {
          ctx.Cancel();
        }
        // Otherwise dropped while its deadline may be firing.
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(expired, 6 * 50);
}

}  // namespace
}  // namespace mirefold::base
