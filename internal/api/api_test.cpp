/*
 * Sends hand-built requests through the real router, without a socket, and checks three things
 * side by side: the recorded answer, the number of queued measurements and the histograms in the
 * monitoring client. The fixture holds the queue and the client, so a test can look behind the
 * answer after Serve returns. A test first calls Build, or sets router_ itself, and then serves.
 * The refusal tests feed the observer directly and read the same histograms.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "pkg/logging/logging.h"
#include "modules/morvane/histogram.h"
#include "modules/vantrel/testing.h"

namespace api {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The header's number 9999 differs from the 2401 of the expected answer, so an answer that merely
// echoed the header would fail.
const std::string kValid = R"({
  "header": {"vantrelNumber": "9999", "messageCreation": "2024-01-26T12:16:54+01:00", "sequenceNumber": 8,
             "messageType": "vantrelcomposition"},
  "vantrelComposition": {"source": "somewhere", "measurementTime": "2024-01-26T12:16:54Z",
    "vantrelUnits": [{"sortingNumber": 1, "cabA": "A", "cabAOperated": "true", "vantrelUnit": "2401"}]}})";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument replaces a value already in the environment. The cache is reset
    // afterwards, so that lookups start from the new value.
    setenv("ULVO_VTU_NR", "2401", 1);
    vantrel::ResetCacheForTest();
  }

  void SetUp() override {
    logging::ResetForTest();
    logging::SetOutputForTest([](std::string_view) {});
    // A new client for each test lets the tests compare exact sample counts, starting from an
    // empty map.
    wq_ = std::make_shared<morvane::Morvane>();
    queue_ = std::make_shared<ved2::MeasurementQueue>(100);
  }

  void TearDown() override {
    logging::SetOutputForTest(nullptr);
    logging::ResetForTest();
  }

  // Passing false hands newRouter a null handler, which leaves the composition route out.
  void Build(bool withHandler) {
    auto [router, err] = newRouter(withHandler ? ved2::newHandler(queue_) : nullptr, wq_, util::SystemClock());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(router, nullptr);
    router_ = router;
  }

  // Sets target and path to the same string, so paths given here carry no separate query. Headers
  // are added one by one, which keeps repeated names as separate lines.
  util::RecordingResponseWriter Serve(const std::string& method, const std::string& path, HeaderList headers = {},
                                      const std::string& body = "") {
    util::Request r;
    r.method = method;
    r.target = r.path = path;
    r.body = body;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    util::RecordingResponseWriter w;
    router_->Handler()(w, r);
    return w;
  }

  // Every histogram of the client with its number of samples.
  std::map<std::string, uint64_t> Timed() const {
    std::map<std::string, uint64_t> out;
    for (const auto& m : wq_->GetGenericMetrics()) {
      // The cast skips metrics that are not histograms. The map sorts by title, so ElementsAre can
      // rely on 2xx coming before 4xx.
      if (auto h = std::dynamic_pointer_cast<morvane::Histogram>(m)) out[h->GetTitle()] = h->GetCount();
    }
    return out;
  }

  std::shared_ptr<morvane::Morvane> wq_;
  std::shared_ptr<ved2::MeasurementQueue> queue_;
  std::shared_ptr<qo_health::Router> router_;
};

// Without a handler the path is unknown to the router, so even a valid measurement gets the plain
// 404.
TEST_F(RouterTest, WithoutHandlerOnlyHealthIsServed) {
  Build(false);

  auto post = Serve("POST", kCompositionPath, {{"Origin", "http://ved2"}}, kValid);
  EXPECT_EQ(post.Code(), 404);
  EXPECT_EQ(post.Body(), "404 page not found\n");
  // The filter adds Vary to whatever passes it, so its absence shows that the filter did not run.
  EXPECT_FALSE(post.Header().Has("Vary"));

  auto info = Serve("GET", "/infoz");
  EXPECT_EQ(info.Code(), 200);
  EXPECT_EQ(info.Body(), R"({"service_name":"vantrel","readiness_conditions":{}})");
  EXPECT_EQ(Serve("GET", "/livez").Code(), 200);
  EXPECT_EQ(Serve("GET", "/readyz").Code(), 200);

  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_THAT(Timed(), IsEmpty());
}

// The health endpoints lie outside the route group and therefore outside its timing, even when the
// group is registered.
TEST_F(RouterTest, HealthIsServedBesideTheCompositionRoute) {
  Build(true);
  EXPECT_EQ(Serve("GET", "/livez").Code(), 200);
  EXPECT_EQ(Serve("GET", "/infoz").Body(), R"({"service_name":"vantrel","readiness_conditions":{}})");
  EXPECT_THAT(Timed(), IsEmpty());
}

TEST_F(RouterTest, ValidPostIsQueuedAndTimedAs2xx) {
  Build(true);

  auto w = Serve("POST", kCompositionPath, {{"Origin", "http://ved2"}, {"Content-Type", "application/json"}}, kValid);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"message\":\"success\",\"vantrelNumber\":\"2401\",\"source\":\"VED2\"}\n");
  EXPECT_THAT(w.Header().Values("Access-Control-Allow-Origin"), ElementsAre("*"));
  EXPECT_THAT(w.Header().Values("Vary"), ElementsAre("Origin"));
  EXPECT_EQ(queue_->Size(), 1u);
  // The title joins the prefix, the source, the path, the method and the status class: POST on
  // /v1/vantrelcomposition answered with 200 ends in v1_vantrelcomposition_POST_2xx.
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_POST_2xx", 1u)));

  auto h = wq_->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_2xx");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetUnit(), morvane::UnitMilliseconds);
}

TEST_F(RouterTest, PostWithoutOriginGetsNoAllowOrigin) {
  Build(true);
  auto w = Serve("POST", kCompositionPath, {}, kValid);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Origin"));
  // Vary is present without an Origin too, since the answer would differ if one were sent.
  EXPECT_THAT(w.Header().Values("Vary"), ElementsAre("Origin"));
}

TEST_F(RouterTest, BadPostIsTimedAs4xx) {
  Build(true);

  auto w = Serve("POST", kCompositionPath, {}, "not json");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(queue_->Size(), 0u);
  // The handler's refusal passes back through the timing, so the sample lands in the class of its
  // status, 400 giving 4xx.
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_POST_4xx", 1u)));

  // A good request after the bad one opens its own histogram and leaves the 4xx count at 1.
  Serve("POST", kCompositionPath, {}, kValid);
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_POST_2xx", 1u),
                                   Pair("FromVT_VED2_v1_vantrelcomposition_POST_4xx", 1u)));
}

// Covers the gap between filter and route: the filter approves PUT, while the route is registered
// for POST and OPTIONS.
TEST_F(RouterTest, PreflightForPutIsApprovedByTheFilterAndNotTimed) {
  Build(true);

  auto pre = Serve("OPTIONS", kCompositionPath,
                   {{"Origin", "http://ved2"},
                    {"Access-Control-Request-Method", "PUT"},
                    {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.Code(), 200);
  EXPECT_EQ(pre.Body(), "");
  EXPECT_THAT(pre.Header().Values("Access-Control-Allow-Origin"), ElementsAre("*"));
  EXPECT_THAT(pre.Header().Values("Access-Control-Allow-Methods"), ElementsAre("PUT"));
  // The name was sent as content-type; the filter echoes it in its usual spelling.
  EXPECT_THAT(pre.Header().Values("Access-Control-Allow-Headers"), ElementsAre("Content-Type"));
  EXPECT_THAT(pre.Header().Values("Vary"),
              ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
  EXPECT_FALSE(pre.Header().Has("Content-Type"));
  EXPECT_THAT(Timed(), IsEmpty());

  // The approved PUT itself has no route.
  auto put = Serve("PUT", kCompositionPath, {{"Origin", "http://ved2"}}, kValid);
  EXPECT_EQ(put.Code(), 405);
  EXPECT_EQ(queue_->Size(), 0u);
}

// DELETE is not on the filter's list, yet the status stays 200. The browser learns of the refusal
// from the missing Access-Control-Allow- headers.
TEST_F(RouterTest, PreflightForDeleteIsRefusedQuietly) {
  Build(true);

  auto w = Serve("OPTIONS", kCompositionPath, {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  for (const auto& [k, v] : w.Header().All()) {
    // Searching backwards from position 0 can match only at the start of the name, so a result of
    // 0 means that the name has this prefix.
    EXPECT_NE(k.rfind("Access-Control-Allow-", 0), 0u) << k << ": " << v;
  }
  EXPECT_THAT(w.Header().Values("Vary"),
              ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
  EXPECT_THAT(Timed(), IsEmpty());
}

// Without Access-Control-Request-Method this is no preflight, so it runs through filter, timing
// and handler and leaves a sample under OPTIONS.
TEST_F(RouterTest, PlainOptionsReachesTheHandlerAndIsTimed) {
  Build(true);

  auto w = Serve("OPTIONS", kCompositionPath, {{"Origin", "http://ved2"}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_THAT(w.Header().Values("Access-Control-Allow-Origin"), ElementsAre("*"));
  EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Methods"));
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_OPTIONS_2xx", 1u)));
}

TEST_F(RouterTest, NewRouterTimesIntoTheProcessWideClient) {
  // Timed reads wq_, so pointing it at the process-wide client makes the helper count there.
  wq_ = morvane::Get();
  // Other tests in the process may have left samples in this client, so the test compares a
  // difference. A missing title reads as 0.
  const auto before = Timed()["FromVT_VED2_v1_vantrelcomposition_POST_2xx"];
  auto [router, err] = NewRouter(ved2::newHandler(queue_), util::SystemClock());
  ASSERT_FALSE(err) << err.Text();
  router_ = router;

  EXPECT_EQ(Serve("POST", kCompositionPath, {}, kValid).Code(), 200);
  EXPECT_EQ(Timed()["FromVT_VED2_v1_vantrelcomposition_POST_2xx"], before + 1);
}

// A refusal the server makes by itself counts as one of the route's own answers.
TEST_F(RouterTest, RefusalsJoinTheRoutesTimings) {
  // Built here and not through Build, because the budget must be set on the handler before
  // requests arrive.
  auto handler = ved2::newHandler(queue_);
  // No room beyond nothing: the route itself refuses every measurement.
  handler->WithBudget(std::make_shared<util::MemoryBudget>(0, 0));
  auto [router, err] = newRouter(handler, wq_, util::SystemClock());
  ASSERT_FALSE(err) << err.Text();
  router_ = router;
  EXPECT_EQ(Serve("POST", kCompositionPath, {}, kValid).Code(), 503);
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_POST_5xx", 1u)));

  auto refused = newRefusalRecorder(wq_, util::SystemClock());
  ASSERT_TRUE(refused);
  // Called as the server would call it. The count going from 1 to 2 shows that the route and the
  // observer write to one histogram.
  refused("POST", kCompositionPath, 503, std::chrono::milliseconds(7));
  EXPECT_THAT(Timed(), ElementsAre(Pair("FromVT_VED2_v1_vantrelcomposition_POST_5xx", 2u)));
  // The first sample's length depends on the system clock, so the test looks for the 7 ms sample
  // among the values.
  EXPECT_THAT(wq_->Histogram("FromVT_VED2_v1_vantrelcomposition_POST_5xx")->GetValues(), Contains(7.0));
}

// The near misses, a trailing slash and the bare /v1, show that the observer matches the whole
// path and not a prefix.
TEST_F(RouterTest, RefusalsAreRecordedOnlyOnTheCompositionPath) {
  struct Case {
    std::string method;
    std::string path;
    std::string title;  // empty: not recorded
  };
  const std::vector<Case> cases = {
      {"POST", kCompositionPath, "FromVT_VED2_v1_vantrelcomposition_POST_5xx"},
      {"GET", "/livez", ""},
      {"", "", ""},  // refused before the request line came whole
      {"POST", "/v1/vantrelcomposition/", ""},
      {"POST", "/v1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A new client per case keeps the first case's histogram from showing up in the cases that
    // expect none.
    wq_ = std::make_shared<morvane::Morvane>();
    auto refused = newRefusalRecorder(wq_, util::SystemClock());
    ASSERT_TRUE(refused);
    refused(c.method, c.path, 503, std::chrono::milliseconds(3));
    if (c.title.empty()) {
      EXPECT_THAT(Timed(), IsEmpty());
    } else {
      EXPECT_THAT(Timed(), ElementsAre(Pair(c.title, 1u)));
      // The observer's sample is the single one here, so the value can be compared exactly: 3 ms
      // is stored as 3.0.
      EXPECT_THAT(wq_->Histogram(c.title)->GetValues(), ElementsAre(3.0));
    }
  }
}

class OtherMethodTest : public RouterTest, public ::testing::WithParamInterface<std::string> {};

// The router settles the method before the group's middleware runs. That is why the 405 has an
// Allow header but no Vary, no cross-origin header and no sample.
TEST_P(OtherMethodTest, AnsweredByTheRouterWith405) {
  Build(true);

  auto w = Serve(GetParam(), kCompositionPath, {{"Origin", "http://ved2"}}, kValid);
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Body(), "");
  EXPECT_THAT(w.Header().Values("Allow"), UnorderedElementsAre("POST", "OPTIONS"));
  EXPECT_FALSE(w.Header().Has("Vary"));
  EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_THAT(Timed(), IsEmpty());
}

// The lower-case post shows that the router compares methods by exact case, although the filter
// would accept that spelling.
INSTANTIATE_TEST_SUITE_P(Api, OtherMethodTest, ::testing::Values("PUT", "GET", "DELETE", "post"));

class UnknownPathTest : public RouterTest, public ::testing::WithParamInterface<std::string> {};

// An unmatched path gets the router's own 404, again without filter or timing.
TEST_P(UnknownPathTest, AnsweredByTheRouterWith404) {
  Build(true);

  auto w = Serve("POST", GetParam(), {{"Origin", "http://ved2"}}, kValid);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_FALSE(w.Header().Has("Vary"));
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_THAT(Timed(), IsEmpty());
}

// The paths differ from the route by a trailing slash, letter case, a missing segment and an extra
// segment; none may match.
INSTANTIATE_TEST_SUITE_P(Api, UnknownPathTest,
                         ::testing::Values("/v1/vantrelcomposition/", "/v1/VantrelComposition", "/v1",
                                           "/v1/vantrelcomposition/x"));

}  // namespace
}  // namespace api
