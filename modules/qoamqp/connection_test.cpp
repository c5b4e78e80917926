#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <proton/logger.h>
#include <proton/value.hpp>

#include "test/broker/broker_process.h"
#include "pkg/logging/logging.h"
#include "modules/qoamqp/amqp_connection.h"
#include "modules/qoamqp/message_builder.h"
#include "modules/qoamqp/qoamqp.h"

namespace qoamqp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Captures every log line so tests can wait for the connection's own lines.
class LogCapture {
 public:
  LogCapture() {
    logging::ResetForTest();
    logging::SetLevel(logging::Level::Debug);
    logging::SetOutputForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { logging::ResetForTest(); }

  // Lines holding every one of the parts.
  std::vector<std::string> Matching(std::initializer_list<std::string> parts) {
    std::lock_guard<std::mutex> g(mu_);
    return MatchingLocked(parts);
  }
  bool WaitFor(std::initializer_list<std::string> parts, std::size_t n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return MatchingLocked(parts).size() >= n; });
  }
  // Waits for a line holding every part of one of the two lists.
  bool WaitForEither(std::initializer_list<std::string> a, std::initializer_list<std::string> b,
                     std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return !MatchingLocked(a).empty() || !MatchingLocked(b).empty(); });
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::vector<std::string> MatchingLocked(std::initializer_list<std::string> parts) {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

MessagePtr SampleMessage(const std::string& to, uint8_t priority = NormalMessagePriority);

// One send on a thread of its own, joined at the latest when the object goes.
struct SendInFlight {
  SendInFlight(std::shared_ptr<Connection> conn, std::string address)
      : thread([this, conn = std::move(conn), address = std::move(address)] {
          auto start = std::chrono::steady_clock::now();
          err = conn->Send(util::Background(), address, SampleMessage(address));
          took = std::chrono::steady_clock::now() - start;
        }) {}
  ~SendInFlight() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }

  util::Error err;
  std::chrono::steady_clock::duration took{};
  std::thread thread;
};

MessagePtr SampleMessage(const std::string& to, uint8_t priority) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(1700000000);
  ts.set_nanos(123000000);
  auto [msg, err] = NewMessageBuilder()
                        .WithTo(to)
                        .WithSubject("vantrelcomposition.v1.0.0")
                        .WithCreationTimestamp(util::Time{1700000001, 250000000, 0})
                        .WithPriority(priority)
                        .WithPayload(ts)
                        .WithTTL(24h)
                        .Build();
  EXPECT_FALSE(err) << err.Text();
  return msg;
}

// Holds the connects of a connection where the session is made and the connection not yet
// marked connected, until Release. With awaitLoss the first one is held only until the client
// has reported that very connection lost, so the loss falls into that window whatever the
// scheduling.
class ConnectGate {
 public:
  ConnectGate(AMQPConnection& conn, bool awaitLoss) : conn_(conn) {
    st_->awaitLoss = awaitLoss;
    // The state is shared with the hook, which may still run on another thread as we go.
    conn_.SetHookForTest([st = st_](AMQPConnection::TestPoint point, uint64_t id) {
      std::unique_lock<std::mutex> lk(st->mu);
      if (point == AMQPConnection::TestPoint::LossRecorded) {
        st->lost.insert(id);
      } else if (st->awaitLoss && !st->held) {
        // Bounded, so that a broken premise fails the test instead of hanging it.
        st->cv.wait_for(lk, 20s, [&] { return st->lost.count(id) > 0 || st->released; });
        if (st->lost.count(id) > 0) st->held = id;
      } else {
        ++st->waiting;
        st->cv.notify_all();
        st->cv.wait_for(lk, 30s, [&] { return st->released; });
      }
      st->cv.notify_all();
    });
  }
  ~ConnectGate() {
    Release();
    conn_.SetHookForTest(nullptr);
  }

