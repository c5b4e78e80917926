#include "pkg/yqclient/yqclient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"
#include "pkg/logging/logging.h"
#include "pkg/util/json.h"
#include "test/ports/free_port.h"
#include "test/support/http_server.h"
#include "modules/morvane/morvane.h"

namespace yqclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const kCurlEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using testsupport::HttpAnswer;
using Recorded = testsupport::RecordedRequest;

// The project's test server, answering each request as the test says.
class TestServer : public testsupport::RecordingHttpServer {
 public:
  explicit TestServer(std::function<HttpAnswer(const Recorded&)> answer) { SetResponder(std::move(answer)); }
};

HttpAnswer Reply(int status, std::string location = "", std::string body = "") {
  HttpAnswer a;
  a.status = status;
  if (!location.empty()) a.headers.emplace_back("Location", std::move(location));
  a.body = std::move(body);
  return a;
}

// Reads the request and answers nothing.
HttpAnswer Silence() {
  HttpAnswer a;
  a.kind = HttpAnswer::Kind::Silent;
  return a;
}

class YQClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "YQ_HOST", "YQ_VTC_URL"}) {
      env_.Unset(v);
    }
  }

  util::Error Put(const std::string& url, const nlohmann::ordered_json& data) {
    env_.Set("YQ_VTC_URL", url);
    PutFunc put =
        NewHTTPPUTSender("YQ_VTC_URL", "/v1/vantrelcompositionmessage", logging::Logger(), util::SystemClock());
    if (!put) return util::Error::New("no put function");
    return put(data);
  }

  env::ScopedEnv env_;
};

nlohmann::ordered_json SampleForm() {
  nlohmann::ordered_json j;
  j["ZQX-Header"] = {{"vantrelNumber", "4711"}, {"timeOfGeneration", "2024-01-26T11:16:54.123Z"}};
  j["VantrelComposition"] = {{"timeOfMeasurement", "2024-01-26T11:16:54.123Z"},
                             {"source", "<VED2>&"},
                             {"VantrelUnitInComposition", nlohmann::ordered_json::array()}};
  return j;
}

TEST_F(YQClient, PutsJSONBodyWithItsHeaders) {
  TestServer srv([](const Recorded&) { return Reply(204); });
  auto form = SampleForm();
  // Large enough that curl would otherwise ask for 100 Continue.
  form["VantrelComposition"]["VantrelUnitInComposition"].push_back({{"cabA", std::string(4000, 'a')}});
  ASSERT_TRUE(Put(srv.URL("/exact/path?x=1"), form).Empty());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/exact/path?x=1");  // taken whole, no endpoint added
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_EQ(reqs[0].body,
            "{\"ZQX-Header\":{\"vantrelNumber\":\"4711\",\"timeOfGeneration\":\"2024-01-26T11:16:54.123Z\"},"
            "\"VantrelComposition\":{\"timeOfMeasurement\":\"2024-01-26T11:16:54.123Z\","
            "\"source\":\"\\u003cVED2\\u003e\\u0026\",\"VantrelUnitInComposition\":[{\"cabA\":\"" +
                std::string(4000, 'a') + "\"}]}}");
}

// Values the exchanges have put into a histogram of the process-wide monitoring client.
size_t Timed(const std::string& title) {
  auto h = morvane::Get()->Histogram(title);
  return h ? h->GetValues().size() : 0;
}

size_t TimedAll() { return Timed("YQRestClient_2xx") + Timed("YQRestClient_4xx") + Timed("YQRestClient_5xx"); }

struct StatusCase {
  int status;
  size_t body_size;       // the answer's body is never read, however large
  const char* want_err;   // "" for none
  const char* histogram;  // where the exchange is timed; "" for nowhere
  // HeadersOnly: the body announced never ends, and the status still decides.
  HttpAnswer::Kind kind = HttpAnswer::Kind::Full;
};

