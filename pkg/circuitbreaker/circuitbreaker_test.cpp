/*
 * Checks the breaker through its public calls, on a fake clock that moves only when a test
 * advances it, so periods of a minute pass at once. A table of scenarios covers the ordinary
 * transitions step by step. Separate tests nest requests or move the clock inside a request to
 * reach the cases where a result arrives late. The last ones capture log lines and compare
 * duration texts.
 */
#include "pkg/circuitbreaker/circuitbreaker.h"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace circuitbreaker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The failure that requests return, shared so that a test can compare it with what Execute hands
// back.
const util::Error kBoom = util::Error::New("boom");

// One step of a scenario: advance the clock, then run a request (or only look).
enum class Do { Succeed, Fail, Look };
// For a Look step no request is made, so want_err and want_ran are not compared.
struct Step {
  std::chrono::nanoseconds advance;
  Do action;
  util::Error want_err;  // what Execute returns (kBoom stands for the request's own failure)
  State want_state;      // state after the step
  // Only steps that expect a refusal need to set this to false.
  bool want_ran = true;  // whether the request ran
};

struct Scenario {
  // Also used as the gtest case name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Options options;
  std::vector<Step> steps;
};

// Names the case in test listings.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Holds no state: each case builds its own clock and breaker, so scenarios can't affect one
// another.
class BreakerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BreakerScenario, FollowsRules) {
  const Scenario& sc = GetParam();
  auto clock = std::make_shared<util::FakeClock>();
  auto cb = NewCircuitBreaker("test", sc.options, logging::ProcessLogger(), clock);
  // A new breaker must be closed before the first step, whatever the options.
  ASSERT_EQ(cb->GetState(), State::Closed);
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // The time passes before the action, so each advance is the gap since the previous step.
    clock->Advance(st.advance);
    if (st.action != Do::Look) {
      bool ran = false;
      util::Error got = cb->Execute([&]() -> util::Error {
        ran = true;
        return st.action == Do::Fail ? kBoom : util::Error{};
      });
      // Tells a refusal from a request that ran and failed, which the returned error alone would
      // not prove.
      EXPECT_EQ(ran, st.want_ran);
      EXPECT_EQ(got, st.want_err) << "got \"" << got.Text() << "\"";
    }
    // Comparing names gives readable failures. The look itself can move an expired open breaker to
    // half-open, which is what Look steps rely on.
    EXPECT_EQ(StateName(cb->GetState()), StateName(st.want_state));
  }
}

const util::Error kNone;
// Must match the default timeout in circuitbreaker.cpp, which is local to that file.
constexpr auto kOpenPeriod = 60s;

// The arguments are timeout, count reset interval, half-open quota and error limit, in that order.
Options Opt(std::chrono::nanoseconds timeout, std::chrono::nanoseconds reset, uint32_t half, uint32_t maxerr) {
  Options o;
  o.Timeout = timeout;
  o.CountResetInterval = reset;
  o.HalfOpenMaxRequests = half;
  o.ClosedMaxErrors = maxerr;
  return o;
}

// Several cases sit on the edge of a period: at exactly 60 seconds the breaker still refuses, and
// one nanosecond later it admits a trial. In the count reset case two failures are dropped after
// 10s + 1ns, so three new ones are needed to open it. In the negative timeout case the two
// advances add up to 60s + 1ns, which shows that -5s was replaced by the default.
INSTANTIATE_TEST_SUITE_P(
    Table, BreakerScenario,
    ::testing::Values(
        Scenario{"ZeroOptionsFirstFailureOpensForSixtySeconds",
                 Opt(0s, 0s, 0, 0),
                 {
                     {0s, Do::Succeed, kNone, State::Closed},
                     {0s, Do::Fail, kBoom, State::Open},
                     {0s, Do::Succeed, ErrOpenState, State::Open, false},
                     {kOpenPeriod, Do::Succeed, ErrOpenState, State::Open, false},  // end not yet passed
                     {1ns, Do::Look, kNone, State::HalfOpen},
                     {0s, Do::Succeed, kNone, State::Closed},
                 }},
        Scenario{"HalfOpenFailureReopensForAnotherPeriod",
                 Opt(0s, 0s, 0, 0),
                 {
                     {0s, Do::Fail, kBoom, State::Open},
                     {kOpenPeriod + 1ns, Do::Fail, kBoom, State::Open},
                     {kOpenPeriod, Do::Succeed, ErrOpenState, State::Open, false},
                     {1ns, Do::Succeed, kNone, State::Closed},
                 }},
        Scenario{"ThreeMaxErrorsNeedThreeInARow",
                 Opt(0s, 0s, 0, 3),
                 {
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Succeed, kNone, State::Closed},
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Open},
                 }},
        Scenario{"HalfOpenQuotaOfThree",
                 Opt(10s, 0s, 3, 0),
                 {
                     {0s, Do::Fail, kBoom, State::Open},
                     {11s, Do::Succeed, kNone, State::HalfOpen},
                     {0s, Do::Succeed, kNone, State::HalfOpen},
                     {0s, Do::Succeed, kNone, State::Closed},
                 }},
        Scenario{"HalfOpenFailureAmongTrialsReopens",
                 Opt(10s, 0s, 3, 0),
                 {
                     {0s, Do::Fail, kBoom, State::Open},
                     {11s, Do::Succeed, kNone, State::HalfOpen},
                     {0s, Do::Fail, kBoom, State::Open},
                     {0s, Do::Succeed, ErrOpenState, State::Open, false},
                 }},
        Scenario{"CountResetClearsFailuresWhileClosed",
                 Opt(0s, 10s, 0, 3),
                 {
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Closed},
                     {10s + 1ns, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Closed},
                     {0s, Do::Fail, kBoom, State::Open},
                 }},
        Scenario{"NegativeTimeoutMeansSixtySeconds",
                 Opt(-5s, -5s, 0, 0),
                 {
                     {0s, Do::Fail, kBoom, State::Open},
                     {30s, Do::Succeed, ErrOpenState, State::Open, false},
                     {30s + 1ns, Do::Succeed, kNone, State::Closed},
                 }},
        Scenario{"ShortTimeoutIsKept",
                 Opt(2s, 0s, 0, 0),
                 {
                     {0s, Do::Fail, kBoom, State::Open},
                     {2s + 1ns, Do::Succeed, kNone, State::Closed},
                 }}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

