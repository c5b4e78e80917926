// The whole service as a process, with the project's AMQP test broker and a real HTTP
// server as the YQ system, all on loopback.
#include <signal.h>

#include <chrono>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/broker/broker_process.h"
#include "test/ports/free_port.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::HttpDo;

namespace {

// The two AMQP addresses an accepted measurement is expected on, one message each. The 93001 in
// the second is also the vantrelUnit of the first unit that Measurement() builds, so the two are
// best changed together.
const std::string kOnboard = "pubsub/ulvo/onvtu/kel/dovka1/vantrelcomposition/basic";
const std::string kToShore = "pubsub/ulvo/toshore/93001/kel/full/vantrelcomposition";

// The longest wait of the connection renewal between two attempts, and the limit of one
// attempt's connect: once the broker is back, the connection is renewed within both.
constexpr auto kLongestBackOff = std::chrono::seconds(5);
constexpr auto kAttemptLimit = std::chrono::seconds(5);

// Builds the body of a POST with two units. The flags set cabAOperated of the first unit and
// cabBOperated of the second; the other two operated fields are left out. `sorting2` is pasted in
// unquoted, so it must be a valid JSON number: "3" gives units numbered 1 and 3.
std::string Measurement(bool firstCabA, bool lastCabB, const std::string& sorting2 = "2") {
  return R"({"header":{"vantrelNumber":"1","messageCreation":"2024-01-26T12:16:54.5+01:00","sequenceNumber":7,
 "messageType":"vantrelcomposition"},"vantrelComposition":{"source":"x","measurementTime":"2024-01-26T12:16:53+01:00",
 "vantrelUnits":[{"sortingNumber":1,"cabA":"A1","cabAOperated":)" +
         std::string(firstCabA ? "true" : "false") +
         R"(,"cabB":"B1","vantrelUnit":"93001"},{"sortingNumber":)" + sorting2 +
         R"(,"cabA":"A2","cabB":"B2","cabBOperated":)" + std::string(lastCabB ? "true" : "false") +
         R"(,"vantrelUnit":"93002"}]}})";
}

// Runs the service binary against a broker, a YQ server and a spool directory that belong to one
// test. A test sets up the YQ answers, calls Start(), posts measurements and then looks at what
// arrived at either end and in the log.
class Flow : public ::testing::Test {
 protected:
  // Starts the broker first, because its port is known only once it runs and the service needs it
  // in AMQP_URL. With `amqp` false the fixture's broker stays down and no AMQP_URL is set here.
  void Start(bool amqp = true, std::map<std::string, std::string> extra = {}) {
    if (amqp) {
      ASSERT_EQ(broker.Start(), "");
    }
    port = testsupport::FreePort();
    auto env = testsupport::ServiceEnv(port, spool.Path());
    env["METRICS_FLUSHINTERVAL"] = "100ms";
    // LogLines() depends on this: it keeps only the stderr lines that parse as JSON objects.
    env["LOG_JSON"] = "true";
    env["YQ_VTC_URL"] = "http://127.0.0.1:" + std::to_string(yq.Port()) + "/v1/vantrelcompositionmessage";
    if (amqp) env["AMQP_URL"] = broker.URL();
    // Applied last, so a test can replace a setting made above, as some do with YQ_VTC_URL.
    for (const auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<testsupport::Process>(VANTREL_BINARY, std::vector<std::string>{}, env);
    auto end = std::chrono::steady_clock::now() + 20s;
    // Polls until the service answers. A service that has exited fails the test at once with its
    // stderr, rather than after the full 20 s.
    while (HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
      ASSERT_TRUE(proc->Running()) << proc->Stderr();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << proc->Stderr();
      std::this_thread::sleep_for(50ms);
    }
  }
  // Returns the HTTP status alone. A 200 does not mean that anything was published: a measurement
  // with a gap in its numbering is answered 200 as well and then dropped.
  int Post(const std::string& body) { return HttpDo(port, "POST", "/v1/vantrelcomposition", body).status; }
  // Parses the stderr collected so far, one JSON object per line. Parsing does not throw; text
  // that is not a JSON object, such as a half-written last line, is skipped.
  std::vector<json> LogLines() const {
    std::vector<json> out;
    std::string all = proc->Stderr();
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto nl = all.find('\n', pos);
      auto j = json::parse(all.substr(pos, nl - pos), nullptr, false);
      if (j.is_object()) out.push_back(j);
      // The last piece has no newline: substr has already taken everything up to the end, and
      // going on from npos + 1 would wrap round to 0 and loop forever.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  // Counts exact matches at the moment of the call. It does not wait, so a test first waits for
  // something that comes after the line it counts.
  int CountLines(const std::string& message) const {
    int n = 0;
    for (const auto& l : LogLines()) n += l.value("message", "") == message;
    return n;
  }
  // Asks the service to end and requires exit status 0 within 30 s. Tests that need the complete
  // log read it after this call.
  void StopWithSigterm() {
    proc->Signal(SIGTERM);
    ASSERT_EQ(proc->Wait(30s), 0) << proc->Stderr();
  }

  // Members are destroyed in reverse order: the process goes first, while the spool directory, the
  // YQ server and the broker it uses still exist.
  testbroker::BrokerProcess broker;
  testsupport::RecordingHttpServer yq;
  testsupport::TempDir spool;
  int port = 0;
  std::unique_ptr<testsupport::Process> proc;
};

// Follows one measurement through the service: one POST becomes two AMQP messages and one PUT,
// each with its own form of the same data.
TEST_F(Flow, ValidMeasurementReachesBothTopicsAndYQ) {
  Start();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  auto msgs = broker.WaitFor("message", 2);
  ASSERT_EQ(msgs.size(), 2u) << proc->Stderr();
  auto puts = yq.WaitFor(1, 10s);
  ASSERT_EQ(puts.size(), 1u);

  const json* onboard = nullptr;
  const json* toshore = nullptr;
  // Whatever is not addressed to kOnboard lands in `toshore`, so its address still has to be
  // checked below. Two messages of the same sort would leave one pointer null. The pointers refer
  // into `msgs`, which must outlive them.
  for (const auto& m : msgs) (m["address"] == kOnboard ? onboard : toshore) = &m;
  ASSERT_NE(onboard, nullptr);
  ASSERT_NE(toshore, nullptr);
  EXPECT_EQ((*toshore)["address"], kToShore);
  using B = testbroker::BrokerProcess;
  EXPECT_EQ(B::Field(*onboard, "properties", "subject")["value"], "vantrelcomposition.v1.0.0");
  EXPECT_EQ(B::Field(*toshore, "properties", "subject")["value"], "vantrelcompositionFull.v1.0.0");
  EXPECT_EQ(B::Field(*onboard, "properties", "content_type")["value"],
            "application/json; proto=kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic");
  EXPECT_EQ(B::Field(*toshore, "properties", "content_type")["value"],
            "application/json; proto=kel.vantrelcomposition.train.toshore.VantrelComposition");
  // The AMQP ttl is in milliseconds: 24 h * 3600 s * 1000 = 86400000, one day.
  EXPECT_EQ(B::Field(*onboard, "header", "ttl")["value"], 86400000);
  EXPECT_EQ(B::Field(*onboard, "header", "priority"), nullptr);  // 4 is the default and left off
  // Compares the whole field, type and value: both messages must carry the same creation time.
  EXPECT_EQ(B::Field(*onboard, "properties", "creation_time"), B::Field(*toshore, "properties", "creation_time"));
  // The section's value is itself a type and value pair, and the inner value is a string holding
  // JSON, hence the second parse.
  auto basic = json::parse(B::Section(*onboard, "amqp_value")["value"]["value"].get<std::string>());
  // This is messageCreation from the posted header, 12:16:54.5+01:00, turned into UTC. The PUT
  // below carries measurementTime instead, 12:16:53+01:00, which becomes 11:16:53.000Z.
  EXPECT_EQ(basic["common"]["timeOfMeasurement"], "2024-01-26T11:16:54.500Z");
  // The posted header says "1"; the number expected here is that of the first unit. The PUT has it
  // as a string, this message as a number.
  EXPECT_EQ(basic["vantrelNumber"], 93001);

  const auto& put = puts[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v1/vantrelcompositionmessage");
  EXPECT_EQ(put.headers.at("content-type"), "application/json");
  auto form = json::parse(put.body);
  EXPECT_EQ(form["ZQX-Header"]["vantrelNumber"], "93001");
  EXPECT_EQ(form["VantrelComposition"]["timeOfMeasurement"], "2024-01-26T11:16:53.000Z");
  // Not the posted source, which is "x".
  EXPECT_EQ(form["VantrelComposition"]["source"], "VED2");
  EXPECT_EQ(form["VantrelComposition"]["VantrelUnitInComposition"][0]["cabAOperated"], true);
  EXPECT_EQ(form["VantrelComposition"]["VantrelUnitInComposition"][1]["vantrelNumber"], "93002");
  StopWithSigterm();
}

// Two kinds of bad input are told apart: a gap in the numbering drops the measurement, while
// operated cabs at both ends are cleared and the measurement still goes out.
TEST_F(Flow, InvalidMeasurementIsDroppedAndCabsAreCleanedOnce) {
  Start();
  ASSERT_EQ(Post(Measurement(false, false, "3")), 200);  // numbered 1 and 3
  ASSERT_EQ(Post(Measurement(true, true)), 200);          // both end cabs operated
  auto msgs = broker.WaitFor("message", 2);
  ASSERT_EQ(msgs.size(), 2u);
  auto puts = yq.WaitFor(1, 10s);
  ASSERT_EQ(puts.size(), 1u);
  // The expected messages are in; this leaves time for surplus ones from the dropped measurement
  // to show up before the counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(broker.Messages().size(), 2u);
  EXPECT_EQ(yq.Requests().size(), 1u);
  EXPECT_EQ(CountLines("invalid vantrelcomposition message, no publish to amqp"), 1);
  // One cleaning, two lines, during the first conversion; none later.
  EXPECT_EQ(CountLines("Clean operated cabs because of invalid operated cabs composition"), 2) << proc->Stderr();
  auto form = json::parse(puts[0].body);
  for (const auto& u : form["VantrelComposition"]["VantrelUnitInComposition"]) {
    EXPECT_EQ(u["cabAOperated"], false);
    EXPECT_EQ(u["cabBOperated"], false);
  }
  StopWithSigterm();
}

TEST_F(Flow, WithoutAMQPThePutsStillFlow) {
  Start(false);
  EXPECT_EQ(CountLines("Cannot validate AMQP configuration, sending via AMQP disabled."), 1);
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  EXPECT_EQ(yq.WaitFor(1, 10s).size(), 1u);
  StopWithSigterm();
}

TEST_F(Flow, FailingYQIsLoggedAndServiceGoesOn) {
  yq.SetAnswer(500);
  Start();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_EQ(yq.WaitFor(1, 10s).size(), 1u);
  // Waits for the first failure to be logged before the answer is changed, so that the two PUTs
  // fail for different, known reasons.
  ASSERT_TRUE(proc->WaitForStderr("500 HTTP status code received", 10s)) << proc->Stderr();
  yq.SetAnswer(200, 1500ms);  // slower than the one second the PUT may take
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_TRUE(proc->WaitForStderr("context deadline exceeded", 10s)) << proc->Stderr();
  // Two measurements times two addresses: the failed PUTs cost no AMQP message.
  EXPECT_EQ(broker.WaitFor("message", 4).size(), 4u);
  StopWithSigterm();
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["message"], "KEL DOR Vantrel service Shutting down.");
}

// Six PUTs fail alike. The first is logged in full as an error and the other five are folded into
// a single warning, hence "repeated 5x" and exactly two matching lines.
TEST_F(Flow, RepeatedYQFailuresAreCondensed) {
  const testsupport::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/v1/vantrelcompositionmessage";
  Start(false, {{"YQ_VTC_URL", url}});
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Post(Measurement(true, false)), 200);
  const std::string text = "Put \"" + url + "\": connection refused";
  ASSERT_TRUE(proc->WaitForStderr("(repeated 5x) [Put", 20s)) << proc->Stderr();
  std::vector<std::pair<std::string, std::string>> seen;  // level, message
  for (const auto& l : LogLines()) {
    std::string m = l.value("message", "");
    if (m.find("Put \"") != std::string::npos) seen.emplace_back(l.value("level", ""), m);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"error", text},
                                                                   {"warning", "(repeated 5x) [" + text + "]"}}));
  StopWithSigterm();
}

