/*
 * Drives ExpiryTimer by a fake clock, so that gaps of minutes are tested exactly and without
 * waiting. A table of steps covers the 90-second limit and how gaps follow each other; a separate
 * test covers Reset.
 */
#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hal/ved2/expiry_timer.h"

namespace ved2 {
namespace {

using std::chrono::seconds;

struct Step {
  seconds advance;  // before the update
  bool expired;     // after the update
};

struct TimerCase {
  const char* name;
  std::vector<Step> steps;
};

// Names the case in test listings.
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class ExpiryTimerSteps : public ::testing::TestWithParam<TimerCase> {};

TEST_P(ExpiryTimerSteps, Updates) {
  auto clock = std::make_shared<util::FakeClock>();
  ExpiryTimer t(clock);
  EXPECT_FALSE(t.HasAnyEventExpired());
  int i = 0;
  // The clock moves before the update, so from the second step on, advance is the gap.
  // SoonerClears has gaps of 95, 10 and 90 seconds after its first update, giving true, false,
  // true.
  for (const auto& s : GetParam().steps) {
    clock->Advance(s.advance);
    EXPECT_EQ(t.Update(clock->SteadyNow()), s.expired) << "step " << i;
    EXPECT_EQ(t.HasAnyEventExpired(), s.expired) << "step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpiryTimerSteps,
    ::testing::Values(
        // The first update only initialises, however late it comes.
        TimerCase{"FirstNeverExpires", {{seconds(1000), false}}},
        TimerCase{"Just89", {{seconds(0), false}, {seconds(89), false}}},
        TimerCase{"Exactly90", {{seconds(0), false}, {seconds(90), true}}},
        TimerCase{"SoonerClears", {{seconds(0), false}, {seconds(95), true}, {seconds(10), false}, {seconds(90), true}}},
        TimerCase{"ConsecutiveGaps", {{seconds(0), false}, {seconds(90), true}, {seconds(91), true}}}),
    [](const auto& info) { return info.param.name; });

TEST(ExpiryTimer, ResetForgetsTheGap) {
  auto clock = std::make_shared<util::FakeClock>();
  ExpiryTimer t(clock);
  // This update only initialises; without it the one 120 seconds later would be the first and
  // count no gap.
  t.Update(clock->SteadyNow());
  clock->Advance(seconds(120));
  t.Update(clock->SteadyNow());
  ASSERT_TRUE(t.HasAnyEventExpired());
  t.Reset();
  EXPECT_FALSE(t.HasAnyEventExpired());
  // After a reset the next update only initialises again.
  clock->Advance(seconds(200));
  t.Update(clock->SteadyNow());
  EXPECT_FALSE(t.HasAnyEventExpired());
}

}  // namespace
}  // namespace ved2