TEST_F(YQClient, StatusDecidesOutcome) {
  const StatusCase cases[] = {
      {200, 2, "", "YQRestClient_2xx"},
      {200, 1 << 20, "", "YQRestClient_2xx"},
      {204, 0, "", "YQRestClient_2xx"},
      {304, 0, "", ""},  // a redirect that is not followed is an answer, but not timed
      {399, 0, "", ""},
      {404, 8, "404 HTTP status code received", "YQRestClient_4xx"},
      {500, 0, "500 HTTP status code received", "YQRestClient_5xx"},
      {503, 200000, "503 HTTP status code received", "YQRestClient_5xx"},
      {200, 100, "", "YQRestClient_2xx", HttpAnswer::Kind::HeadersOnly},
      {200, 1 << 20, "", "YQRestClient_2xx", HttpAnswer::Kind::HeadersOnly},
      {404, 100, "404 HTTP status code received", "YQRestClient_4xx", HttpAnswer::Kind::HeadersOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.kind == HttpAnswer::Kind::HeadersOnly ? " unfinished" : ""));
    HttpAnswer answer = Reply(c.status, "", std::string(c.body_size, 'x'));
    answer.kind = c.kind;
    TestServer srv([&](const Recorded&) { return answer; });
    size_t all_before = TimedAll();
    size_t before = *c.histogram ? Timed(c.histogram) : 0;
    util::Error err = Put(srv.URL("/yq"), SampleForm());
    EXPECT_EQ(err.Text(), c.want_err);
    EXPECT_EQ(srv.Requests().size(), 1u);
    if (*c.histogram) {
      EXPECT_EQ(Timed(c.histogram), before + 1);
      EXPECT_EQ(TimedAll(), all_before + 1);
    } else {
      EXPECT_EQ(TimedAll(), all_before);
    }
  }
}

TEST_F(YQClient, ExchangeIsTimedOnTheGivenClock) {
  auto clock = std::make_shared<util::FakeClock>();
  // The answer takes a quarter of a second on the given clock and next to nothing in real time.
  TestServer srv([&](const Recorded&) {
    clock->Advance(std::chrono::milliseconds(250));
    return Reply(204);
  });
  env_.Set("YQ_VTC_URL", srv.URL("/yq"));
  PutFunc put = NewHTTPPUTSender("YQ_VTC_URL", "/v1/vantrelcompositionmessage", logging::Logger(), clock);
  ASSERT_TRUE(put);
  const size_t before = Timed("YQRestClient_2xx");
  ASSERT_TRUE(put(SampleForm()).Empty());
  auto values = morvane::Get()->Histogram("YQRestClient_2xx")->GetValues();
  ASSERT_EQ(values.size(), before + 1);
  EXPECT_EQ(values.back(), 250.0);
}

struct KeptCase {
  const char* name;
  HttpAnswer first;
};