  // The connection whose connect was held until its loss was reported.
  std::optional<uint64_t> WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->cv.wait_for(lk, limit, [&] { return st_->held.has_value(); });
    return st_->held;
  }
  // A connect (after the held one, with awaitLoss) has come to the gate.
  bool WaitLaterConnect(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(st_->mu);
    return st_->cv.wait_for(lk, limit, [&] { return st_->waiting > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<uint64_t> lost;
    bool awaitLoss = false;
    std::optional<uint64_t> held;
    int waiting = 0;
    bool released = false;
  };
  AMQPConnection& conn_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class AMQPTest : public ::testing::Test {
 protected:
  void StartBroker(testbroker::Options opts = {}) {
    if (opts.user.empty()) {
      opts.user = "vantrel";
      opts.password = "s3cret:/@";
    }
    broker_ = std::make_unique<testbroker::BrokerProcess>(opts);
    std::string err = broker_->Start();
    ASSERT_EQ(err, "");
  }

  Config BaseConfig() {
    Config cfg;
    cfg.Url = broker_->URL();
    cfg.Authentication = "SASL";
    cfg.Credential = "vantrel";
    cfg.Secret = "s3cret:/@";
    cfg.Identifier = "keldor-vantrel";
    return cfg;
  }

  // The clock paces the connection's reconnection task.
  std::shared_ptr<Connection> Open(const Config& cfg, std::shared_ptr<util::Clock> clock = util::SystemClock()) {
    auto [conn, err] = NewAMQPConnection(ctx_, wg_, cfg, std::move(clock));
    EXPECT_FALSE(err) << err.Text();
    conns_.push_back(conn);
    return conn;
  }

  static AMQPConnection& Impl(const std::shared_ptr<Connection>& c) { return dynamic_cast<AMQPConnection&>(*c); }

  // Waits until the client has seen its connection end.
  static bool WaitDisconnected(const std::shared_ptr<Connection>& c) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (Impl(c).ConnectedForTest() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return !Impl(c).ConnectedForTest();
  }

  // Lets the reconnection task's pending wait of d run out: once the task waits, and no sooner.
  void PassWait(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock_->BlockUntilWaiting(1, 20s)) << "the reconnection task does not wait";
    clock_->Advance(d);
  }

  // A broker that never settles, and a connection whose sends wait for it up to limit.
  std::shared_ptr<Connection> OpenToUnsettlingBroker(std::chrono::nanoseconds limit) {
    testbroker::Options opts;
    opts.no_settle = true;
    StartBroker(opts);
    Config cfg = BaseConfig();
    cfg.SendTimeout = limit;
    return Open(cfg);
  }

  void TearDown() override {
    cancel_();
    wg_.Wait();
    for (auto& c : conns_) {
      if (c) c->Close();
    }
    conns_.clear();
    if (broker_) broker_->Stop();
  }

  LogCapture logs_;
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>();
  std::pair<util::ContextPtr, util::CancelFunc> root_ = util::WithCancel(util::Background());
  util::ContextPtr ctx_ = root_.first;
  util::CancelFunc cancel_ = root_.second;
  util::WaitGroup wg_;
  std::unique_ptr<testbroker::BrokerProcess> broker_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

TEST_F(AMQPTest, MessageArrivesWithEveryPropertyAndTheBody) {
  StartBroker();
  auto conn = Open(BaseConfig());
  if (!logs_.WaitFor({"session established", "package=qoamqp"}, 1, 8s)) {
    for (auto& l : logs_.All()) std::cerr << l;
    FAIL();
  }

  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/ulvo/onvtu/basic", SampleMessage("pubsub/ulvo/onvtu/basic")));
  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/ulvo/onvtu/basic", SampleMessage("pubsub/ulvo/onvtu/basic", 5)));
  auto msgs = broker_->WaitFor("message", 2);
  ASSERT_EQ(msgs.size(), 2u);

  const json& m = msgs[0];
  EXPECT_EQ(m["address"], "pubsub/ulvo/onvtu/basic");
  EXPECT_EQ(m["format"], 0);
  EXPECT_EQ(m["settled"], false);
  // Exactly header, properties and one amqp-value; defaults left off the wire.
  ASSERT_EQ(m["sections"].size(), 3u);
  EXPECT_EQ(m["sections"][0], json::parse(R"({"section":"header","fields":{"ttl":{"type":"uint","value":86400000}}})"));
  EXPECT_EQ(m["sections"][1], json::parse(R"({"section":"properties","fields":{
      "to":{"type":"string","value":"pubsub/ulvo/onvtu/basic"},
      "subject":{"type":"string","value":"vantrelcomposition.v1.0.0"},
      "content_type":{"type":"symbol","value":"application/json; proto=google.protobuf.Timestamp"},
      "creation_time":{"type":"timestamp","value":1700000001250}}})"));
  EXPECT_EQ(m["sections"][2], json::parse(R"({"section":"amqp_value",
      "value":{"type":"string","value":"\"2023-11-14T22:13:20.123Z\""}})"));

  EXPECT_EQ(testbroker::BrokerProcess::Field(msgs[1], "header", "priority"),
            json::parse(R"({"type":"ubyte","value":5})"));

  auto opened = broker_->Events("connection");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["container_id"], "keldor-vantrel");
  EXPECT_TRUE(logs_.WaitFor({"successfully sent message on queue", "address=pubsub/ulvo/onvtu/basic"}, 2));
}

