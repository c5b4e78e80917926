#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

using namespace std::chrono_literals;

namespace util {
namespace {

// A wait on the clock on a thread of its own.
std::future<Error> WaitOn(const std::shared_ptr<Clock>& clock, const ContextPtr& ctx, std::chrono::nanoseconds d) {
  return std::async(std::launch::async, [clock, ctx, d] { return clock->WaitFor(ctx, d); });
}

TEST(FakeClock, AWaitEndsOnlyOnceTheClockHasMovedItsWholeLength) {
  auto clock = std::make_shared<FakeClock>();
  auto shorter = WaitOn(clock, Background(), 1s);
  auto longer = WaitOn(clock, Background(), 3s);
  ASSERT_TRUE(clock->BlockUntilWaiting(2, 10s));

  clock->Advance(999ms);
  EXPECT_EQ(shorter.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1ms);
  // Due at once, whether or not its caller has woken yet.
  EXPECT_FALSE(clock->BlockUntilWaiting(2, 0s));
  EXPECT_TRUE(clock->BlockUntilWaiting(1, 0s));
  ASSERT_EQ(shorter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shorter.get().Empty());
  EXPECT_EQ(longer.wait_for(50ms), std::future_status::timeout);

  clock->Advance(2s);
  ASSERT_EQ(longer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(longer.get().Empty());
}

TEST(FakeClock, CancellationEndsAWaitWithoutTheClockMoving) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Background());
  auto wait = WaitOn(clock, ctx, 1h);
  ASSERT_TRUE(clock->BlockUntilWaiting(1, 10s));
  cancel();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait.get() == ErrCanceled);
  // The waiter is gone, and a wait on an ended context does not begin.
  EXPECT_FALSE(clock->BlockUntilWaiting(1, 0s));
  EXPECT_TRUE(clock->WaitFor(ctx, 1h) == ErrCanceled);
}

TEST(FakeClock, AWaitForNoTimeOrATimePassedReturnsAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_TRUE(clock->WaitFor(Background(), 0s).Empty());
  const SteadyTime before = clock->SteadyNow();
  clock->Advance(5s);
  EXPECT_TRUE(clock->WaitUntil(Background(), before + 4s).Empty());
}

TEST(FakeClock, AdvanceMovesWallAndMonotonicTimeAlike) {
  FakeClock clock(Time{1700000000, 900000000, 0});
  const SteadyTime before = clock.SteadyNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), (Time{1700000002, 400000000, 0}));
  EXPECT_EQ(clock.SteadyNow() - before, 1500ms);
}

TEST(SystemClock, WaitsRealTimeAndEndsWithItsContext) {
  auto clock = SystemClock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock->WaitFor(Background(), 20ms).Empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Background());
  auto wait = WaitOn(clock, ctx, 1h);
  cancel();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait.get() == ErrCanceled);
}

}  // namespace
}  // namespace util