TEST(CircuitBreaker, HalfOpenRefusesBeyondQuotaWhileTrialRuns) {
  auto clock = std::make_shared<util::FakeClock>();
  auto cb = NewCircuitBreaker("test", Opt(0s, 0s, 0, 0), logging::ProcessLogger(), clock);
  // With an error limit of 0, this single failure opens the breaker.
  cb->Execute([] { return kBoom; });
  clock->Advance(kOpenPeriod + 1ns);
  util::Error inner;
  bool inner_ran = false;
  util::Error outer = cb->Execute([&] {
    // The outer request is the one trial that the quota allows and is still running, so the inner
    // one must be refused. The nesting also needs Execute to release its lock while a request
    // runs.
    inner = cb->Execute([&] {
      inner_ran = true;
      return util::Error{};
    });
    return util::Error{};
  });
  EXPECT_EQ(inner, ErrTooManyRequests);
  EXPECT_FALSE(inner_ran);
  EXPECT_TRUE(outer.Empty());
  // The refusal left the counts alone, so the outer success is enough to close the breaker.
  EXPECT_EQ(cb->GetState(), State::Closed);
}

TEST(CircuitBreaker, ResultOfAnEarlierPeriodIsIgnored) {
  auto clock = std::make_shared<util::FakeClock>();
  // The first failure would open it, but the clearing period ends while the request runs.
  auto cb = NewCircuitBreaker("test", Opt(0s, 10s, 0, 0), logging::ProcessLogger(), clock);
  util::Error got = cb->Execute([&] {
    // 11s passes the 10s clearing period. When the failure is reported, the breaker first starts a
    // new generation and then drops the result as belonging to the old one.
    clock->Advance(11s);
    return kBoom;
  });
  // The caller still gets the request's own error, though the breaker ignores it.
  EXPECT_EQ(got, kBoom);
  EXPECT_EQ(cb->GetState(), State::Closed);
  Counts c = cb->GetCounts();
  EXPECT_EQ(c.TotalFailures, 0u);
  // The admission was counted in the old period, so the new one starts from zero.
  EXPECT_EQ(c.Requests, 0u);
}

TEST(CircuitBreaker, TrialSuccessAfterReopeningIsIgnored) {
  auto clock = std::make_shared<util::FakeClock>();
  // A quota of 2 lets a second trial in while the first is running.
  auto cb = NewCircuitBreaker("test", Opt(0s, 0s, 2, 0), logging::ProcessLogger(), clock);
  cb->Execute([] { return kBoom; });
  clock->Advance(kOpenPeriod + 1ns);
  cb->Execute([&] {
    // A second trial fails meanwhile and reopens the breaker.
    EXPECT_EQ(cb->Execute([] { return kBoom; }), kBoom);
    // This success belongs to the half-open generation that the inner failure ended. If it were
    // counted, it would be credited to the new open period.
    return util::Error{};
  });
  EXPECT_EQ(cb->GetState(), State::Open);
}

TEST(CircuitBreaker, CountsFollowOutcomes) {
  // A limit of 10 keeps the breaker closed throughout; a change of state would clear the counts
  // under test.
  auto cb = NewCircuitBreaker("test", Opt(0s, 0s, 0, 10), logging::ProcessLogger(),
                              std::make_shared<util::FakeClock>());
  cb->Execute([] { return util::Error{}; });
  cb->Execute([] { return kBoom; });
  cb->Execute([] { return kBoom; });
  Counts c = cb->GetCounts();
  EXPECT_EQ(c.Requests, 3u);
  EXPECT_EQ(c.TotalSuccesses, 1u);
  EXPECT_EQ(c.TotalFailures, 2u);
  EXPECT_EQ(c.ConsecutiveFailures, 2u);
  // A failure ends the run of successes but leaves TotalSuccesses at 1.
  EXPECT_EQ(c.ConsecutiveSuccesses, 0u);
}

