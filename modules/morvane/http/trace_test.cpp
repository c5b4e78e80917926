/*
 * Runs traces against a fake clock that the monitoring client shares, so advancing the clock by a
 * set amount yields an exact duration without sleeping. A typical case creates a trace, stamps one
 * or more phases, advances the clock, calls End with a status and then reads the histogram values
 * back from the client. The stamps have to come before End, because End computes the duration from
 * them. The closing tests need no clock steps: they cover refused setup arguments and the mapping
 * from status code to title suffix.
 */
#include "modules/morvane/http/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvane::http {
namespace {

using namespace std::chrono_literals;

class TraceTest : public ::testing::Test {
 protected:
  // Declared ahead of wq because members are initialised in declaration order and wq's initialiser
  // reads clock.
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  std::shared_ptr<Morvane> wq = std::make_shared<Morvane>(clock);

  void SetUp() override { wq->WithConfig({"vantrel", "", "", 0s, 0s}); }

  // Also checks that the returned context carries the very trace handed back. The checks are
  // EXPECT_ macros because ASSERT_ ones compile only in functions returning void. Without a
  // matcher the histogram title has no path part.
  std::shared_ptr<HttpClientTrace> newTrace(std::shared_ptr<const PathPatternMatcher> pm = nullptr) {
    auto tc = WithPatternMatchingClientTrace(util::Background(), wq, "YQRestClient", std::move(pm), clock);
    EXPECT_FALSE(tc.err) << tc.err.Text();
    EXPECT_EQ(GetClientTrace(tc.ctx), tc.trace);
    return tc.trace;
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& e : wq->GetGenericMetrics()) out.push_back(e->GetTitle());
    return out;
  }
};