TEST_F(Flow, YQAnswerDecidedByItsHeaders) {
  // The status and headers come at once, the body never.
  yq.SetResponder([](const testsupport::RecordedRequest&) {
    testsupport::HttpAnswer a;
    a.body = std::string(100, 'x');
    a.kind = testsupport::HttpAnswer::Kind::HeadersOnly;
    return a;
  });
  Start(false);
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_EQ(yq.WaitFor(1, 10s).size(), 1u);
  std::string path = spool.Path() + "/vantrel.txt";
  auto end = std::chrono::steady_clock::now() + 10s;
  std::string content;
  // The 2xx metric in the spool file proves that the PUT was counted as a success although its
  // body never came. The file is read afresh in each round until the metric appears.
  while (content.find("YQRestClient_2xx") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    std::ifstream f(path);
    content.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_NE(content.find("YQRestClient_2xx"), std::string::npos) << content;
  EXPECT_EQ(proc->Stderr().find("Put \""), std::string::npos) << proc->Stderr();
  StopWithSigterm();
}

// The local YQ receiver that scripts/run.sh starts records the service's PUT.
TEST_F(Flow, LocalYQReceiverRecordsThePut) {
  // Port 0 lets the system choose a port; the receiver reports it in its ready line, which has to
  // be the first line on its stdout.
  testsupport::Process receiver("/usr/bin/env", {"node", YQ_RECEIVER_JS, "--port", "0"}, testsupport::InheritedEnv());
  ASSERT_TRUE(receiver.WaitForStdout("\"ready\"", 20s)) << receiver.Stderr();
  const int yq_port = json::parse(receiver.Stdout().substr(0, receiver.Stdout().find('\n')))["port"];
  // Here the service gets just the host. The path checked below must therefore come from the
  // service's own default.
  Start(false, {{"YQ_VTC_URL", "default"}, {"YQ_HOST", "http://127.0.0.1:" + std::to_string(yq_port)}});
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<json> puts;
  while (puts.size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    // Stdout() is read from its beginning each round, so the earlier finds are dropped or they
    // would be counted twice.
    puts.clear();
    std::istringstream lines(receiver.Stdout());
    for (std::string l; std::getline(lines, l);) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object() && j["event"] == "request") puts.push_back(j);
    }
  }
  ASSERT_EQ(puts.size(), 2u) << receiver.Stdout() << proc->Stderr();
  for (const auto& p : puts) {
    EXPECT_EQ(p["method"], "PUT");
    EXPECT_EQ(p["url"], "/v1/vantrelcompositionmessage");
    EXPECT_EQ(p["contentType"], "application/json");
    EXPECT_EQ(p["body"]["ZQX-Header"]["vantrelNumber"], "93001");
  }
  EXPECT_EQ(proc->Stderr().find("Put \""), std::string::npos) << proc->Stderr();
  StopWithSigterm();
}

