/*
 * Drives the AMQP sender against a recording connection and a fake clock, so neither a broker nor
 * real time is involved. The demo types supply the two functions that decide, per address, whether
 * a value is sent and what it becomes, and the tests then look at what reached the connection. The
 * fixture also gathers log lines and starts the counters afresh, because some results show only
 * there: a dropped send, for one, returns no error.
 */
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/morvane/morvane.h"
#include "modules/qoamqp/qoamqp.h"
#include "modules/qoamqp/recording_connection.h"
#include "pkg/sender/sender.h"
#include "vantrel/train/onvtu/vantrelcompositionbasic.pb.h"

namespace demo {

// A published type: goes to every address it lists, fails to convert for "bad".
struct Data {
  std::vector<std::string> accept;
  int converted = 0;
};

bool ShouldSendTo(const Data& d, const std::string& address) {
  for (const auto& a : d.accept) {
    if (a == address) return true;
  }
  return false;
}

// Counts the call before it can fail, so converted staying 0 proves that no conversion was tried.
// The address "bad" gives a null payload with an error; any other gives the fixed time of 42
// seconds, which the message body shows as 1970-01-01T00:00:42Z.
std::pair<sender::Payload, util::Error> ToProto(Data& d, const std::string& address) {
  d.converted++;
  if (address == "bad") return {nullptr, util::Error::New("cannot convert")};
  auto ts = std::make_unique<google::protobuf::Timestamp>();
  ts->set_seconds(42);
  return {sender::Payload(std::move(ts)), util::Error()};
}

using Basic = kel::vantrelcomposition::train::onvtu::VantrelCompositionBasic;

// A published text: its payload holds the text whole.
struct Text {
  std::string value;
};

bool ShouldSendTo(const Text&, const std::string&) { return true; }

std::pair<sender::Payload, util::Error> ToProto(Text& t, const std::string&) {
  auto v = std::make_unique<Basic>();
  v->set_source(t.value);
  return {sender::Payload(std::move(v)), util::Error()};
}

}  // namespace demo

namespace sender {
namespace {

using qoamqp::RecordingConnection;

uint64_t Count(const std::string& subtitle) {
  auto rate = morvane::Get()->Rate("AMQPTest_Sender", subtitle);
  return rate ? rate->GetValue() : 0;
}

class SenderTest : public ::testing::Test {
 protected:
  // The output hook captures this, so TearDown has to remove it before lines goes away. Dropping
  // the old counters lets a test expect exact counts from zero, whatever ran before it.
  void SetUp() override {
    logging::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
    morvane::Get()->Destroy();
    conn = std::make_shared<RecordingConnection>();
  }
  void TearDown() override { logging::SetOutputForTest(nullptr); }