TEST(CircuitBreaker, ExceptionCountsAsFailureAndPropagates) {
  auto cb = NewCircuitBreaker("test", Opt(0s, 0s, 0, 0), logging::ProcessLogger(),
                              std::make_shared<util::FakeClock>());
  // The limit of 0 makes one thrown exception enough to open the breaker, which the next line
  // checks.
  EXPECT_THROW(cb->Execute([]() -> util::Error { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(cb->GetState(), State::Open);
}

// Collects the log output in lines_ for the tests to inspect. The logging setup is shared by the
// process, so it is reset both before and after each test.
class BreakerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetTerminalForTest(false);
    // The routine lines are logged at trace level and would be missing at a higher threshold.
    logging::SetLevel(logging::Level::Trace);
    logging::SetOutputForTest([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink captures this, so it must be removed before the fixture is destroyed.
    logging::SetOutputForTest(nullptr);
    logging::ResetForTest();
  }
  // Returns the lines so far and empties the list, so each phase of a test sees only its own.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }
  std::vector<std::string> lines_;
};

TEST_F(BreakerLog, LogsCreationAndEveryChange) {
  auto clock = std::make_shared<util::FakeClock>();
  logging::Entry logger = logging::ProcessLogger().WithField("sender", "AMQP X");
  auto cb = NewCircuitBreaker("AMQP X", Opt(90s, 0s, 0, 3), logger, clock);
  auto created = Take();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], HasSubstr("level=debug"));
  EXPECT_THAT(created[0],
              HasSubstr("Creating circuit breaker for AMQP X with options {Timeout:1m30s CountResetInterval:0s "
                        "HalfOpenMaxRequests:0 ClosedMaxErrors:3}"));

  // The third failure reaches the limit of 3. One change of state gives two lines: the states,
  // then what it means.
  for (int i = 0; i < 3; ++i) cb->Execute([] { return kBoom; });
  auto opened = Take();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_THAT(opened[0], HasSubstr("level=trace"));
  EXPECT_THAT(opened[0], HasSubstr("Current circuit breaker state: open, previous circuit breaker state: closed"));
  EXPECT_THAT(opened[1], HasSubstr("level=error"));
  EXPECT_THAT(opened[1], HasSubstr("Circuit breaker has opened, backing off communication"));
  for (const auto& l : opened) {
    EXPECT_THAT(l, HasSubstr("circuitbreaker=\"AMQP X\""));
    EXPECT_THAT(l, HasSubstr("sender=\"AMQP X\""));
  }

  // 91s is past the 90s timeout, so the next request is admitted as a trial.
  clock->Advance(91s);
  cb->Execute([] { return kBoom; });  // half-open, then open again
  auto reopened = Take();
  // Two changes happen in one Execute call, open to half-open and back, with two lines each.
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_THAT(reopened[0], HasSubstr("Current circuit breaker state: half-open, previous circuit breaker state: open"));
  EXPECT_THAT(reopened[1], HasSubstr("Circuit breaker has half-opened, attempting to communicate"));
  EXPECT_THAT(reopened[1], HasSubstr("level=trace"));
  EXPECT_THAT(reopened[2], HasSubstr("Current circuit breaker state: open, previous circuit breaker state: half-open"));
  EXPECT_THAT(reopened[3], HasSubstr("Circuit breaker has opened, backing off communication"));
  // Trace rather than error, because the breaker came from half-open and not from closed.
  EXPECT_THAT(reopened[3], HasSubstr("level=trace"));

  clock->Advance(91s);
  cb->Execute([] { return util::Error{}; });
  auto closed = Take();
  // The first two lines report half-open again, so those about closing are at 2 and 3.
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_THAT(closed[2], HasSubstr("Current circuit breaker state: closed, previous circuit breaker state: half-open"));
  // The closing message is at info whatever level the callback was given.
  EXPECT_THAT(closed[3], HasSubstr("level=info"));
  EXPECT_THAT(closed[3], HasSubstr("Circuit breaker has closed, resuming communication"));
}

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* want;
};

// Covers each unit and the carry between them. Zero minutes and seconds stay once a larger unit is
// present, as in "1h0m0s", while trailing zeros of a fraction go: 10001ms gives "10.001s".
TEST(FormatDuration, MatchesGoForms) {
  const DurationCase cases[] = {
      {0s, "0s"},          {90s, "1m30s"},        {1500ms, "1.5s"},       {250ms, "250ms"},
      {-5s, "-5s"},        {1h, "1h0m0s"},        {1500ns, "1.5\u00b5s"}, {999ns, "999ns"},
      {3723s, "1h2m3s"},   {10001ms, "10.001s"},  {1min, "1m0s"},
  };
  // The raw nanosecond count identifies the failing case.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace circuitbreaker
