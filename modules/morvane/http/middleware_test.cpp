/*
 * Sends requests through the timing middleware and checks under which histogram title, and with
 * which duration, each one is recorded; the later tests cover pattern validation, matching and
 * title tidying on their own. The fixture ties one client, one observed path and one fake clock
 * together. Handlers advance that clock themselves, so the time a request takes is exact. Answers
 * that a handler hands over get most of the attention, because they may end before, during or
 * after the handler's return and must still give one record.
 */
#include "modules/morvane/http/middleware.h"

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/logging.h"
#include "modules/morvane/zqx/zqx.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class MiddlewareTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  std::shared_ptr<Morvane> wq = std::make_shared<Morvane>(clock);
  Middleware mw;

  void SetUp() override {
    wq->WithConfig({"vantrel", "", "", 0s, 0s});
    // GetName yields "FromVT_VED2" here, which the middleware uses as the service part of the
    // titles.
    auto [m, err] = NewMiddleware(wq, zqx::GetName(zqx::PrefixFromVT, {"VED2"}), clock);
    // A fatal failure in SetUp keeps the test body from running with an unusable middleware.
    ASSERT_FALSE(err);
    // The copy shares its recorder through a shared_ptr, so a pattern added through mw also
    // reaches handlers built from it earlier.
    mw = m;
    ASSERT_FALSE(mw.ObservePath("/v1/vantrelcomposition"));
  }

  // Runs one request through the middleware; the handler takes `took` and answers status
  // (0: writes nothing).
  util::RecordingResponseWriter serve(const std::string& method, const std::string& path, int status,
                                      std::chrono::microseconds took = 1900us) {
    // Capturing by reference holds because the handler is called and dropped before serve returns.
    // The clock moves inside it, between the start and the end that the middleware reads.
    util::Handler h = HandlerProvider(mw)([&](util::ResponseWriter& w, util::Request&) {
      clock->Advance(took);
      if (status != 0) w.WriteHeader(status);
    });
    util::RecordingResponseWriter w;
    util::Request r;
    r.method = method;
    r.path = path;
    h(w, r);
    return w;
  }

  // Reads the metric list instead of asking by title: Histogram(title) creates what it does not
  // find, so looking up first would hide a missing record.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& e : wq->GetGenericMetrics()) out.push_back(e->GetTitle());
    return out;
  }
};