  HandlerOptions handler;
  std::shared_ptr<RecordingConnection> conn;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(util::Time{1706267814, 123000000, 0});
  std::vector<std::string> lines;
};

// The fourth case breaks two rules at once, an empty second topic and an empty subject, and
// expects the topic's message: that pins the order of those two checks.
TEST_F(SenderTest, ValidateRulesInOrder) {
  struct Case {
    AMQPOptions o;
    std::string want;
  } cases[] = {
      {AMQPOptions{nullptr, conn, {"a"}, "s", {}}, "handler options cannot be nil"},
      {AMQPOptions{&handler, nullptr, {"a"}, "s", {}}, "connection cannot be nil"},
      {AMQPOptions{&handler, conn, {}, "s", {}}, "topics cannot be empty"},
      {AMQPOptions{&handler, conn, {"a", ""}, "", {}}, "topic cannot be empty"},
      {AMQPOptions{&handler, conn, {"a"}, "", {}}, "subject cannot be empty"},
      {AMQPOptions{&handler, conn, {"a"}, "s", {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.Validate().Text(), c.want);
  // The aliasing constructor stores a pointer apart from its owner; this one stores null. It
  // compares equal to nullptr, so it must be refused just as a missing connection is.
  std::shared_ptr<qoamqp::Connection> wraps_null(std::shared_ptr<int>(), static_cast<qoamqp::Connection*>(nullptr));
  EXPECT_EQ((AMQPOptions{&handler, wraps_null, {"a"}, "s", {}}).Validate().Text(), "connection cannot be nil");
}

TEST_F(SenderTest, SendsEveryDestinationWithMessageProperties) {
  AMQPOptions o{&handler, conn, {"pubsub/a", "pubsub/b"}, "subj", std::chrono::hours(24)};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  ASSERT_NE(s, nullptr);
  demo::Data d{{"pubsub/a", "pubsub/b"}};
  util::Time stamp{1706267814, 123000000, 0};
  EXPECT_TRUE(s->Send(d, stamp).Empty());
  ASSERT_EQ(conn->sent.size(), 2u);
  const auto& msg = *conn->sent[0].second;
  EXPECT_EQ(msg.to(), "pubsub/a");
  EXPECT_EQ(msg.subject(), "subj");
  EXPECT_EQ(msg.priority(), 4);
  EXPECT_EQ(msg.ttl().milliseconds(), 24LL * 3600 * 1000);
  EXPECT_EQ(msg.creation_time().milliseconds(), 1706267814123LL);
  EXPECT_EQ(msg.content_type(), "application/json; proto=google.protobuf.Timestamp");
  EXPECT_EQ(proton::get<std::string>(msg.body()), "\"1970-01-01T00:00:42Z\"");
  // One Send of one handler counts once, although it delivered two messages.
  EXPECT_EQ(Count("send_ok"), 1u);
}

TEST_F(SenderTest, DefaultTTLIsTwoMinutes) {
  // Without a TTL of its own the handler falls back to 2 × 60 × 1000 = 120000 ms.
  AMQPOptions o{&handler, conn, {"a"}, "subj", std::nullopt};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  demo::Data d{{"a"}};
  ASSERT_TRUE(s->SendNow(d).Empty());
  ASSERT_EQ(conn->sent.size(), 1u);
  EXPECT_EQ(conn->sent[0].second->ttl().milliseconds(), 120000);
}

TEST_F(SenderTest, SendNowStampsTheSendersClock) {
  AMQPOptions o{&handler, conn, {"a"}, "subj", {}};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  demo::Data d{{"a"}};
  ASSERT_TRUE(s->SendNow(d).Empty());
  clock->Advance(std::chrono::milliseconds(2500));
  ASSERT_TRUE(s->SendNow(d).Empty());
  ASSERT_EQ(conn->sent.size(), 2u);
  EXPECT_EQ(conn->sent[0].second->creation_time().milliseconds(), 1706267814123LL);
  // The clock moved on by 2500 ms: 1706267814123 + 2500 = 1706267816623.
  EXPECT_EQ(conn->sent[1].second->creation_time().milliseconds(), 1706267816623LL);
}

TEST_F(SenderTest, ConvertAndSendFailuresJoinInDestinationOrder) {
  // The shipped settings would open the breaker at the first failure; the wide bound leaves this
  // test to the errors alone.
  handler.CircuitBreaker.ClosedMaxErrors = 100;
  conn->failing = {"good"};
  AMQPOptions o{&handler, conn, {"bad", "good"}, "subj", {}};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  demo::Data d{{"bad", "good"}};
  util::Error err = s->Send(d, util::Time{});
  EXPECT_TRUE(err.Is(ErrConvert));
  EXPECT_TRUE(err.Is(ErrSend));
  EXPECT_TRUE(err.Is(conn->failure));
  EXPECT_EQ(err.Text(),
            "error while converting\ncannot convert\nerror while sending\nno connection established with AMQP server");
  // Two destinations failed, yet the Send counts once as send_nok, and the failed conversion does
  // not raise convert_nok.
  EXPECT_EQ(Count("send_nok"), 1u);
  EXPECT_EQ(Count("convert_nok"), 0u);
}

TEST_F(SenderTest, FilteredOutEverywhereCountsOk) {
  AMQPOptions o{&handler, conn, {"a"}, "subj", {}};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  demo::Data d{{}};
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());
  EXPECT_TRUE(conn->sent.empty());
  EXPECT_EQ(d.converted, 0);
  EXPECT_EQ(Count("send_ok"), 1u);
}

TEST_F(SenderTest, OpenBreakerDropsSilently) {
  // Shipped settings: the first failure opens the breaker for 60 seconds.
  conn->failing = {"a", "b"};
  // Each handler has a breaker of its own, so both fail and open separately: two joined errors,
  // two send_nok and two opening lines come from one Send.
  AMQPOptions first{&handler, conn, {"a"}, "s1", {}};
  AMQPOptions second{&handler, conn, {"b"}, "s2", {}};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&first, &second}, clock);
  demo::Data d{{"a", "b"}};
  util::Error err = s->Send(d, util::Time{});
  EXPECT_EQ(err.Text(),
            "error while sending\nno connection established with AMQP server\n"
            "error while sending\nno connection established with AMQP server");
  EXPECT_EQ(Count("send_nok"), 2u);
  conn->sent.clear();
  // Both addresses would still fail, so an empty error here means that the connection was not
  // tried at all.
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());
  EXPECT_TRUE(conn->sent.empty());
  EXPECT_EQ(Count("send_nok"), 2u);
  int opened = 0;
  for (const auto& l : lines) opened += l.find("Circuit breaker has opened, backing off communication") != std::string::npos;
  EXPECT_EQ(opened, 2);
}

TEST_F(SenderTest, OpenBreakerTriesAgainOnceItsOpenPeriodHasPassedOnTheSendersClock) {
  conn->failing = {"a"};
  AMQPOptions o{&handler, conn, {"a"}, "s", {}};
  auto s = NewAMQPStateSender<demo::Data>("Test", logging::ProcessLogger(), {&o}, clock);
  demo::Data d{{"a"}};
  // The stamp passed to Send is the zero time throughout; the breaker goes by the fake clock
  // instead.
  EXPECT_TRUE(s->Send(d, util::Time{}).Is(ErrSend));
  conn->failing.clear();

  // The shipped open period is 60 seconds; it has not passed at exactly 60.
  clock->Advance(std::chrono::seconds(60));
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());
  // The recording connection keeps failed attempts too: this one entry is the first Send, and the
  // dropped second added none.
  EXPECT_EQ(conn->sent.size(), 1u);