TEST_F(AMQPTest, LinksAreReusedAndPubsubAddressesGetTheTopicCapability) {
  StartBroker();
  auto conn = Open(BaseConfig());
  struct Case {
    std::string address;
    bool topic;
  };
  const Case cases[] = {{"pubsub/a/b", true}, {"pubsubnoslash", true}, {"Pubsub/a", false}, {"pubsu", false},
                        {"queue/x", false}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      ASSERT_FALSE(conn->Send(util::Background(), c.address, SampleMessage(c.address))) << c.address;
    }
  }
  ASSERT_EQ(broker_->WaitFor("message", 15).size(), 15u);
  auto attaches = broker_->Events("attach");
  ASSERT_EQ(attaches.size(), std::size(cases));  // one link per address, reused afterwards
  EXPECT_EQ(Impl(conn).CachedSendersForTest(), std::size(cases));
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& a : attaches) {
      if (a["target"]["address"] != c.address) continue;
      found = true;
      EXPECT_EQ(a["role"], "sender");
      EXPECT_EQ(a["source"]["capabilities"], c.topic ? json::array({"topic"}) : json::array()) << c.address;
    }
    EXPECT_TRUE(found) << c.address;
  }
}

struct AuthCase {
  const char* name;
  std::string auth;
  std::string credential;
  std::string secret;
  bool inURL;            // user information written into the URL
  std::string wantSASL;  // what the broker saw; empty: no connection
  std::string wantUser;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AMQPAuthTest : public AMQPTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AMQPAuthTest, ChoosesTheMechanism) {
  const auto& c = GetParam();
  StartBroker();
  Config cfg = BaseConfig();
  cfg.Authentication = c.auth;
  cfg.Credential = c.credential;
  cfg.Secret = c.secret;
  if (c.inURL) cfg.Url = "amqp://vantrel:s3cret%3A%2F%40@127.0.0.1:" + std::to_string(broker_->Port());
  auto conn = Open(cfg);
  auto msg = SampleMessage("queue/auth");
  util::Error err = conn->Send(util::Background(), "queue/auth", msg);
  if (c.wantSASL.empty()) {
    EXPECT_TRUE(err == ErrNoConnection) << err.Text();
    auto lines = logs_.Matching({"msg=\"failed to connect to AMQP endpoint\"", "level=error"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("connection failed to"), std::string::npos) << lines[0];
    EXPECT_EQ(broker_->Count("connection"), 0u);
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  auto opened = broker_->Events("connection");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["sasl"], c.wantSASL);
  if (!c.wantUser.empty()) {
    EXPECT_EQ(opened[0]["user"], c.wantUser);
  }
  for (const auto& line : logs_.All()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, AMQPAuthTest,
    ::testing::Values(AuthCase{"Plain", "SASL", "vantrel", "s3cret:/@", false, "PLAIN", "vantrel"},
                      AuthCase{"WrongPassword", "SASL", "vantrel", "wrong", false, "", ""},
                      AuthCase{"AnonymousCredential", "SASL", "anonymous", "x", false, "ANONYMOUS", ""},
                      AuthCase{"EmptyCredential", "SASL", "", "", false, "ANONYMOUS", ""},
                      AuthCase{"CapitalAnonymousIsAUser", "SASL", "Anonymous", "x", false, "", ""},
                      AuthCase{"NoneWithoutUserInfo", "", "vantrel", "s3cret:/@", false, "none", ""},
                      AuthCase{"AnonymousKind", "ANONYMOUS", "", "", false, "none", ""},
                      AuthCase{"UserInfoInURL", "ANONYMOUS", "", "", true, "PLAIN", "vantrel"},
                      AuthCase{"AzureSB", "AZURESB", "vantrel", "s3cret:/@", false, "PLAIN", "vantrel"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AMQPTest, AzureSBEscapesTheSecretAndMasksIt) {
  StartBroker();
  Config cfg = BaseConfig();
  cfg.Authentication = "AZURESB";
  auto conn = Open(cfg);
  EXPECT_EQ(Impl(conn).EndpointForTest(),
            "amqp://vantrel:s3cret:%2F%40@127.0.0.1:" + std::to_string(broker_->Port()));
  ASSERT_TRUE(logs_.WaitFor({"session established"}));
  auto lines = logs_.Matching({"session established"});
  EXPECT_NE(lines[0].find("vantrel:xxxxx@127.0.0.1"), std::string::npos) << lines[0];

  Config bad = BaseConfig();
  bad.Authentication = "AZURESB";
  bad.Url = "amqp://user:pw@[::1";
  auto [none, err] = NewAMQPConnection(ctx_, wg_, bad, util::SystemClock());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Text(), "azuresb configuration failed");
  auto parse = logs_.Matching({"failed to parse AMQP url"});
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].find("pw"), std::string::npos) << parse[0];
}

TEST(MaskSASLSecret, MasksThePasswordOfAPlainInitialResponse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"FrameWithHostname",
       R"(0 -> @sasl-init(65) [mechanism=:PLAIN, initial-response=b"\x00vantrel\x00s3\x22cret, \x22x\x5c", hostname="h"])",
       R"(0 -> @sasl-init(65) [mechanism=:PLAIN, initial-response=b"\x00vantrel\x00xxxxx", hostname="h"])"},
      {"AuthorisationIdentity", R"([initial-response=b"admin\x00vantrel\x00pw"])",
       R"([initial-response=b"admin\x00vantrel\x00xxxxx"])"},
      {"NoZeroByte", R"([mechanism=:ANONYMOUS, initial-response=b"anonymous"])",
       R"([mechanism=:ANONYMOUS, initial-response=b"xxxxx"])"},
      {"OneZeroByte", R"([initial-response=b"\x00only"])", R"([initial-response=b"xxxxx"])"},
      {"CutOff", R"([initial-response=b"\x00u\x00pass)", R"([initial-response=b"\x00u\x00xxxxx)"},
      {"RawBytes", R"("\x00\x00\x00,\x02\x01\x00\x00\x00SA\xc0\x1f\x02\xa3\x05PLAIN\xa0\x15\x00vantrel\x00s3\x22cret")",
       R"("\x00\x00\x00,\x02\x01\x00\x00\x00SAxxxxx)"},
      {"OtherFrame", R"(0 -> @open(16) [container-id="keldor-vantrel", hostname="127.0.0.1"])",
       R"(0 -> @open(16) [container-id="keldor-vantrel", hostname="127.0.0.1"])"},
      {"Empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSASLSecret(c.in), c.want) << c.name;
}

TEST_F(AMQPTest, TheClientsTraceShowsNoPassword) {
  StartBroker();
  // What PN_TRACE_FRM and PN_TRACE_RAW switch on, for connections made from now on.
  pn_logger_set_mask(pn_default_logger(), PN_SUBSYSTEM_ALL, PN_LEVEL_FRAME | PN_LEVEL_RAW);
  auto conn = Open(BaseConfig());
  bool established = logs_.WaitFor({"session established"});
  pn_logger_reset_mask(pn_default_logger(), PN_SUBSYSTEM_ALL, PN_LEVEL_FRAME | PN_LEVEL_RAW);
  ASSERT_TRUE(established);
  EXPECT_EQ(broker_->Events("connection").at(0)["sasl"], "PLAIN");
  auto init = logs_.Matching({"sasl-init", "PLAIN", "vantrel", "xxxxx", "subsystem=AMQP"});
  EXPECT_EQ(init.size(), 1u);
  EXPECT_EQ(logs_.Matching({"SAxxxxx", "subsystem=IO"}).size(), 1u);
  for (const auto& line : logs_.All()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(AMQPTest, SettingsDefaultsAndOverrides) {
  StartBroker();
  auto conn = Open(BaseConfig());
  EXPECT_EQ(Impl(conn).SendTimeoutForTest(), 5s);
  EXPECT_EQ(Impl(conn).ReceiveTimeoutForTest(), 5s);
  EXPECT_EQ(Impl(conn).AcceptTimeoutForTest(), 5s);
  EXPECT_EQ(Impl(conn).MaxFailuresForTest(), 10);
  Config cfg = BaseConfig();
  cfg.MaxFailuresUntilReconnect = 3;
  cfg.AcceptMessageTimeout = 2s;
  cfg.SendTimeout = -1s;
  auto other = Open(cfg);
  EXPECT_EQ(Impl(other).MaxFailuresForTest(), 3);
  EXPECT_EQ(Impl(other).AcceptTimeoutForTest(), 2s);
  EXPECT_EQ(Impl(other).SendTimeoutForTest(), 5s);
}

TEST_F(AMQPTest, PeerThatNeverSettlesTimesTheSendOut) {
  auto conn = OpenToUnsettlingBroker(300ms);
  auto start = std::chrono::steady_clock::now();
  auto msg = SampleMessage("queue/slow");
  util::Error err = conn->Send(util::Background(), "queue/slow", msg);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The caller owns its message again once the call returns, also after a time-out.
  msg->subject("changed afterwards");
  auto arrived = broker_->WaitFor("message", 1);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(testbroker::BrokerProcess::Field(arrived[0], "properties", "subject")["value"], "vantrelcomposition.v1.0.0");
  EXPECT_EQ(err.Text(), "failed to send amqp message on address: context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrSend));
  EXPECT_TRUE(err.Is(util::ErrDeadlineExceeded));
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 1);
  EXPECT_EQ(logs_.Matching({"error sending message", "level=debug"}).size(), 1u);

  // The caller's own cancellation ends the wait too, and counts.
  auto [cctx, cancel] = util::WithCancel(util::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  err = conn->Send(cctx, "queue/slow", SampleMessage("queue/slow"));
  canceller.join();
  EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.Text();
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 2);
}

TEST_F(AMQPTest, RejectionCarriesThePeersCondition) {
  testbroker::Options opts;
  opts.reject = "amqp:precondition-failed:quota exceeded";
  StartBroker(opts);
  auto conn = Open(BaseConfig());
  util::Error err = conn->Send(util::Background(), "queue/r", SampleMessage("queue/r"));
  EXPECT_EQ(err.Text(), "failed to send amqp message on address: amqp:precondition-failed: quota exceeded");
  EXPECT_TRUE(err.Is(ErrSend));

  ASSERT_TRUE(broker_->Control({{"mode", "reject"}}));
  err = conn->Send(util::Background(), "queue/r", SampleMessage("queue/r"));
  EXPECT_EQ(err.Text(), "failed to send amqp message on address: the peer rejected the message without specifying an error");
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 2);

  ASSERT_TRUE(broker_->Control({{"mode", "normal"}}));
  EXPECT_FALSE(conn->Send(util::Background(), "queue/r", SampleMessage("queue/r")));
}

TEST_F(AMQPTest, ReceiveAndAccept) {
  testbroker::Options opts;
  opts.hold = true;
  StartBroker(opts);
  Config cfg = BaseConfig();
  cfg.ReceiveTimeout = 300ms;
  auto conn = Open(cfg);
  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/in", SampleMessage("pubsub/in")));

  EXPECT_TRUE(conn->AcceptMessage(util::Background(), "reader", SampleMessage("x")) == ErrReceiverNotFound);
  auto [msg, err] = conn->Receive(util::Background(), "reader", "pubsub/in");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(msg->subject(), "vantrelcomposition.v1.0.0");
  EXPECT_EQ(proton::get<std::string>(msg->body()), "\"2023-11-14T22:13:20.123Z\"");
  EXPECT_FALSE(conn->AcceptMessage(util::Background(), "reader", msg));
  // Settled once; a second accept has nothing to settle.
  EXPECT_TRUE(conn->AcceptMessage(util::Background(), "reader", msg).Is(ErrNotAccepted));

  auto recv = broker_->Events("attach");
  ASSERT_EQ(recv.size(), 2u);
  EXPECT_EQ(recv[1]["role"], "receiver");
  EXPECT_EQ(recv[1]["source"]["capabilities"], json::array({"topic"}));

  // Nothing more arrives: a time-out, counted.
  auto [none, terr] = conn->Receive(util::Background(), "reader", "ignored/after/first/use");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(terr.Text(), "failed to receive amqp message on address: context deadline exceeded");
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 1);
}

struct LinkEndCase {
  const char* name;
  json command;  // the broker's control command, without the address
};

void PrintTo(const LinkEndCase& c, std::ostream* os) { *os << c.name; }

class AMQPLinkEndTest : public AMQPTest, public ::testing::WithParamInterface<LinkEndCase> {};

TEST_P(AMQPLinkEndTest, ALinkThePeerEndsIsReplacedByANewOne) {
  testbroker::Options opts;
  opts.hold = true;
  StartBroker(opts);
  Config cfg = BaseConfig();
  cfg.SendTimeout = 3s;
  cfg.ReceiveTimeout = 3s;
  auto conn = Open(cfg);
  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/end", SampleMessage("pubsub/end")));
  auto [first, ferr] = conn->Receive(util::Background(), "reader", "pubsub/end");
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_EQ(broker_->Events("attach").size(), 2u);

  json cmd = GetParam().command;
  cmd["address"] = "pubsub/end";
  ASSERT_TRUE(broker_->Control(cmd));
  // The client has answered both ends, so it has seen them.
  ASSERT_EQ(broker_->WaitFor("detach", 2).size(), 2u);

  util::Error err = conn->Send(util::Background(), "pubsub/end", SampleMessage("pubsub/end"));
  EXPECT_FALSE(err) << err.Text();
  auto [second, rerr] = conn->Receive(util::Background(), "reader", "pubsub/end");
  EXPECT_FALSE(rerr) << rerr.Text();
  auto attaches = broker_->Events("attach");
  ASSERT_EQ(attaches.size(), 4u);  // a new sender and a new receiver
  EXPECT_NE(attaches[2]["name"], attaches[0]["name"]);
  EXPECT_EQ(Impl(conn).CachedSendersForTest(), 1u);
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 0);
  EXPECT_TRUE(Impl(conn).ConnectedForTest());
  EXPECT_EQ(broker_->Count("connection"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AMQPLinkEndTest,
    ::testing::Values(LinkEndCase{"Detach", {{"action", "detach"}}},
                      LinkEndCase{"Close", {{"action", "close"}}},
                      LinkEndCase{"CloseWithError",
                                  {{"action", "close"}, {"condition", "amqp:resource-deleted"}, {"description", "gone"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AMQPTest, ASendInFlightFailsAtOnceWhenThePeerEndsItsLink) {
  auto conn = OpenToUnsettlingBroker(20s);
  struct Case {
    std::string action;
    std::string text;
  };
  std::size_t sent = 0;
  for (const Case& c : {Case{"detach", "amqp link detached"}, Case{"close", "amqp link closed"}}) {
    SendInFlight send(conn, "queue/inflight");
    ++sent;
    ASSERT_EQ(broker_->WaitFor("message", sent).size(), sent);
    ASSERT_TRUE(broker_->Control({{"action", c.action}, {"address", "queue/inflight"}}));
    send.Join();
    EXPECT_TRUE(send.err.Is(ErrSend)) << c.action;
    EXPECT_EQ(send.err.Text(), "failed to send amqp message on address: " + c.text);
    EXPECT_LT(send.took, 10s) << c.action;  // not the send time-out
  }
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 2);
  ASSERT_TRUE(broker_->Control({{"mode", "normal"}}));
  EXPECT_FALSE(conn->Send(util::Background(), "queue/inflight", SampleMessage("queue/inflight")));
  EXPECT_EQ(broker_->Events("attach").size(), 3u);
}

TEST_F(AMQPTest, ASendInFlightFailsAtOnceWhenTheConnectionIsLost) {
  auto conn = OpenToUnsettlingBroker(20s);
  SendInFlight send(conn, "queue/lost");
  ASSERT_EQ(broker_->WaitFor("message", 1).size(), 1u);
  broker_->Kill();
  send.Join();
  EXPECT_TRUE(send.err.Is(ErrSend)) << send.err.Text();
  EXPECT_LT(send.took, 10s);  // not the send time-out
  EXPECT_FALSE(Impl(conn).ConnectedForTest());
}

TEST_F(AMQPTest, FailuresOnALiveConnectionForceRenewal) {
  testbroker::Options opts;
  opts.reject = "amqp:internal-error:full";
  StartBroker(opts);
  Config cfg = BaseConfig();
  cfg.MaxFailuresUntilReconnect = 3;
  // The renewal waits for the clock, so it cannot complete before the send after the limit
  // has been tried.
  auto conn = Open(cfg, clock_);
  for (int i = 1; i <= 3; ++i) {
    util::Error err = conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x"));
    EXPECT_TRUE(err.Is(ErrSend)) << i << ": " << err.Text();
  }
  ASSERT_EQ(logs_.Matching({"failed to send amqp message 3 times: session and client closed", "level=error"}).size(),
            1u);
  // The count line comes before the third failing call's own debug line.
  auto all = logs_.All();
  std::vector<std::size_t> debugLines;
  std::size_t countLine = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("error sending message") != std::string::npos) debugLines.push_back(i);
    if (all[i].find("3 times: session and client closed") != std::string::npos) countLine = i;
  }
  ASSERT_EQ(debugLines.size(), 3u);
  EXPECT_GT(countLine, debugLines[1]);
  EXPECT_LT(countLine, debugLines[2]);
  EXPECT_TRUE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")) == ErrNoConnection);

  PassWait(500ms);
  ASSERT_TRUE(logs_.WaitFor({"session re-established", "level=info"}));
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 0);
  ASSERT_TRUE(broker_->Control({{"mode", "normal"}}));
  EXPECT_FALSE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")));
  // Renewed, not merely retried: a second connection carries the last message.
  EXPECT_EQ(broker_->Count("connection"), 2u);
}

TEST_F(AMQPTest, LostConnectionIsRenewedWithBackOffUntilTheBrokerIsBack) {
  StartBroker();
  auto conn = Open(BaseConfig(), clock_);
  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")));
  ASSERT_EQ(broker_->WaitFor("message", 1).size(), 1u);

  // Killed, so nothing is closed in order: the client only sees its transport fail.
  broker_->Kill();
  ASSERT_TRUE(WaitDisconnected(conn));
  // Nothing goes to the dead connection, so nothing counts towards the limit.
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")) == ErrNoConnection);
  }
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 0);

  // The renewal attempts back off: 1000, 2000, then 5000 ms, after the task's usual 500 ms.
  // Each wait is exactly as long: a millisecond short of it, it is still to run out.
  struct Step {
    std::chrono::milliseconds wait;
    std::string next;  // the wait the failed attempt announces
  };
  const Step steps[] = {{500ms, "1000ms"}, {1000ms, "2000ms"}, {2000ms, "5000ms"}, {5000ms, "5000ms"}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    PassWait(steps[i].wait - 1ms);
    EXPECT_TRUE(clock_->BlockUntilWaiting(1, 0s)) << "the wait was shorter";
    clock_->Advance(1ms);
    ASSERT_TRUE(logs_.WaitFor({"failed to connect to AMQP endpoint retrying in", "level=error"}, i + 1));
    auto failed = logs_.Matching({"failed to connect to AMQP endpoint retrying in"});
    ASSERT_EQ(failed.size(), i + 1);
    EXPECT_NE(failed.back().find("retrying in " + steps[i].next), std::string::npos) << failed.back();
  }
  EXPECT_EQ(logs_.Matching({"reconnecting to amqp server", "level=debug"}).size(), std::size(steps));
  const auto dials = logs_.Matching({"failed dialing AMQP server"});
  EXPECT_FALSE(dials.empty());
  // Refused, not timed out: the broker's port stays bound while it is down, and nobody listens.
  for (const auto& d : dials) EXPECT_NE(d.find("Connection refused"), std::string::npos) << d;
  auto retry = logs_.Matching({"retrying in 1000ms"});
  EXPECT_NE(retry[0].find("connection failed to amqp://127.0.0.1:"), std::string::npos) << retry[0];
  EXPECT_TRUE(logs_.Matching({"session and client closed"}).empty());

  ASSERT_EQ(broker_->Start(), "");  // the same port
  PassWait(5000ms);
  ASSERT_TRUE(logs_.WaitFor({"session re-established", "level=info"}));
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 0);
  ASSERT_FALSE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")));
  auto msgs = broker_->WaitFor("message", 2, [](const json& m) { return m["address"] == "pubsub/x"; });
  EXPECT_EQ(msgs.size(), 2u);  // one before the kill, one after the return
}

