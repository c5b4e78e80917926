/*
 * Pins down the exact text of spool lines and the rules behind it. Most cases build a metric
 * through its factory, apply settings, store a value and compare the single resulting line, since
 * a metric without a stored value yields none. Name checking and character replacement are tested
 * first because titles and string values depend on them. The later tests cover counting, settings
 * that can be made only once, and the enumeration texts.
 */
#include "modules/morvane/metric.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/morvane/names.h"

namespace morvane {
namespace {

using ::testing::ElementsAre;

TEST(NamesTest, IsValidName) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},        {"Abc_09-x.y", true}, {"a b", false}, {"a,b", false},
      {"a/b", false},    {"ä", false},         {"a\nb", false}, {"a:b", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(IsValidName(name), want) << name;
  // The explicit length keeps the embedded null character; as a plain C string this would end
  // after "a" and be valid.
  EXPECT_FALSE(IsValidName(std::string("a\0b", 3)));
}

// A whole run of invalid characters yields one replacement, so "/:" in the path turns into a
// single underscore. An empty replacement deletes the run. A letter outside ASCII is invalid too,
// and its several bytes still give one dash.
TEST(NamesTest, ReplaceInvalidCharacters) {
  struct Case {
    std::string in, repl, want;
  };
  const Case cases[] = {
      {"link down", "_", "link_down"},
      {"a  b!", "_", "a_b_"},
      {"/v1/:id/", "_", "_v1_id_"},
      {"a \t\n b", "", "ab"},
      {"ok", "_", "ok"},
      {"", "_", ""},
      {"Ünïcode", "-", "-n-code"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidCharacters(c.in, c.repl), c.want) << c.in;
  // Long input: no recursion that could overflow the stack.
  EXPECT_EQ(ReplaceInvalidCharacters(std::string(1 << 20, ' '), "_"), "_");
}

// Uses EXPECT_ because it returns a value, and falls back to "" so that a metric without lines
// fails the test instead of indexing an empty vector.
std::string line(Lineable& m) {
  auto lines = m.getLines();
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? "" : lines[0];
}

// Fields are check, type, title, value and, when set, threshold. A subtitle shows up twice: as
// "multi," before the type and after the comma in the title.
TEST(MetricLinesTest, EveryKind) {
  {
    auto [r, err] = newRate("vantrel", "AMQPVantrelComposition_Sender", "send_ok");
    ASSERT_FALSE(err);
    r->IncrementBy(12);
    EXPECT_EQ(line(*r), "vantrel multi,rate AMQPVantrelComposition_Sender,send_ok 12");
  }
  {
    auto [r, err] = newRate("vantrel", "YQRestClient_2xx", "Count");
    // WithRate returns Rate&, which allows chaining; SetValue returns void and has to come last.
    r->WithRate(RatePerMinute).SetValue(7);
    EXPECT_EQ(line(*r), "vantrel multi,rate:/m YQRestClient_2xx,Count 7");
  }
  {
    auto [g, err] = newGauge("vantrel", "YQRestClient_2xx", "Avg");
    g->WithUnit(UnitMilliseconds);
    g->SetValue(85);
    EXPECT_EQ(line(*g), "vantrel multi,gauge:ms YQRestClient_2xx,Avg 85.0");
  }
  {
    auto [r, err] = newRate("vantrel", "AMQPPayload", "");
    r->WithUnit(UnitByte).WithRate(RatePerSecond).WithThreshold(900);
    r->SetValue(512);
    EXPECT_EQ(line(*r), "vantrel rate:B/s AMQPPayload 512 900");
  }
  {
    auto [r, err] = newRate("vantrel", "Traffic", "");
    r->WithUnit(UnitKilobyte);
    r->SetValue(1);
    EXPECT_EQ(line(*r), "vantrel rate:kB Traffic 1");
  }
  {
    auto [g, err] = newGauge("vantrel", "QueueFill", "");
    // The threshold passes through the same formatting as the value, hence 80.0 rather than 80.
    g->WithThreshold(80);
    g->SetValue(42.37);
    EXPECT_EQ(line(*g), "vantrel gauge QueueFill 42.4 80.0");
  }
  {
    auto [s, err] = newString("vantrel", "BrokerLink", "status");
    // The unit is stored but left out of the line, as only gauges and rates print one.
    s->WithUnit(UnitSeconds);
    s->SetValue("link down");
    EXPECT_EQ(line(*s), "vantrel multi,string BrokerLink,status link_down");
  }
  {
    auto [s, err] = newState("vantrel", "AppState", "");
    s->WithThreshold(StateWarning);
    s->SetValue(StateApplicationRunning);
    EXPECT_EQ(line(*s), "vantrel state AppState running warn");
  }
  {
    auto [t, err] = newTimestamp("vantrel", "ServiceStart", "");
    t->WithUnit(UnitSeconds);
    // Only the whole seconds reach the line; the other two members leave no trace.
    t->SetValue(util::Time{1706270400, 500000000, 3600});
    EXPECT_EQ(line(*t), "vantrel timestamp ServiceStart 1706270400");
    // The zero time is printed like any other, because a line depends on whether a value was
    // stored, not on what it is.
    t->SetValue(util::kZeroTime);
    EXPECT_EQ(line(*t), "vantrel timestamp ServiceStart -62135596800");
    t->SetValue(util::Time{-1, 500000000, 0});  // half a second before 1970 counts down
    EXPECT_EQ(line(*t), "vantrel timestamp ServiceStart -1");
  }
}

// 0.25 and 0.75 are exact in binary, so they are true ties and go to the even digit: 0.2 and 0.8.
TEST(MetricLinesTest, GaugeValueTexts) {
  const std::pair<double, const char*> cases[] = {
      {85, "85.0"},
      {0.25, "0.2"},
      {0.75, "0.8"},
      {-3, "-3.0"},
      {0, "0.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (auto [v, want] : cases) {
    auto [g, err] = newGauge("c", "G", "");
    g->SetValue(v);
    EXPECT_EQ(line(*g), std::string("c gauge G ") + want) << v;
  }
}

// An empty string still counts as a stored value, so the line ends with the space that precedes
// the value field.
TEST(MetricLinesTest, StringValueTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"a  b!", "c string S a_b_"},
      {"two\nlines", "c string S two_lines"},
      {"", "c string S "},
  };
  for (auto [v, want] : cases) {
    auto [s, err] = newString("c", "S", "");
    s->SetValue(v);
    EXPECT_EQ(line(*s), want) << v;
  }
}

// Empty titles are allowed, and the field separators stay in place: two spaces in a row, or a
// title field that starts with the comma.
TEST(MetricLinesTest, EmptyTitleKeepsItsFieldEmpty) {
  auto [g, err] = newGauge("c", "", "");
  ASSERT_FALSE(err);
  g->SetValue(1);
  EXPECT_EQ(line(*g), "c gauge  1.0");
  auto [g2, err2] = newGauge("c", "", "s");
  g2->SetValue(1);
  EXPECT_EQ(line(*g2), "c multi,gauge ,s 1.0");
}

TEST(MetricTest, ConstructorRefusesBadNames) {
  // Each pair has exactly one bad part, so title and subtitle are shown to be checked
  // independently. The comma is refused because it separates the two in the line.
  const std::pair<const char*, const char*> cases[] = {{"a b", ""}, {"a/b", ""}, {"ok", "a b"}, {"ok", "a,b"}};
  for (auto [title, subtitle] : cases) {
    auto [r, err] = newRate("c", title, subtitle);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err.Text(), "invalid title, contains spaces or special characters") << title << "," << subtitle;
    EXPECT_EQ(newGauge("c", title, subtitle).second, ErrInvalidTitle);
    EXPECT_EQ(newString("c", title, subtitle).second, ErrInvalidTitle);
    EXPECT_EQ(newState("c", title, subtitle).second, ErrInvalidTitle);
    EXPECT_EQ(newTimestamp("c", title, subtitle).second, ErrInvalidTitle);
  }
}