  // The period must be exceeded, not just reached, so a single nanosecond more lets the trial
  // through.
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());  // the trial, which closes the breaker
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());
  // One failed attempt, the trial and the Send after it make 3; the dropped one is missing here
  // and from send_ok, which stands at 2.
  EXPECT_EQ(conn->sent.size(), 3u);
  EXPECT_EQ(Count("send_ok"), 2u);
}

TEST_F(SenderTest, MissingConnectionLeavesEmptyEntriesAndNoSender) {
  AMQPOptions o{&handler, nullptr, {"a"}, "s", {}};
  // A handler that can't be built costs a warning and keeps an empty entry, so Size is 2 and Send
  // passes over both without an error. With no handlers at all there is no sender, just null and a
  // single log line.
  auto s = NewAMQPStateSender<demo::Data>("VantrelComposition", logging::ProcessLogger(), {&o, &o}, clock);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Size(), 2u);
  demo::Data d{{"a"}};
  EXPECT_TRUE(s->Send(d, util::Time{}).Empty());
  int warns = 0;
  for (const auto& l : lines) {
    warns += l.find("Cannot initialize AMQP handler VantrelComposition") != std::string::npos &&
             l.find("connection cannot be nil") != std::string::npos;
  }
  EXPECT_EQ(warns, 2);

  lines.clear();
  EXPECT_EQ((NewAMQPStateSender<demo::Data>("VantrelComposition", logging::ProcessLogger(), {}, clock)), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Cannot initialize AMQP sender VantrelComposition"), std::string::npos);
  EXPECT_NE(lines[0].find("handlers cannot be empty"), std::string::npos);
}