TEST_F(AMQPTest, AConnectionLostWhileConnectingStaysDisconnectedAndIsRenewedAgain) {
  StartBroker();
  auto conn = Open(BaseConfig(), clock_);
  ASSERT_TRUE(Impl(conn).ConnectedForTest());
  ConnectGate gate(Impl(conn), true);
  // The renewal's connection is closed by the broker right after its session opened, and its
  // connect waits until the client has reported that loss.
  ASSERT_TRUE(broker_->Control({{"close_after_session", 1}}));
  ASSERT_TRUE(broker_->Control({{"action", "drop"}}));
  ASSERT_TRUE(WaitDisconnected(conn));
  PassWait(500ms);
  auto held = gate.WaitHeld(30s);
  ASSERT_TRUE(held.has_value()) << "no connect saw its connection lost";
  ASSERT_TRUE(logs_.WaitForEither({"failed to connect to AMQP endpoint retrying in"}, {"session re-established"}));

  // The next attempt waits for the clock, so nothing below can race with it.
  EXPECT_TRUE(logs_.Matching({"session re-established"}).empty()) << "a lost connection was marked connected";
  EXPECT_FALSE(Impl(conn).ConnectedForTest());
  // The sender learns it at once, not from a send that fails on the dead connection.
  util::Error err = conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x"));
  EXPECT_TRUE(err == ErrNoConnection) << err.Text();
  EXPECT_EQ(logs_.Matching({"connection to AMQP server lost while connecting", "level=error"}).size(), 1u);
  auto failed = logs_.Matching({"failed to connect to AMQP endpoint retrying in 1000ms", "level=error"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("lost while connecting"), std::string::npos) << failed[0];

  // Renewed again: the following attempt, on a broker that no longer closes, connects.
  PassWait(1000ms);
  ASSERT_TRUE(gate.WaitLaterConnect(20s));
  gate.Release();
  ASSERT_TRUE(logs_.WaitFor({"session re-established", "level=info"}));
  EXPECT_TRUE(Impl(conn).ConnectedForTest());
  EXPECT_EQ(Impl(conn).CurrentFailuresForTest(), 0);
  EXPECT_FALSE(conn->Send(util::Background(), "pubsub/x", SampleMessage("pubsub/x")));
  // The first connection, the one lost while connecting, and at least the renewed one: a
  // loaded machine may make an attempt miss its limits.
  EXPECT_GE(broker_->Count("connection"), 3u);
}

TEST_F(AMQPTest, BrokerDownAtStartIsNoErrorAndTheTaskConnectsLater) {
  StartBroker();
  Config cfg = BaseConfig();
  broker_->Stop();
  auto conn = Open(cfg, clock_);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(logs_.Matching({"msg=\"failed to connect to AMQP endpoint\"", "level=error"}).size(), 1u);
  EXPECT_TRUE(conn->Send(util::Background(), "q", SampleMessage("q")) == ErrNoConnection);
  EXPECT_EQ(logs_.Matching({"exiting send amqp call early", "level=debug"}).size(), 1u);

  ASSERT_EQ(broker_->Start(), "");
  PassWait(500ms);
  ASSERT_TRUE(logs_.WaitFor({"session re-established"}));
  // The first attempt after the broker's return made it.
  EXPECT_EQ(logs_.Matching({"reconnecting to amqp server"}).size(), 1u);
  EXPECT_TRUE(logs_.Matching({"retrying in"}).empty());
  EXPECT_FALSE(conn->Send(util::Background(), "q", SampleMessage("q")));
}

TEST_F(AMQPTest, CloseAndCancellationEndTheTask) {
  StartBroker();
  auto conn = Open(BaseConfig(), clock_);
  ASSERT_FALSE(conn->Send(util::Background(), "q", SampleMessage("q")));
  conn->Close();
  EXPECT_TRUE(conn->Send(util::Background(), "q", SampleMessage("q")) == ErrDestroyed);
  EXPECT_TRUE(conn->Receive(util::Background(), "r", "q").second == ErrDestroyed);
  EXPECT_TRUE(conn->AcceptMessage(util::Background(), "r", SampleMessage("q")) == ErrDestroyed);
  // The task sees it at its next wake-up.
  PassWait(500ms);
  ASSERT_TRUE(logs_.WaitFor({"closing amqp reconnection loop - instance destroyed"}, 1, 10s));
  conn->Close();  // nothing left to close

  // A second connection whose context ends: the task ends at once, its wait not run out.
  auto [cctx, cancel] = util::WithCancel(ctx_);
  util::WaitGroup wg;
  auto [other, err] = NewAMQPConnection(cctx, wg, BaseConfig(), clock_);
  ASSERT_FALSE(err);
  cancel();
  wg.Wait();
  EXPECT_EQ(logs_.Matching({"msg=\"closing amqp reconnection loop\""}).size(), 1u);
  other->Close();
}

}  // namespace
}  // namespace qoamqp