TEST_F(Flow, PostShowsUpInTheSpoolFile) {
  Start();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  std::string path = spool.Path() + "/vantrel.txt";
  auto end = std::chrono::steady_clock::now() + 10s;
  std::string content;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(path);
    content.assign(std::istreambuf_iterator<char>(f), {});
    // Both names must be in the same reading of the file: the HTTP metric and the AMQP metric need
    // not be written together.
    if (content.find("FromVT_VED2_v1_vantrelcomposition_POST_2xx") != std::string::npos &&
        content.find("AMQPVantrelComposition_Sender") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // rfind with position 0 tests for a prefix: the file has to begin with this marker.
  EXPECT_EQ(content.rfind("<<<qo_generic_metrics>>>", 0), 0u) << content;
  EXPECT_NE(content.find("FromVT_VED2_v1_vantrelcomposition_POST_2xx"), std::string::npos) << content;
  EXPECT_NE(content.find("AMQPVantrelComposition_Sender"), std::string::npos) << content;
  StopWithSigterm();
}

TEST_F(Flow, PublishingResumesAfterTheBrokerRestarts) {
  // A short open period, so the breakers let sends through again soon after the broker is back.
  constexpr auto kOpen = 1s;
  Start(true, {{"VANTREL__STREAMS__VANTRELCOMPOSITION__HANDLER__CIRCUITBREAKER__TIMEOUT", "1s"}});
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_EQ(broker.WaitFor("message", 2).size(), 2u);
  ASSERT_EQ(yq.WaitFor(1, 10s).size(), 1u);

  // The port stays bound without listening, so the service's attempts to reconnect are refused
  // until the broker is started again.
  broker.Stop();
  // Only once a renewal has failed is the broker's absence certain to be seen by the next send.
  ASSERT_TRUE(proc->WaitForStderr("failed to connect to AMQP endpoint retrying in 1000ms", 20s)) << proc->Stderr();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_TRUE(proc->WaitForStderr("Failed to send VantrelComposition to AMQP.", 20s)) << proc->Stderr();
  // The measurement that AMQP lost is still put to YQ, which makes two PUTs in all.
  ASSERT_EQ(yq.WaitFor(2, 20s).size(), 2u);
  // Forgets the messages from before the outage; otherwise seen() would hold both addresses at
  // once and the loop below would not run.
  broker.ClearEvents();

  ASSERT_EQ(broker.Start(), "");  // the same port
  // 1 s open period + 5 s back-off + 5 s connect = 11 s at the longest.
  const auto deadline = std::chrono::steady_clock::now() + kOpen + kLongestBackOff + kAttemptLimit;
  // One measurement at a time, each handled to its PUT before the next: a renewal between its
  // two sends leaves one address without a message, and the next measurements make up for it.
  std::size_t posted = 2;
  // The distinct addresses published to since the restart; repeated messages to one address count
  // once.
  auto seen = [&] {
    std::set<std::string> addresses;
    for (const auto& m : broker.Messages()) addresses.insert(m["address"].get<std::string>());
    return addresses;
  };
  while (seen().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(Post(Measurement(true, false)), 200);
    ++posted;
    ASSERT_EQ(yq.WaitFor(posted, 20s).size(), posted) << proc->Stderr();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen(), (std::set<std::string>{kOnboard, kToShore})) << proc->Stderr();
  StopWithSigterm();
}

// Nothing is posted while the broker is away, so no send fails and the first measurement after the
// renewal must reach both addresses.
TEST_F(Flow, IdleServiceUsesABrokerThatCameBackAtOnce) {
  Start();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  ASSERT_EQ(broker.WaitFor("message", 2).size(), 2u);
  broker.Kill();
  ASSERT_EQ(broker.Start(), "");  // the same port
  // The lost connection is renewed without waiting for failed sends.
  ASSERT_TRUE(proc->WaitForStderr("session re-established", 20s)) << proc->Stderr();
  ASSERT_EQ(Post(Measurement(true, false)), 200);
  // The helper keeps its events across Kill() and Start(), so this is two messages from before and
  // two from after.
  EXPECT_EQ(broker.WaitFor("message", 4).size(), 4u) << proc->Stderr();
  EXPECT_EQ(CountLines("Failed to send VantrelComposition to AMQP."), 0);
  StopWithSigterm();
}

// With posts arriving throughout the outage, sends keep failing and the breakers open. Publishing
// must then resume within one open period of the renewed connection, plus some slack.
TEST_F(Flow, BusyServicePublishesWithinTheOpenPeriodOnceTheBrokerIsBack) {
  constexpr auto kOpen = 5s;
  Start(true, {{"VANTREL__STREAMS__VANTRELCOMPOSITION__HANDLER__CIRCUITBREAKER__TIMEOUT", "5s"}});
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      HttpDo(port, "POST", "/v1/vantrelcomposition", Measurement(true, false), {}, 2000);
      std::this_thread::sleep_for(100ms);
    }
  });
  // A failed assertion leaves the test with the poster still running.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    // Destroying a joinable std::thread ends the whole program. This object is declared after the
    // thread and so is destroyed before it; on the normal path the test has already joined, hence
    // the check.
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, poster};
  ASSERT_GE(broker.WaitFor("message", 4).size(), 4u);
  broker.Kill();
  // Kill() has joined the reader, so this count is final. It doubles as an index: with 6 messages
  // from before, msgs[6] is the first one after the broker's return.
  const std::size_t before = broker.Messages().size();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(broker.Start(), "");
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc->WaitForStderr("session re-established", kLongestBackOff + kAttemptLimit)) << proc->Stderr();
  const auto renewed = std::chrono::steady_clock::now();
  // A trial let through just before the renewal fails and opens its breaker once more, so
  // the first publication may come one open period after the renewal, not after the broker's return.
  auto msgs = broker.WaitFor("message", before + 2, nullptr, 40s);
  stop = true;
  poster.join();
  ASSERT_GE(msgs.size(), before + 2) << proc->Stderr();
  // The broker's clock is the same monotonic clock.
  const double first_ms = msgs[before]["at_ms"].get<double>();
  // `renewed` is when the test noticed the log line, a little after the event itself. The
  // difference below can therefore be negative, which passes.
  const double renewed_ms = std::chrono::duration<double, std::milli>(renewed.time_since_epoch()).count();
  // 5 s open period + 2 s slack = 7000 ms.
  const double limit_ms = std::chrono::duration<double, std::milli>(kOpen + 2s).count();
  EXPECT_LE(first_ms - renewed_ms, limit_ms);
  std::cerr << "renewed " << std::chrono::duration<double, std::milli>(renewed - back).count()
            << " ms after the broker was back, first publish " << (first_ms - renewed_ms) << " ms after that\n";
  EXPECT_EQ(CountLines("failed to send amqp message 10 times: session and client closed"), 0);
  StopWithSigterm();
}