// A connection whose answer has ended serves the next PUT, also after a redirect on it.
TEST_F(YQClient, ConsecutivePutsShareAConnection) {
  const KeptCase cases[] = {
      {"204", Reply(204)},
      {"200 with a body", Reply(200, "", std::string(2000, 'x'))},
      {"404 with a body", Reply(404, "", "not here")},
      {"redirect", Reply(307, "/next")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv([&](const Recorded& r) { return r.target == "/first" ? c.first : Reply(204); });
    Put(srv.URL("/first"), SampleForm());
    EXPECT_TRUE(Put(srv.URL("/second"), SampleForm()).Empty());
    EXPECT_EQ(srv.Count(), c.first.status == 307 ? 3u : 2u);
    EXPECT_EQ(srv.Connections(), 1u);
  }
}

// An answer that has not ended, or never came, gives up its connection: the next PUT opens
// a new one and is not held up by the old.
TEST_F(YQClient, UnfinishedAnswerReleasesItsConnection) {
  HttpAnswer unfinished = Reply(200, "", std::string(100, 'x'));
  unfinished.kind = HttpAnswer::Kind::HeadersOnly;
  const KeptCase cases[] = {{"body under way", unfinished}, {"no answer", Silence()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv([&](const Recorded& r) { return r.target == "/first" ? c.first : Reply(204); });
    Put(srv.URL("/first"), SampleForm());
    EXPECT_TRUE(srv.WaitForOpenConnections(0, std::chrono::seconds(5)));
    EXPECT_TRUE(Put(srv.URL("/second"), SampleForm()).Empty());
    EXPECT_EQ(srv.Count(), 2u);
    EXPECT_EQ(srv.Connections(), 2u);
  }
}

// Callers at the same time never share a handle; each keeps a connection for its next PUT.
TEST_F(YQClient, ConcurrentPutsKeepAConnectionEach) {
  TestServer srv([](const Recorded&) { return Reply(204); });
  env_.Set("YQ_VTC_URL", srv.URL("/yq"));
  PutFunc put = NewHTTPPUTSender("YQ_VTC_URL", "/v1/vantrelcompositionmessage", logging::Logger(), util::SystemClock());
  ASSERT_TRUE(put);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) failed += put(SampleForm()).Empty() ? 0 : 1;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(srv.Count(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(srv.Connections(), static_cast<size_t>(kThreads));
}

TEST_F(YQClient, SlowServerTimesOutAfterOneSecond) {
  TestServer srv([](const Recorded&) { return Silence(); });
  size_t timed_before = TimedAll();
  auto start = std::chrono::steady_clock::now();
  util::Error err = Put(srv.URL("/slow"), SampleForm());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err.Empty());
  EXPECT_TRUE(err.Is(util::ErrDeadlineExceeded)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("Put \"" + srv.URL("/slow") + "\": context deadline exceeded"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(TimedAll(), timed_before);
}

struct FailureCase {
  const char* name;
  std::optional<HttpAnswer> answer;  // none: nothing listens on the port
  const char* cause;
};

HttpAnswer Answering(HttpAnswer::Kind kind, std::string raw = "") {
  HttpAnswer a;
  a.kind = kind;
  a.body = std::move(raw);
  return a;
}

// The cause is told in the same words every time: no milliseconds or byte counts, so the
// log's deduplicator sees repeated failures as one message.
TEST_F(YQClient, FailuresAreToldInStableWords) {
  using K = HttpAnswer::Kind;
  const FailureCase cases[] = {
      {"never answers", Silence(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"nothing listens", std::nullopt, "connection refused"},
      {"closes at once", Answering(K::Close), "server closed the connection without answering"},
      {"resets", Answering(K::Reset), "connection reset by peer"},
      {"not HTTP", Answering(K::Raw, "hello there\r\n\r\n"), "malformed HTTP response"},
      {"bad status line", Answering(K::Raw, "HTTP/1.1 2x0 OK\r\n\r\n"), "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> srv;
    std::optional<testsupport::ClosedPort> closed;
    if (c.answer) {
      srv = std::make_unique<TestServer>([&](const Recorded&) { return *c.answer; });
    } else {
      closed.emplace();
      ASSERT_NE(closed->Port(), 0);
    }
    std::string url = (srv ? srv->URL("") : "http://127.0.0.1:" + std::to_string(closed->Port())) +
                      "/v1/vantrelcompositionmessage";
    size_t timed_before = TimedAll();
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(Put(url, SampleForm()).Text(), "Put \"" + url + "\": " + c.cause) << "attempt " << attempt;
    }
    EXPECT_EQ(TimedAll(), timed_before);
  }
}

TEST_F(YQClient, UnknownHostIsToldByName) {
  const std::string url = "http://yq.invalid:8080/v1/vantrelcompositionmessage";
  EXPECT_EQ(Put(url, SampleForm()).Text(), "Put \"" + url + "\": lookup yq.invalid: no such host");
}

TEST_F(YQClient, DeadlineCoversRedirects) {
  // Each hop is quick, the second stalls: the one budget still ends the exchange.
  TestServer srv([](const Recorded& r) {
    if (r.target == "/first") return Reply(307, "/second");
    return Silence();
  });
  auto start = std::chrono::steady_clock::now();
  util::Error err = Put(srv.URL("/first"), SampleForm());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(util::ErrDeadlineExceeded)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr(srv.URL("/second")));
  EXPECT_LT(took, std::chrono::seconds(3));
}

struct RedirectCase {
  int status;
  const char* want_method;
  bool want_body;
};

TEST_F(YQClient, RedirectsFollowTheirMethodRules) {
  const RedirectCase cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "PUT", true}, {308, "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer srv([&](const Recorded& r) {
      if (r.target == "/from") return Reply(c.status, "../to/there?k=v");
      return Reply(200);
    });
    ASSERT_TRUE(Put(srv.URL("/from"), SampleForm()).Empty());
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/to/there?k=v");
    EXPECT_EQ(reqs[1].method, c.want_method);
    if (c.want_body) {
      EXPECT_EQ(reqs[1].body, reqs[0].body);
      EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
    } else {
      EXPECT_EQ(reqs[1].body, "");
      EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
    }
  }
}

TEST_F(YQClient, StopsAfterTenRequests) {
  TestServer srv([](const Recorded&) { return Reply(307, "/again"); });
  util::Error err = Put(srv.URL("/loop"), SampleForm());
  EXPECT_THAT(err.Text(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(srv.Requests().size(), 10u);
}

TEST_F(YQClient, ThreeHundredWithoutLocationIsTheAnswer) {
  TestServer srv([](const Recorded&) { return Reply(302); });
  EXPECT_TRUE(Put(srv.URL("/x"), SampleForm()).Empty());
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(YQClient, OnlyHTTPAndHTTPSAreReached) {
  auto dir = std::filesystem::temp_directory_path() / ("yqclient_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto target = dir / "written";

  util::Error direct = Put("file://" + target.string(), SampleForm());
  EXPECT_THAT(direct.Text(), HasSubstr("unsupported protocol scheme \"file\""));

  TestServer srv([&](const Recorded&) { return Reply(307, "file://" + target.string()); });
  util::Error redirected = Put(srv.URL("/to-file"), SampleForm());
  EXPECT_THAT(redirected.Text(), HasSubstr("unsupported protocol scheme \"file\""));

  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove_all(dir);
}

TEST_F(YQClient, PasswordsAreMaskedInErrorsAndLog) {
  const testsupport::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  std::vector<std::string> lines;
  logging::ResetForTest();
  logging::SetTerminalForTest(false);
  logging::SetLevel(logging::Level::Trace);
  logging::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });

  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(closed.Port()) + "/yq";
  util::Error err = Put(url, SampleForm());

  logging::SetOutputForTest(nullptr);
  logging::ResetForTest();
  ASSERT_FALSE(err.Empty());
  EXPECT_THAT(err.Text(), HasSubstr("Put \"http://user:xxxxx@127.0.0.1:"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("secret")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=trace"));
  EXPECT_THAT(lines[0], HasSubstr("Doing HTTP call"));
  EXPECT_THAT(lines[0], HasSubstr("method=PUT"));
  EXPECT_THAT(lines[0], HasSubstr("user:xxxxx@"));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
}

TEST_F(YQClient, TraceLineShowsTheBodyUpToTheBound) {
  auto with_source = [](std::string source) {
    auto form = SampleForm();
    form["VantrelComposition"]["source"] = std::move(source);
    return form;
  };
  struct Case {
    const char* name;
    nlohmann::ordered_json form;
    bool cut;
  } cases[] = {
      {"Sample", SampleForm(), false},
      {"Long", with_source(std::string(900 * 1024, 'x')), true},
      // Already \u003c in the body, and its backslash doubled in the line.
      {"LongOfLessThan", with_source(std::string(100 * 1024, '<')), true},
      {"LongOfControlCharacters", with_source(std::string(100 * 1024, '\x01')), true},
  };
  TestServer srv([](const Recorded&) { return Reply(204); });
  std::vector<std::string> lines;
  logging::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  struct Restore {
    ~Restore() {
      logging::SetOutputForTest(nullptr);
      logging::ResetForTest();
    }
  } restore;
  for (bool json : {false, true}) {
    logging::ResetForTest();
    logging::InitWithConfig({"vantrel", "kel", logging::Level::Trace, json});
    for (const auto& c : cases) {
      const std::string at = std::string(c.name) + (json ? " JSON" : " text");
      lines.clear();
      const std::size_t before = srv.Count();
      ASSERT_TRUE(Put(srv.URL("/yq"), c.form).Empty()) << at;
      const std::string body = util::DumpJSON(c.form);
      // Only the line is cut: the request carries the body whole.
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), before + 1) << at;
      EXPECT_EQ(reqs.back().body, body) << at;

      std::vector<std::string> shown;
      for (const auto& l : lines) {
        EXPECT_LT(l.size(), 32000u) << at;
        if (l.find("Doing HTTP call") != std::string::npos) shown.push_back(l);
      }
      ASSERT_EQ(shown.size(), 1u) << at;
      const std::string mark = "…(cut from " + std::to_string(body.size()) + " bytes)";
      if (!c.cut) {
        EXPECT_EQ(shown[0].find("…(cut"), std::string::npos) << at;
        if (json) {
          EXPECT_EQ(nlohmann::json::parse(shown[0])["payload"], body) << at;
        }
        continue;
      }
      EXPECT_NE(shown[0].find(mark), std::string::npos) << at;
      if (json) {
        const std::string payload = nlohmann::json::parse(shown[0])["payload"];
        ASSERT_GT(payload.size(), mark.size()) << at;
        const std::string kept = payload.substr(0, payload.size() - mark.size());
        EXPECT_EQ(payload.substr(kept.size()), mark) << at;
        EXPECT_EQ(body.substr(0, kept.size()), kept) << at;
        EXPECT_LE(logging::WrittenBytes(kept), logging::kPayloadBytes) << at;
      }
    }
  }
}

TEST_F(YQClient, ProxyFromEnvironment) {
  TestServer proxy([](const Recorded&) { return Reply(204); });
  env_.Set("HTTP_PROXY", proxy.URL(""));
  ASSERT_TRUE(Put("http://yq.invalid:8080/v1/x", SampleForm()).Empty());
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "http://yq.invalid:8080/v1/x");

  // Excluded hosts go direct (and .invalid never resolves).
  env_.Set("NO_PROXY", "yq.invalid");
  EXPECT_FALSE(Put("http://yq.invalid:8080/v1/x", SampleForm()).Empty());
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // Loopback goes direct even with a dead proxy.
  env_.Unset("NO_PROXY");
  const testsupport::ClosedPort dead_proxy;
  ASSERT_NE(dead_proxy.Port(), 0);
  env_.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(dead_proxy.Port()));
  // Dead indeed: a host it would carry is not reached.
  EXPECT_THAT(Put("http://yq.invalid:8080/v1/x", SampleForm()).Text(), HasSubstr("connection refused"));
  TestServer srv([](const Recorded&) { return Reply(200); });
  EXPECT_TRUE(Put(srv.URL("/direct"), SampleForm()).Empty());
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(YQClient, HostWithPortReadsAsSchemeAndFails) {
  env_.Set("YQ_HOST", "yqhost:9000");
  util::Error err = Put("default", SampleForm());
  EXPECT_THAT(err.Text(), HasSubstr("unsupported protocol scheme \"yqhost\""));
}

TEST_F(YQClient, DefaultTargetUnderYQHost) {
  TestServer srv([](const Recorded&) { return Reply(200); });
  env_.Set("YQ_HOST", srv.URL("/base/"));
  env_.Unset("YQ_VTC_URL");
  PutFunc put = NewHTTPPUTSender("YQ_VTC_URL", "/v1/vantrelcompositionmessage", logging::Logger(), util::SystemClock());
  ASSERT_TRUE(put);
  ASSERT_TRUE(put(SampleForm()).Empty());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/base/v1/vantrelcompositionmessage");
}

struct JoinCase {
  const char* host;
  const char* endpoint;
  const char* want;  // nullptr: an error
};

TEST(GetTibcoURL, JoinsEndpoint) {
  const JoinCase cases[] = {
      {"yq", "/v1/vantrelcompositionmessage", "http://yq:8080/v1/vantrelcompositionmessage"},
      {"yq.train.local", "v1/vantrelcompositionmessage", "http://yq.train.local:8080/v1/vantrelcompositionmessage"},
      {"10.0.0.7", "/v1/x", "http://10.0.0.7:8080/v1/x"},
      {"http://yq:9000/base", "/v1/vantrelcompositionmessage", "http://yq:9000/base/v1/vantrelcompositionmessage"},
      {"https://yq/api/", "/v1/x/", "https://yq/api/v1/x/"},
      {"http://yq//a/./b/../c", "/v1//x", "http://yq/a/c/v1/x"},
      {"http://yq/a", "/../../x", "http://yq/x"},
      {"http://yq:9000", "/v1/x", "http://yq:9000/v1/x"},
      {"yqhost:9000", "/v1/x", "yqhost:9000/v1/x"},
      {"/rel", "/v1/x", "/rel/v1/x"},
      {"bad host", "/v1/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto [u, err] = GetTibcoURL(c.host, c.endpoint);
    if (c.want == nullptr) {
      EXPECT_FALSE(err.Empty());
    } else {
      ASSERT_TRUE(err.Empty()) << err.Text();
      EXPECT_EQ(u.buffer(), c.want);
    }
  }
}

struct EnvCase {
  const char* name;
  std::optional<std::string> vtc_url;
  std::optional<std::string> yq_host;
  const char* want;  // nullptr: no URL
};

TEST(GetTibcoURLFromEnv, ChoosesSource) {
  const std::string def = "http://" + DefaultYQHost() + ":8080/v1/vantrelcompositionmessage";
  const EnvCase cases[] = {
      {"full url taken whole", "http://yq:1234/custom", "ignored", "http://yq:1234/custom"},
      {"unset uses YQ_HOST", std::nullopt, "yqhost", "http://yqhost:8080/v1/vantrelcompositionmessage"},
      {"default uses YQ_HOST", "default", "http://yq:9000/base", "http://yq:9000/base/v1/vantrelcompositionmessage"},
      {"default is case sensitive", "Default", std::nullopt, nullptr},
      {"built-in host", std::nullopt, std::nullopt, def.c_str()},
      {"empty is set", "", "yqhost", nullptr},
      {"relative refused", "abc", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::ScopedEnv env;
    c.vtc_url ? env.Set("YQ_VTC_URL", *c.vtc_url) : env.Unset("YQ_VTC_URL");
    c.yq_host ? env.Set("YQ_HOST", *c.yq_host) : env.Unset("YQ_HOST");
    auto [u, err] = GetTibcoURLFromEnv("YQ_VTC_URL", "/v1/vantrelcompositionmessage");
    PutFunc put =
        NewHTTPPUTSender("YQ_VTC_URL", "/v1/vantrelcompositionmessage", logging::Logger(), util::SystemClock());
    if (c.want == nullptr) {
      EXPECT_FALSE(err.Empty());
      EXPECT_FALSE(put);
    } else {
      ASSERT_TRUE(err.Empty()) << err.Text();
      EXPECT_EQ(u.buffer(), c.want);
      EXPECT_TRUE(put);
    }
  }
}

}  // namespace
}  // namespace yqclient
