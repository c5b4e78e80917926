/*
 * Checks how sample sets are aggregated, how the histogram forgets old samples and prints its
 * lines, and how the OK and NOK counters do the same. Aggregates are called directly on literal
 * vectors. The histogram tests share a fixture whose fake clock stands still until a test advances
 * it, so the age of a sample is exact to the nanosecond. The pattern is to append, move the clock,
 * then read or flush and see what is left; the histogram's total count is checked apart from the
 * values because it survives expiry.
 */
#include "modules/morvane/histogram.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/logging.h"
#include "modules/morvane/stats.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(AggregateTest, KnownSets) {
  struct Case {
    std::vector<double> values;
    double avg, median, p95, max;
  };
  // High and low values alternate, so a result that relied on the input order would come out
  // wrong.
  std::vector<double> oneToTwenty{20, 1, 19, 2, 18, 3, 17, 4, 16, 5, 15, 6, 14, 7, 13, 8, 12, 9, 11, 10};
  // The P95 rank is r = 0.95 * n: a whole r picks that value, a fractional one the mean of its two
  // neighbours. Four values give r = 3.8, so 8, 12, 15, 41 yield (15 + 41) / 2 = 28.
  const Case cases[] = {
      {{7}, 7, 7, 7, 7},
      {oneToTwenty, 10.5, 10.5, 19, 20},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.5, 5.5, 9.5, 10},
      {{1, 3}, 2, 2, 2, 3},
      {{12, 15, 41, 8}, 19, 13.5, 28, 41},
      {{5, 1, 3}, 3, 3, 4, 5},  // r = 2.85: mean of the 2nd and 3rd smallest
      {{}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_DOUBLE_EQ(aggregate(AggregateAvg, c.values), c.avg);
    EXPECT_DOUBLE_EQ(aggregate(AggregateMedian, c.values), c.median);
    EXPECT_DOUBLE_EQ(aggregate(AggregateP95, c.values), c.p95);
    EXPECT_DOUBLE_EQ(aggregate(AggregateMax, c.values), c.max);
    EXPECT_DOUBLE_EQ(aggregate(AggregateCount, c.values), static_cast<double>(c.values.size()));
  }
  // An aggregate outside those above gives 0 even for a set that is not empty.
  EXPECT_EQ(aggregate(static_cast<Aggregate>(9), {1, 2}), 0);
  // 40 values: r = 38 exactly, the 38th smallest.
  std::vector<double> forty;
  // A rank computed slightly off 38 would be averaged with a neighbour and give 37.5 or 38.5.
  for (int i = 1; i <= 40; ++i) forty.push_back(i);
  EXPECT_DOUBLE_EQ(aggregate(AggregateP95, forty), 38);
}

TEST(AggregateTest, NaNSortsFirstWithoutBreakingTheSort) {
  std::vector<double> v;
  // NaN compares false with every number, which breaks the ordering std::sort requires unless the
  // comparison gives it a place of its own.
  for (int i = 1; i <= 100; ++i) v.push_back(i % 3 == 0 ? std::nan("") : i);
  // r = 95: after the 33 NaN, the 62nd number not divisible by 3.
  EXPECT_DOUBLE_EQ(aggregate(AggregateP95, v), 92);
  EXPECT_DOUBLE_EQ(aggregate(AggregateMax, v), 100);
  // The middle one of three is the second NaN: NaN values are ranked, not filtered out.
  EXPECT_TRUE(std::isnan(aggregate(AggregateMedian, {std::nan(""), std::nan(""), 1})));
}

class HistogramTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  // The histogram holds the same clock as the fixture, so Advance also ages its samples against
  // the one-minute window.
  std::shared_ptr<Histogram> h = newHistogram("vantrel", "FromVT_VED2_v1_vantrelcomposition_POST_2xx", 1min, clock).first;
};

TEST_F(HistogramTest, LinesOfTheWindowAndTheTotalCount) {
  h->WithUnit(UnitMilliseconds);
  for (double v : {1, 2, 3, 4, 5}) h->Append(v);
  clock->Advance(1min);  // the first five expire
  for (double v : {12, 15, 41, 8}) h->Append(v);
  // Avg is 76 / 4 = 19 over the window alone, while Count is 5 + 4 = 9 because it includes the
  // expired samples.
  EXPECT_THAT(h->getLines(), ElementsAre("vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Avg 19.0",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Median 13.5",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,P95 28.0",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Max 41.0",
                                         "vantrel multi,rate:/m FromVT_VED2_v1_vantrelcomposition_POST_2xx,Count 9"));
  clock->Advance(2min);
  // An empty window still prints its lines, with zeros.
  EXPECT_THAT(h->getLines(), ElementsAre("vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Avg 0.0",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Median 0.0",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,P95 0.0",
                                         "vantrel multi,gauge:ms FromVT_VED2_v1_vantrelcomposition_POST_2xx,Max 0.0",
                                         "vantrel multi,rate:/m FromVT_VED2_v1_vantrelcomposition_POST_2xx,Count 9"));
}