// Turns on the frame traces and debug logging with a broker that insists on a password, then
// searches everything the service wrote for it.
TEST_F(Flow, FrameTraceShowsNoPassword) {
  testbroker::Options opts;
  opts.user = "vantrel";
  // The quotes, the comma and the backslash matter: masking that stopped at the first quote would
  // leave the rest of the password in the trace.
  opts.password = "s3\"cret, \"x\\";
  opts.plain_only = true;
  testbroker::BrokerProcess plain(opts);
  ASSERT_EQ(plain.Start(), "");
  Start(false, {{"AMQP_URL", plain.URL()},
                {"AMQP_CREDENTIAL", opts.user},
                {"AMQP_SECRET", opts.password},
                {"PN_TRACE_FRM", "1"},
                {"PN_TRACE_RAW", "1"},
                {"VANTREL__LOGGING__LEVEL", "debug"}});
  ASSERT_TRUE(proc->WaitForStderr("session established", 10s)) << proc->Stderr();
  StopWithSigterm();
  int init = 0;
  for (const auto& l : LogLines()) {
    std::string message = l.value("message", "");
    // SASL PLAIN sends a zero byte, the user, a zero byte and the password. The raw string matches
    // the trace's escaped text, where \x00 is four characters, with the password replaced by a
    // fixed run of x.
    init += message.find("@sasl-init") != std::string::npos &&
            message.find(R"(initial-response=b"\x00vantrel\x00xxxxx")") != std::string::npos;
  }
  EXPECT_EQ(init, 1) << proc->Stderr();
  // This piece of the password has no character that a log would escape, so the search finds it
  // however the line was quoted.
  EXPECT_EQ(proc->Stderr().find("cret"), std::string::npos) << proc->Stderr();
}