namespace qoamqp {
namespace {

TEST_F(AMQPTest, CloseIsBoundedWhenThePeerStopsAnswering) {
  StartBroker();
  auto conn = Open(BaseConfig());
  ASSERT_FALSE(conn->Send(util::Background(), "q", SampleMessage("q")));
  // Frozen inside the broker, not by SIGSTOP: a SIGCONT from outside the test (job control
  // sends one to a whole process group) would let the broker answer and end the close early.
  ASSERT_TRUE(broker_->Control({{"freeze", true}}));
  auto start = std::chrono::steady_clock::now();
  conn->Close();
  auto took = std::chrono::steady_clock::now() - start;

  // The premise: the broker stayed frozen and read nothing the client sent while closing.
  auto events = broker_->Events();
  auto lastControl =
      std::find_if(events.rbegin(), events.rend(), [](const json& e) { return e["event"] == "control"; });
  ASSERT_NE(lastControl, events.rend());
  ASSERT_EQ((*lastControl)["frozen"], true);
  for (const auto& e : events) ASSERT_TRUE(e["event"] != "detach" && e["event"] != "close") << e.dump();

  // The link, the session and the connection, each given up after its own limit.
  EXPECT_EQ(logs_.Matching({"failed to close sender", "address=q", "context deadline exceeded", "level=error"}).size(),
            1u);
  EXPECT_EQ(logs_.Matching({"failed to close session", "context deadline exceeded", "level=error"}).size(), 1u);
  EXPECT_EQ(logs_.Matching({"failed to close connection", "context deadline exceeded", "level=error"}).size(), 1u);
  EXPECT_LT(took, 25s);
  EXPECT_TRUE(conn->Send(util::Background(), "q", SampleMessage("q")) == ErrDestroyed);

  // Thawed, the broker reads what the client had sent: the closes did go out on the wire.
  ASSERT_TRUE(broker_->Control({{"freeze", false}}));
  EXPECT_EQ(broker_->WaitFor("detach", 1).size(), 1u);
  EXPECT_EQ(broker_->WaitFor("close", 1).size(), 1u);
}

}  // namespace
}  // namespace qoamqp