TEST_F(HistogramTest, ExpiryAtTheWindowEdge) {
  h->Append(1);
  clock->Advance(1ns);
  h->Append(2);
  clock->Advance(1min - 1ns);  // the first sample is exactly one interval old
  // Expiry starts at an age equal to the interval; the second sample is 1 ns younger and stays.
  EXPECT_THAT(h->GetValues(), ElementsAre(2));
  clock->Advance(1ns);
  EXPECT_TRUE(h->GetValues().empty());
  EXPECT_EQ(h->GetCount(), 2u);
}

TEST_F(HistogramTest, ExpiredSamplesAreLoggedAtTrace) {
  std::vector<std::string> lines;
  logging::SetLevel(logging::Level::Trace);
  logging::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  h->Append(1);
  clock->Advance(2min);
  h->GetValues();
  // Undone before the assertions: ASSERT_EQ returns on failure, and the sink would stay installed
  // with a reference to a dead vector.
  logging::ResetForTest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Removing expired value measured at "));
}

TEST_F(HistogramTest, AppendAlsoDropsExpiredSamples) {
  // Without a flush the list must not grow beyond one window.
  for (int i = 0; i < 1000; ++i) {
    h->Append(i);
    clock->Advance(1s);
  }
  auto values = h->GetValues();
  // The clock stands at 1000 s, so sample i is 1000 - i seconds old. Only 941 to 999 are younger
  // than 60 s, which makes 59.
  EXPECT_EQ(values.size(), 59u);
  EXPECT_EQ(values.back(), 999);
  EXPECT_EQ(h->GetCount(), 1000u);
}

TEST_F(HistogramTest, UnitIsSetOnce) {
  // NoUnit leaves the unit open, so a real one can still be set afterwards.
  h->WithUnit(NoUnit);
  EXPECT_THAT(h->getLines()[0], ::testing::StartsWith("vantrel multi,gauge FromVT"));
  // The first real unit wins and the second call is ignored.
  h->WithUnit(UnitSeconds).WithUnit(UnitMilliseconds);
  EXPECT_EQ(h->GetUnit(), UnitSeconds);
}

TEST(NewHistogramTest, NameRule) {
  EXPECT_EQ(newHistogram("c", "a b", 1min).second, ErrInvalidTitle);
  auto [h, err] = newHistogram("c", "ok", 1min);
  ASSERT_FALSE(err);
  EXPECT_THAT(h->GetIdentifier(), ElementsAre("c", "ok"));
}

TEST(StatsTest, LinesCountTheWindow) {
  auto clock = std::make_shared<util::FakeClock>();
  auto s = newStats("vantrel", "Title", "sub", 1min, clock);
  EXPECT_TRUE(s->getLines().empty());
  s->IncrementOK();
  s->IncrementOK();
  s->IncrementNOK();
  EXPECT_EQ(s->GetValueOK(), 2);
  EXPECT_EQ(s->GetValueNOK(), 1);
  EXPECT_EQ(s->GetValueTotal(), 3);
  // The numbers are total, OK and NOK, in that order.
  EXPECT_THAT(s->getLines(), ElementsAre("vantrel Title sub 3 2 1"));

  clock->Advance(1min);
  EXPECT_EQ(s->GetValueTotal(), 3);  // counted until a flush prunes them
  EXPECT_THAT(s->getLines(), ElementsAre("vantrel Title sub 0 0 0"));
  // One line of zeros follows the last activity; after that an idle counter prints nothing.
  EXPECT_TRUE(s->getLines().empty());
}

TEST(StatsTest, NamesKeepEmptyItems) {
  auto s = newStats("vantrel", "Title", "", 1min);
  // The empty third item keeps its separator, hence the trailing space here and the double space
  // in the line below.
  EXPECT_EQ(s->GetTitle(), "vantrel Title ");
  EXPECT_THAT(s->GetIdentifier(), ElementsAre("vantrel", "Title", ""));
  s->IncrementNOK();
  EXPECT_THAT(s->getLines(), ElementsAre("vantrel Title  1 0 1"));
}

}  // namespace
}  // namespace morvane