TEST_F(SenderTest, HandlerChecksItsInputs) {
  auto lo = std::make_shared<LoggingOptions>(LoggingOptions{std::nullopt, ""});
  SendFunction<demo::Data> fn = [](const util::ContextPtr&, demo::Data&, util::Time) { return util::Error(); };
  EXPECT_EQ(NewHandler<demo::Data>(&handler, lo, fn, clock).second.Text(), "name cannot be empty");
  lo = std::make_shared<LoggingOptions>(LoggingOptions{std::nullopt, "n"});
  EXPECT_EQ(NewHandler<demo::Data>(&handler, lo, nullptr, clock).second.Text(), "send function cannot be nil");
  // Other arguments are null too; the missing options are what gets reported.
  EXPECT_EQ(NewAMQPHandler<demo::Data>(nullptr, lo, nullptr, nullptr, clock).second.Text(),
            "AMQP options cannot be nil");
  auto [h, err] = NewHandler<demo::Data>(&handler, lo, fn, clock);
  ASSERT_TRUE(err.Empty());
  EXPECT_EQ(h->logger().GetFields().at("sender").Text(), "n");
}

TEST_F(SenderTest, TraceLineShowsAPayloadUpToTheBound) {
  struct Case {
    const char* name;
    std::string value;
    // What counts is the size written in JSON: 100 KiB of '<' at six bytes each come to 614400
    // bytes.
    bool cut;
  } cases[] = {
      {"Short", "2401", false},
      {"JustWithinTheBound", std::string(logging::kPayloadBytes - 20, 'x'), false},
      {"Long", std::string(900 * 1024, 'x'), true},
      // Six bytes each as written in JSON.
      {"LongOfLessThan", std::string(100 * 1024, '<'), true},
      {"LongOfQuotationMarks", std::string(100 * 1024, '"'), true},
  };
  // JSON lines at trace level, into this fixture's lines; the initial form again afterwards.
  struct JSONLines {
    JSONLines() { logging::InitWithConfig({"vantrel", "kel", logging::Level::Trace, true}); }
    // Runs even when an ASSERT leaves the test early, so trace logging does not leak into later
    // tests.
    ~JSONLines() { logging::ResetForTest(); }
  } json_lines;
  AMQPOptions o{&handler, conn, {"a"}, "subj", {}};
  auto s = NewAMQPStateSender<demo::Text>("Test", logging::ProcessLogger(), {&o}, clock);
  ASSERT_NE(s, nullptr);
  for (auto& c : cases) {
    lines.clear();
    conn->sent.clear();
    demo::Text t{c.value};
    ASSERT_TRUE(s->Send(t, util::Time{}).Empty()) << c.name;

    demo::Basic whole;
    whole.set_source(c.value);
    // The text the line should start from: the value wrapped as source: "...", some ten bytes
    // longer than the value itself, which is why the case just within the bound leaves 20 spare.
    const std::string full = whole.ShortDebugString();
    std::vector<nlohmann::json> shown;
    for (const auto& l : lines) {
      EXPECT_LT(l.size(), 32000u) << c.name;
      auto j = nlohmann::json::parse(l);
      if (j["message"] == "Publishing data to AMQP") shown.push_back(j);
    }
    ASSERT_EQ(shown.size(), 1u) << c.name;
    const std::string payload = shown[0]["payload"];
    if (!c.cut) {
      EXPECT_EQ(payload, full) << c.name;
    } else {
      const std::string mark = "…(cut from " + std::to_string(full.size()) + " bytes)";
      // Guards the unsigned subtraction below, which would wrap if the payload were shorter than
      // the mark.
      ASSERT_GT(payload.size(), mark.size()) << c.name;
      const std::string kept = payload.substr(0, payload.size() - mark.size());
      EXPECT_EQ(payload.substr(kept.size()), mark) << c.name;
      EXPECT_EQ(full.substr(0, kept.size()), kept) << c.name;
      EXPECT_LE(logging::WrittenBytes(kept), logging::kPayloadBytes) << c.name;
      // The cut may leave at most 7 bytes unused: a character that takes six when written, such as
      // '<', is kept whole or not at all, but the room must otherwise be filled.
      EXPECT_GT(logging::WrittenBytes(kept), logging::kPayloadBytes - 8) << c.name;
    }
    // Only the line is cut: the message carries the text whole.
    ASSERT_EQ(conn->sent.size(), 1u) << c.name;
    const auto body = nlohmann::json::parse(proton::get<std::string>(conn->sent[0].second->body()));
    // Compared as a bool, so a mismatch does not print up to 900 KiB of text.
    EXPECT_TRUE(body["source"] == c.value) << c.name;
  }
}

}  // namespace
}  // namespace sender