// The identifier keeps title and subtitle as separate elements, while GetTitle joins them.
TEST(MetricTest, IdentifierAndTitle) {
  auto [a, e1] = newRate("c", "T", "s");
  auto [b, e2] = newRate("c", "T", "");
  EXPECT_THAT(a->GetIdentifier(), ElementsAre("c", "T", "s"));
  EXPECT_EQ(a->GetTitle(), "T,s");
  EXPECT_THAT(b->GetIdentifier(), ElementsAre("c", "T"));
  EXPECT_EQ(b->GetTitle(), "T");
}

TEST(RateTest, Counting) {
  auto [r, err] = newRate("vantrel", "AMQPPayload", "");
  EXPECT_TRUE(r->getLines().empty());
  // A negative amount is dropped without marking the value as stored, so there is still no line.
  // Adding 0 does mark it, and the line shows 0.
  r->IncrementBy(-5);
  EXPECT_TRUE(r->getLines().empty());
  r->IncrementBy(0);
  EXPECT_EQ(line(*r), "vantrel rate AMQPPayload 0");
  r->IncrementBy(7);
  r->IncrementBy(-5);
  EXPECT_EQ(r->GetValue(), 7u);

  // Starting one below the maximum, the first increment reaches it exactly and the second restarts
  // at 0.
  r->SetValue(std::numeric_limits<uint64_t>::max() - 1);
  r->Increment();
  EXPECT_EQ(r->GetValue(), std::numeric_limits<uint64_t>::max());
  r->Increment();
  EXPECT_EQ(r->GetValue(), 0u);
  r->SetValue(10);
  // The largest signed amount is only about half the unsigned range, so adding it to 10 does not
  // overflow.
  r->IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->GetValue(), 10u + static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST(MetricTest, OneTimeSettings) {
  auto [r, err] = newRate("c", "R", "");
  r->WithUnit(UnitByte).WithUnit(UnitBit);
  // A zero argument does not use up the setting: 0 leaves it open, 900 takes it and 5 comes too
  // late. NoRate behaves the same way below.
  r->WithThreshold(0).WithThreshold(900).WithThreshold(5);
  r->WithRate(NoRate).WithRate(RatePerHour).WithRate(RatePerSecond);
  EXPECT_EQ(r->GetUnit(), UnitByte);
  EXPECT_EQ(r->GetThreshold(), 900u);
  EXPECT_EQ(r->GetRate(), RatePerHour);

  auto [g, err2] = newGauge("c", "G", "");
  g->SetValue(1);
  g->WithThreshold(-0.0);
  EXPECT_EQ(line(*g), "c gauge G 1.0");
  // NaN is not equal to 0, so it occupies the threshold for good and the later 5 is ignored.
  g->WithThreshold(std::nan(""));
  EXPECT_EQ(line(*g), "c gauge G 1.0 NaN");
  g->WithThreshold(5);
  EXPECT_EQ(line(*g), "c gauge G 1.0 NaN");

  auto [s, err3] = newState("c", "S", "");
  // StateTrue has the number 0 and so reads as no threshold, which is why the line ends after the
  // value.
  s->WithThreshold(StateTrue);
  s->SetValue(StateOK);
  EXPECT_EQ(line(*s), "c state S ok");
}

// Each kind is given settings it should ignore as well: a rate unit on a gauge, and units on
// string, state and timestamp. The multi prefix is independent of all of them.
TEST(MetricTest, TypeTexts) {
  struct Case {
    MetricType t;
    Unit u;
    UnitRate r;
    const char* plain;
  };
  const Case cases[] = {
      {MetricGauge, NoUnit, RatePerMinute, "gauge"},   {MetricGauge, UnitMilliseconds, NoRate, "gauge:ms"},
      {MetricRate, NoUnit, NoRate, "rate"},            {MetricRate, NoUnit, RatePerMinute, "rate:/m"},
      {MetricRate, UnitKilobyte, NoRate, "rate:kB"},   {MetricRate, UnitByte, RatePerSecond, "rate:B/s"},
      {MetricString, UnitByte, RatePerSecond, "string"}, {MetricState, UnitByte, NoRate, "state"},
      {MetricTimestamp, UnitMinutes, NoRate, "timestamp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getTypeUnit(c.t, false, c.u, c.r), c.plain);
    EXPECT_EQ(getTypeUnit(c.t, true, c.u, c.r), std::string("multi,") + c.plain);
  }
}

TEST(MetricTest, EnumerationTexts) {
  EXPECT_EQ(String(UnitMinutes), "Min");
  EXPECT_EQ(String(NoUnit), "");
  EXPECT_EQ(String(RatePerHour), "/h");
  EXPECT_EQ(String(StateApplicationStopped), "stopped");
  EXPECT_EQ(String(MetricTimestamp), "timestamp");
  // NoRate has an empty text but still a period of one minute.
  EXPECT_EQ(Duration(NoRate), std::chrono::minutes(1));
  EXPECT_EQ(Duration(RatePerSecond), std::chrono::seconds(1));
  EXPECT_EQ(Duration(RatePerHour), std::chrono::hours(1));
}

}  // namespace
}  // namespace morvane