TEST_F(MiddlewareTest, RecordsWholeMillisecondsByStatusClass) {
  EXPECT_EQ(serve("POST", "/v1/vantrelcomposition", 200).Code(), 200);
  EXPECT_EQ(serve("POST", "/v1/vantrelcomposition", 400, 2500us).Code(), 400);
  serve("POST", "/v1/vantrelcomposition", 0, 300us);  // writes nothing: 200
  EXPECT_THAT(titles(), ElementsAre("FromVT_VED2_v1_vantrelcomposition_POST_2xx",
                                    "FromVT_VED2_v1_vantrelcomposition_POST_4xx"));
  auto ok = wq->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_2xx");
  EXPECT_EQ(ok->GetUnit(), UnitMilliseconds);
  // Durations are cut to whole milliseconds, not rounded: 1900 us becomes 1, 300 us becomes 0, and
  // the 2500 us of the 400 answer becomes 2.
  EXPECT_THAT(ok->GetValues(), ElementsAre(1.0, 0.0));
  EXPECT_THAT(wq->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_4xx")->GetValues(), ElementsAre(2.0));
}

TEST_F(MiddlewareTest, UnmatchedPathIsNotTimedNorLogged) {
  std::vector<std::string> lines;
  // At this level even a low-priority message about the unmatched path would reach the collector.
  logging::SetLevel(logging::Level::Trace);
  logging::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  serve("POST", "/v1/other", 200);
  serve("POST", "/v1/vantrelcomposition/", 200);  // a trailing slash needs its own pattern
  logging::ResetForTest();
  // The recorder returns as soon as no pattern matches, before it asks the client for a histogram,
  // so arbitrary paths create no metrics.
  EXPECT_TRUE(wq->GetGenericMetrics().empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(MiddlewareTest, ThrowingHandlerCountsAsServerError) {
  util::Handler h = HandlerProvider(mw)([&](util::ResponseWriter&, util::Request&) {
    clock->Advance(3ms);
    throw std::runtime_error("boom");
  });
  util::RecordingResponseWriter w;
  util::Request r;
  r.method = "POST";
  r.path = "/v1/vantrelcomposition";
  // The exception still reaches the caller. On its way out the timing writer is destroyed, finds
  // no status written and an exception in flight, and records 500.
  EXPECT_THROW(h(w, r), std::runtime_error);
  EXPECT_THAT(titles(), ElementsAre("FromVT_VED2_v1_vantrelcomposition_POST_5xx"));
  EXPECT_THAT(wq->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_5xx")->GetValues(), ElementsAre(3.0));
}

// An answer handed over is recorded once, when it is finished, with its final status and the
// time until then; one finished before the handler returned is recorded as it stands.
TEST_F(MiddlewareTest, HandedOverAnswerIsRecordedWhenFinished) {
  // Keeps the answer alive past the handler's return, so the test decides when it is finished.
  std::shared_ptr<util::PendingAnswer> kept;
  bool finish_at_once = false;
  util::Handler h = HandlerProvider(mw)([&](util::ResponseWriter& w, util::Request&) {
    clock->Advance(2ms);
    auto p = w.HandOver();
    // ASSERT_TRUE leaves only the lambda, not the test, and compiles here because the lambda
    // returns void.
    ASSERT_TRUE(p);
    if (finish_at_once) {
      p->Writer().WriteHeader(400);
      p->Finish();
    } else {
      kept = p;
    }
  });
  util::Request r;
  r.method = "POST";
  r.path = "/v1/vantrelcomposition";
  auto w = std::make_shared<util::RecordingResponseWriter>(util::Background());
  h(*w, r);
  // The timing writer is already destroyed at this point; after a hand-over without an exception
  // it leaves the recording to the finish callback.
  EXPECT_TRUE(titles().empty()) << "recorded before the answer was final";
  clock->Advance(5ms);
  kept->Writer().WriteHeader(503);
  kept->Finish();
  // A repeated Finish must not add a second value.
  kept->Finish();
  EXPECT_THAT(titles(), ElementsAre("FromVT_VED2_v1_vantrelcomposition_POST_5xx"));
  // 2 ms in the handler plus 5 ms until the finish.
  EXPECT_THAT(wq->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_5xx")->GetValues(), ElementsAre(7.0));

  // The handler captured the flag by reference, so the same handler now takes the other branch.
  finish_at_once = true;
  auto w2 = std::make_shared<util::RecordingResponseWriter>(util::Background());
  h(*w2, r);
  EXPECT_THAT(wq->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_4xx")->GetValues(), ElementsAre(2.0));
}

// However a handed-over answer ends, the request is recorded once, with the status of the
// finished answer, or as 5xx when the handler threw after handing it over.
struct HandOverCase {
  // Becomes part of the test name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  // Runs 2 ms into the request; keeps in kept what its holder finishes later.
  void (*handle)(util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>& kept);
  // Whether handle throws a std::runtime_error, which has to pass through the middleware.
  bool throws;
  // True when the answer was finished or dropped inside the handler, and also when the handler
  // threw.
  bool recorded_by_return;
  int later;  // the status kept is finished with 5 ms after the handler is left
  const char* title;
  // 2 when the record is made by the time the handler is left, 2 + 5 = 7 when the later finish
  // makes it.
  double ms;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

// Adds GetParam to the fixture; each case runs on a fresh fixture object, so no titles carry over
// from the one before.
class HandedOver : public MiddlewareTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandedOver, RecordedOnceWithTheFinishedStatus) {
  const auto& c = GetParam();
  std::shared_ptr<util::PendingAnswer> kept;
  util::Handler h = HandlerProvider(mw)([&](util::ResponseWriter& w, util::Request&) {
    clock->Advance(2ms);
    c.handle(w, kept);
  });
  util::Request r;
  r.method = "POST";
  r.path = "/v1/vantrelcomposition";
  auto w = std::make_shared<util::RecordingResponseWriter>(util::Background());
  if (c.throws) {
    EXPECT_THROW(h(*w, r), std::runtime_error);
  } else {
    h(*w, r);
  }
  // Has to be checked before the late finish below, which would make both kinds of case look
  // alike.
  EXPECT_EQ(titles().size(), c.recorded_by_return ? 1u : 0u);
  if (c.later != 0) {
    ASSERT_TRUE(kept);
    clock->Advance(5ms);
    kept->Writer().WriteHeader(c.later);
    kept->Finish();
    // Dropping the last reference after Finish must not record the request again.
    kept.reset();
  }
  // Holds also for the case that never calls Finish, where dropping the answer ended it.
  EXPECT_TRUE(w->HandedOverFinished());
  EXPECT_THAT(titles(), ElementsAre(c.title));
  // A second record under the same title would show as an extra value here, one under another
  // title in the check above.
  EXPECT_THAT(wq->Histogram(c.title)->GetValues(), ElementsAre(c.ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandedOver,
    ::testing::Values(
        HandOverCase{"FinishedByAnotherThreadAndDroppedBeforeReturn",
                     [](util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>&) {
                       auto p = w.HandOver();
                       ASSERT_TRUE(p);
                       // The reference moves into the thread, and mutable lets the lambda reset it
                       // there. The join puts the finish before the handler's return, so the
                       // duration stays at 2 ms.
                       std::thread([p = std::move(p)]() mutable {
                         p->Writer().WriteHeader(202);
                         p->Finish();
                         p.reset();
                       }).join();
                     },
                     false, true, 0, "FromVT_VED2_v1_vantrelcomposition_POST_2xx", 2.0},
        HandOverCase{"DroppedUnfinishedBeforeReturn",
                     [](util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>&) {
                       auto p = w.HandOver();
                       ASSERT_TRUE(p);
                       // Finish is not called: p goes out of scope with the lambda, and the answer
                       // ends with the 409 set here.
                       p->Writer().WriteHeader(409);
                     },
                     false, true, 0, "FromVT_VED2_v1_vantrelcomposition_POST_4xx", 2.0},
        HandOverCase{"FinishedAfterReturn",
                     [](util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>& kept) { kept = w.HandOver(); },
                     false, false, 202, "FromVT_VED2_v1_vantrelcomposition_POST_2xx", 7.0},
        HandOverCase{"HandedOverTwiceFinishedAfterReturn",
                     [](util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>& kept) {
                       kept = w.HandOver();
                       // Both calls give the same object, and the middleware registers its
                       // callback on the first one only, so one finish makes one record.
                       ASSERT_EQ(w.HandOver(), kept);
                     },
                     false, false, 404, "FromVT_VED2_v1_vantrelcomposition_POST_4xx", 7.0},
        HandOverCase{"ThrowsAfterHandOverThenFinishedWith2xx",
                     [](util::ResponseWriter& w, std::shared_ptr<util::PendingAnswer>& kept) {
                       kept = w.HandOver();
                       // While the stack unwinds, the timing writer records 500 and marks the
                       // answer as reported. The later finish with 200 finds the mark and adds
                       // nothing, so the extra 5 ms are not counted.
                       throw std::runtime_error("boom");
                     },
                     true, true, 200, "FromVT_VED2_v1_vantrelcomposition_POST_5xx", 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiddlewareTest, RootPatternLeavesPathPartOut) {
  // The slash turns into "_", which tidying reduces to an empty text, so the title goes straight
  // from the service to the method.
  ASSERT_FALSE(mw.ObservePath("/"));
  serve("GET", "/", 503);
  EXPECT_THAT(titles(), ElementsAre("FromVT_VED2_GET_5xx"));
}

TEST(NewMiddlewareTest, RefusesMissingClientAndBadTitles) {
  EXPECT_EQ(NewMiddleware(nullptr, "FromVT_VED2").second.Text(), "invalid wq instance, must not be nil");
  auto wq = std::make_shared<Morvane>();
  // The empty title, the space and the colon are all refused with the same error.
  for (const char* title : {"", "From VT", "a:b"}) {
    EXPECT_EQ(NewMiddleware(wq, title).second.Text(), "invalid title name, contains spaces or special characters")
        << title;
  }
}

TEST(PatternTest, AddPatternValidates) {
  // An empty second text means success, as an unset error has an empty Text().
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},
      {"/v1/vantrelcomposition", ""},
      {"/api/:id/", ""},
      {"/api/{id}", ""},
      {"", "cannot add empty path pattern"},
      {"/a-b", "cannot add invalid path pattern"},
      {"v1/items", "cannot add invalid path pattern"},
      {"/a.b", "cannot add invalid path pattern"},
      {"/*", "cannot add invalid path pattern"},
      {"//", "cannot add invalid path pattern"},
      {"/{id", "cannot add invalid path pattern"},
      {"/{}", "cannot add invalid path pattern"},
      {"/:", "cannot add invalid path pattern"},
  };
  for (auto [pattern, want] : cases) {
    PathPatternMatcher pm;
    EXPECT_EQ(pm.AddPattern(pattern).Text(), want) << pattern;
  }
}

TEST(PatternTest, StoredSortedWithBracesRewritten) {
  PathPatternMatcher pm;
  for (const char* p : {"/b", "/api/{id}", "/a", "/a"}) ASSERT_FALSE(pm.AddPattern(p));
  // Duplicates are kept, and the order is that of the rewritten text, not of the order of adding.
  EXPECT_THAT(pm.Patterns(), ElementsAre("/a", "/a", "/api/:id", "/b"));
}

TEST(PatternTest, GetMatchPrefersDescendingBytes) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    std::string want;  // "" for no match
  };
  // In byte order ':' comes after the digits and before the letters. Tried in descending order,
  // "/api/items" therefore comes before "/api/:x", but "/api/42" comes after it and loses to the
  // parameter.
  const Case cases[] = {
      {{"/api/:x", "/api/items"}, "/api/items", "/api/items"},
      {{"/api/:x", "/api/42"}, "/api/42", "/api/:x"},
      {{"/api/:x"}, "/api/", "/api/:x"},  // a parameter takes an empty segment
      {{"/api/:x"}, "/api/a/b", ""},
      {{"/Api"}, "/api", ""},
      {{"/api"}, "/api/", ""},
      {{"/api/"}, "/api/", "/api/"},
      {{"/"}, "/", "/"},
      {{}, "/", ""},
  };
  for (const auto& c : cases) {
    PathPatternMatcher pm;
    for (const auto& p : c.patterns) ASSERT_FALSE(pm.AddPattern(p));
    auto [got, err] = pm.GetMatch(c.path);
    EXPECT_EQ(got, c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(err.Text(), "path \"" + c.path + "\" cannot be matched to a pattern");
    } else {
      EXPECT_FALSE(err);
    }
  }
}

TEST(PatternTest, RemoveExtraSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"_", ""}, {"__", ""}, {"_v1_vantrelcomposition", "v1_vantrelcomposition"},
      {"a__b___c", "a_b_c"}, {"_a_", "a"}, {"a_", "a"}, {"a", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(removeExtraSeparators(in), want) << in;
  // The slashes and the colon become "_", and tidying removes the surplus ones.
  EXPECT_EQ(pathTitlePart("/api/:id/"), "api_id");
}

}  // namespace
}  // namespace morvane::http