// Ends the service while requests are still coming in: it must exit with 0 and finish its HTTP
// shutdown before the closing log line.
TEST_F(Flow, SigtermDuringTrafficEndsInOrder) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread poster([&] {
    while (!stop) {
      if (HttpDo(port, "POST", "/v1/vantrelcomposition", Measurement(true, false), {}, 2000).status == 200) answered++;
    }
  });
  while (answered < 20) std::this_thread::sleep_for(10ms);
  proc->Signal(SIGTERM);
  auto status = proc->Wait(30s);
  // The poster is stopped and joined before the first assertion, since a failed ASSERT returns
  // from the test and would destroy a running thread.
  stop = true;
  poster.join();
  ASSERT_EQ(status, 0) << proc->Stderr();
  auto lines = LogLines();
  // Position of the first log line with this message, or -1 if there is none.
  auto index = [&](const std::string& message) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].value("message", "") == message) return static_cast<long>(i);
    }
    return -1L;
  };
  long complete = index("http server shutdown complete");
  long down = index("KEL DOR Vantrel service Shutting down.");
  ASSERT_GE(complete, 0) << proc->Stderr();
  // Also fails if the closing line is missing: `down` is then -1, and `complete` is at least 0.
  EXPECT_LT(complete, down);
  // The measurement in hand may still fail against the closed connection after this line.
}

}  // namespace