// Success and recording are separate outcomes of End: 101 is below 300 and so counts as success,
// yet its class has no histogram and End returns an error. 302 fails on both counts.
TEST_F(TraceTest, StatusChoosesHistogramOrNone) {
  struct Case {
    int status;
    std::string title;  // "" when nothing is recorded
    bool success;
  };
  const Case cases[] = {
      {204, "YQRestClient_2xx", true},  {404, "YQRestClient_4xx", false}, {503, "YQRestClient_5xx", false},
      {302, "", false},                 {101, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A client per case keeps the entry count below free of histograms from earlier cases.
    auto fresh = std::make_shared<Morvane>(clock);
    fresh->WithConfig({"vantrel", "", "", 0s, 0s});
    auto tc = WithClientTrace(util::Background(), fresh, "YQRestClient", clock);
    ASSERT_FALSE(tc.err);
    tc.trace->DNSStartNow();
    clock->Advance(12ms);
    auto err = tc.trace->End(c.status);
    EXPECT_EQ(tc.trace->IsSuccess(), c.success);
    // Taken before the Histogram call further down, so that the count reflects what End did and
    // not the lookup.
    auto entries = fresh->GetGenericMetrics();
    if (c.title.empty()) {
      EXPECT_EQ(err.Text(), "not interested in response code " + std::to_string(c.status));
      EXPECT_TRUE(entries.empty());
      continue;
    }
    EXPECT_FALSE(err) << err.Text();
    auto h = fresh->Histogram(c.title);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(h->GetUnit(), UnitMilliseconds);
    EXPECT_THAT(h->GetValues(), ::testing::ElementsAre(12.0));
  }
}

// The three traces share one client and one title, so their durations land in a single histogram
// in the order of the End calls: 3+4+5, 4+5 and 2 ms.
TEST_F(TraceTest, TimedFromTheFirstPhaseSeen) {
  // A host name: from the lookup. A literal address: from connecting. Reused: from obtaining it.
  auto byName = newTrace();
  byName->DNSStartNow();
  clock->Advance(3ms);
  byName->DNSDoneNow();
  byName->ConnectStartNow();
  clock->Advance(4ms);
  byName->ConnectDoneNow();
  byName->GotConnNow();
  clock->Advance(5ms);
  ASSERT_FALSE(byName->End(200));
  EXPECT_EQ(byName->GetDuration().first, 12ms);

  auto byAddress = newTrace();
  // Time between creating a trace and its first phase must not count; were it included, the result
  // would be 109 ms instead of 9.
  clock->Advance(100ms);
  byAddress->ConnectStartNow();
  clock->Advance(4ms);
  byAddress->ConnectStartNow();  // a second address tried does not move the start
  byAddress->ConnectDoneNow();
  byAddress->GotConnNow();
  clock->Advance(5ms);
  ASSERT_FALSE(byAddress->End(200));
  EXPECT_EQ(byAddress->GetDuration().first, 9ms);

  auto reused = newTrace();
  clock->Advance(100ms);
  reused->GotConnNow();
  clock->Advance(2ms);
  ASSERT_FALSE(reused->End(200));
  EXPECT_EQ(reused->GetDuration().first, 2ms);

  EXPECT_THAT(wq->Histogram("YQRestClient_2xx")->GetValues(), ::testing::ElementsAre(12.0, 9.0, 2.0));
}

// Only the start point affects the duration, as the lookup and connect figures just place later
// phases. The new connection therefore measures the full 20 ms from start.
TEST_F(TraceTest, CurlFiguresRebuildThePhases) {
  const auto start = clock->SteadyNow();
  auto fresh = newTrace();
  fresh->SetFromCurlTimes(start, 1500us, 4000us, 6000us, 1);
  clock->Advance(20ms);
  ASSERT_FALSE(fresh->End(200));
  EXPECT_EQ(fresh->GetDuration().first, 20ms);

  auto reused = newTrace();
  // A fresh start is needed because the clock has moved 20 ms since the first one. With no new
  // connection the 300us figure is ignored, giving 7 ms.
  reused->SetFromCurlTimes(clock->SteadyNow(), 0us, 0us, 300us, 0);
  clock->Advance(7ms);
  ASSERT_FALSE(reused->End(200));
  EXPECT_EQ(reused->GetDuration().first, 7ms);
}

// Rounding to nearest would store 1 and 2 here; truncation stores 0 and 1.
TEST_F(TraceTest, DurationIsTruncatedToWholeMilliseconds) {
  auto t = newTrace();
  t->DNSStartNow();
  clock->Advance(700us);
  ASSERT_FALSE(t->End(200));
  auto t2 = newTrace();
  t2->DNSStartNow();
  clock->Advance(1900us);
  ASSERT_FALSE(t2->End(200));
  EXPECT_THAT(wq->Histogram("YQRestClient_2xx")->GetValues(), ::testing::ElementsAre(0.0, 1.0));
}

// Before End both times are missing, and the end time is the one reported.
TEST_F(TraceTest, DurationErrors) {
  auto t = newTrace();
  EXPECT_EQ(t->GetDuration().second, ErrZeroEndTime);
  EXPECT_EQ(t->GetDuration().second.Text(), "cannot calculate duration from zero end time");
  // No phase at all: nothing is recorded rather than a duration since the zero time.
  EXPECT_EQ(t->End(200), ErrZeroStartTime);
  EXPECT_TRUE(wq->GetGenericMetrics().empty());
}

// The title is built from the pattern, not the concrete path, so requests for different ids share
// one histogram. The single title at the end also shows that the refused path left no entry
// behind.
TEST_F(TraceTest, MatcherAddsThePathOrRefuses) {
  auto pm = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(pm->AddPattern("/v1/items/{id}"));
  auto t = newTrace(pm);
  t->DNSStartNow();
  auto err = t->End(200, "/v2/other");
  EXPECT_EQ(err.Text(), "path \"/v2/other\" cannot be matched to a pattern");
  EXPECT_TRUE(wq->GetGenericMetrics().empty());

  auto ok = newTrace(pm);
  ok->DNSStartNow();
  ASSERT_FALSE(ok->End(404, "/v1/items/42"));
  EXPECT_THAT(titles(), ::testing::ElementsAre("YQRestClient_v1_items_id_4xx"));
}

// The rate takes the title first, so no histogram can be stored under it. End still reports no
// error, and the list keeps its one entry.
TEST_F(TraceTest, HistogramTitleHeldByOtherKindRecordsNothing) {
  ASSERT_NE(wq->Rate("YQRestClient_2xx", ""), nullptr);
  auto t = newTrace();
  t->DNSStartNow();
  EXPECT_FALSE(t->End(200));
  EXPECT_EQ(wq->GetGenericMetrics().size(), 1u);
}

TEST(TraceSetupTest, RefusesMissingClientAndBadTitles) {
  auto wq = std::make_shared<Morvane>();
  EXPECT_EQ(WithClientTrace(util::Background(), nullptr, "YQRestClient").err.Text(),
            "invalid wq instance, must not be nil");
  // A refused title yields neither trace nor context, so a caller must check err before sending
  // with ctx.
  for (const char* title : {"", "YQ Rest", "a/b"}) {
    auto tc = WithClientTrace(util::Background(), wq, title);
    EXPECT_EQ(tc.err.Text(), "invalid title name, contains spaces or special characters") << title;
    EXPECT_EQ(tc.trace, nullptr);
    EXPECT_EQ(tc.ctx, nullptr);
  }
}

// Probes both edges of each class: 299 belongs to 2xx while 300 has no class. The error must be
// empty exactly when a suffix is returned.
TEST(TitleSuffixTest, Classes) {
  const std::pair<int, const char*> cases[] = {{200, "2xx"}, {299, "2xx"}, {400, "4xx"}, {499, "4xx"},
                                               {500, "5xx"}, {599, "5xx"}, {300, ""},    {199, ""},
                                               {600, ""},    {0, ""}};
  for (auto [code, want] : cases) {
    auto [suffix, err] = getTitleSuffix(code);
    EXPECT_EQ(suffix, want) << code;
    EXPECT_EQ(err.Empty(), std::string(want) != "") << code;
  }
}

}  // namespace
}  // namespace morvane::http
