#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <proton/binary.hpp>
#include <proton/timestamp.hpp>

#include "modules/qoamqp/amqp_connection.h"
#include "modules/qoamqp/message_builder.h"
#include "modules/qoamqp/qoamqp.h"
#include "pkg/util/time.h"

namespace qoamqp {
namespace {

struct ValidateCase {
  const char* name;
  std::string url;
  std::string auth;
  std::string want;  // empty: valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, FirstBrokenRule) {
  const auto& c = GetParam();
  Config cfg;
  cfg.Url = c.url;
  cfg.Authentication = c.auth;
  cfg.Credential = "ignored";
  util::Error err = cfg.Validate();
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTest,
    ::testing::Values(ValidateCase{"EmptyUrlWins", "", "bogus", "missing url parameter"},
                      ValidateCase{"Unparsable", "amqp://[::1", "SASL", "invalid url"},
                      ValidateCase{"UpperScheme", "AMQPS://broker:5671", "SASL", ""},
                      ValidateCase{"Plain", "amqp://u:p@broker", "", ""},
                      ValidateCase{"OtherScheme", "FTP://broker", "SASL", "unsupported url scheme ftp"},
                      ValidateCase{"HostAsScheme", "localhost:5672", "SASL", "unsupported url scheme localhost"},
                      ValidateCase{"LowerSasl", "amqp://broker", "sasl", "unsupported authentication method sasl"},
                      ValidateCase{"AzureSB", "amqps://ns.example", "AZURESB", ""},
                      ValidateCase{"Anonymous", "amqp://broker", "ANONYMOUS", ""}),
    [](const auto& info) { return info.param.name; });

TEST(AuthenticationTypeTest, OnlyTheFourValuesAreValid) {
  for (const char* v : {"", "SASL", "AZURESB", "ANONYMOUS"}) EXPECT_TRUE(AuthenticationType(v).Valid()) << v;
  for (const char* v : {"sasl", "Anonymous", "PLAIN", " SASL"}) EXPECT_FALSE(AuthenticationType(v).Valid()) << v;
}

struct DialCase {
  std::string endpoint;
  std::string wantURL;  // empty: the endpoint cannot be dialled
};

TEST(BuildConnectionOptionsTest, DialURLHasLowerSchemeExplicitPortAndNoCredentials) {
  const DialCase cases[] = {
      {"AMQP://Broker.example", "amqp://Broker.example:5672"},
      {"amqps://broker", "amqps://broker:5671"},
      {"amqp://user:s%40cret@127.0.0.1:6000/path", "amqp://127.0.0.1:6000"},
      {"amqp://[::1]:5673", "amqp://[::1]:5673"},
      {"ftp://broker", ""},
      {"amqp://[::1", ""},
  };
  Config cfg;
  for (const auto& c : cases) {
    auto o = BuildConnectionOptions(c.endpoint, cfg);
    EXPECT_EQ(o.dialURL, c.wantURL) << c.endpoint;
    EXPECT_EQ(o.dialURLError.Empty(), !c.wantURL.empty()) << c.endpoint;
    EXPECT_EQ(o.dialURLError.Text().find("cret"), std::string::npos);
  }
}

// ---- message builder ----

google::protobuf::Timestamp SampleTimestamp() {
  google::protobuf::Timestamp ts;
  ts.set_seconds(1700000000);
  ts.set_nanos(123000000);
  return ts;
}

TEST(MessageBuilderTest, BuildChecksInOrder) {
  auto clock = std::make_shared<util::FakeClock>(util::Time{1700000000, 500000000, 0});
  {
    auto b = NewMessageBuilder(clock);
    auto [msg, err] = b.Build();
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(err.Text(), "no message properties set");
  }
  {
    // A header alone is no properties section.
    auto b = NewMessageBuilder(clock);
    b.WithTTL(std::chrono::hours(24)).WithPriority(5);
    EXPECT_EQ(b.Build().second.Text(), "no message properties set");
  }
  {
    // The payload alone creates the properties (its content type) but no subject.
    auto b = NewMessageBuilder(clock);
    b.WithPayload(SampleTimestamp());
    EXPECT_EQ(b.Build().second.Text(), "missing required property Subject");
  }
  {
    auto b = NewMessageBuilder(clock);
    b.WithTo("pubsub/a").WithPayload(SampleTimestamp());
    EXPECT_EQ(b.Build().second.Text(), "missing required property Subject");
  }
  {
    // Everything but the payload: refused, and the creation time is filled in, so a
    // completed builder builds with that time.
    auto b = NewMessageBuilder(clock);
    b.WithTo("pubsub/a").WithSubject("s");
    EXPECT_EQ(b.Build().second.Text(), "missing payload");
    clock->Advance(std::chrono::seconds(10));
    b.WithPayload(SampleTimestamp());
    auto [msg, err] = b.Build();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(msg->creation_time().milliseconds(), 1700000000500);
  }
}

TEST(MessageBuilderTest, ProtobufPayloadIsJSONTextWithItsTypeName) {
  auto clock = std::make_shared<util::FakeClock>(util::Time{1700000000, 0, 0});
  auto b = NewMessageBuilder(clock);
  std::string to = "pubsub/ulvo/x";
  b.WithTo(to).WithSubject("vantrelcomposition.v1.0.0").WithPriority(NormalMessagePriority);
  b.WithCreationTimestamp(util::Time{1600000000, 987654321, 0}).WithTTL(std::chrono::hours(24));
  b.WithPayload(SampleTimestamp());
  to = "changed later";
  auto [msg, err] = b.Build();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(msg->to(), "pubsub/ulvo/x");
  EXPECT_EQ(msg->subject(), "vantrelcomposition.v1.0.0");
  EXPECT_EQ(msg->content_type(), "application/json; proto=google.protobuf.Timestamp");
  EXPECT_EQ(msg->creation_time().milliseconds(), 1600000000987);
  EXPECT_EQ(msg->ttl().milliseconds(), 24 * 3600 * 1000);
  EXPECT_EQ(msg->priority(), 4);
  ASSERT_EQ(msg->body().type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(msg->body()), "\"2023-11-14T22:13:20.123Z\"");
  // A spent builder holds no message.
  EXPECT_EQ(b.Build().second.Text(), "no message properties set");
}

TEST(MessageBuilderTest, FailedEncodingLeavesNoPayload) {
  google::protobuf::Timestamp bad;
  bad.set_seconds(999999999999999);  // beyond year 9999
  auto b = NewMessageBuilder();
  b.WithTo("a").WithSubject("s").WithPayload(bad);
  EXPECT_EQ(b.Build().second.Text(), "missing payload");
}

TEST(MessageBuilderTest, TTLBeyondTheHeaderFieldIsRefused) {
  auto b = NewMessageBuilder();
  b.WithTo("a").WithSubject("s").WithPayload(SampleTimestamp()).WithTTL(std::chrono::milliseconds(1LL << 32));
  EXPECT_EQ(b.Build().second.Text(), "ttl out of range");
  b.WithTTL(std::chrono::milliseconds((1LL << 32) - 1));
  auto [msg, err] = b.Build();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(msg->ttl().milliseconds(), (1LL << 32) - 1);
}

TEST(MessageBuilderTest, OtherPayloadKinds) {
  {
    auto b = NewMessageBuilder();
    b.WithTo("a").WithSubject("s").WithPayload(std::vector<uint8_t>{1, 2, 3});
    auto [msg, err] = b.Build();
    ASSERT_FALSE(err);
    EXPECT_EQ(msg->content_type(), "");
    ASSERT_EQ(msg->body().type(), proton::BINARY);
    EXPECT_EQ(proton::get<proton::binary>(msg->body()), proton::binary(std::string("\x01\x02\x03")));
  }
  {
    auto b = NewMessageBuilder();
    b.WithTo("a").WithSubject("s").WithPayload(std::string("text"));
    auto [msg, err] = b.Build();
    ASSERT_FALSE(err);
    ASSERT_EQ(msg->body().type(), proton::LIST);
    auto list = proton::get<std::vector<proton::value>>(msg->body());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(proton::get<std::string>(list[0]), "text");
  }
  {
    auto b = NewMessageBuilder();
    b.WithTo("a").WithSubject("s").WithPayload(nlohmann::json{{"k", "<v>"}});
    auto [msg, err] = b.Build();
    ASSERT_FALSE(err);
    EXPECT_EQ(msg->content_type(), "application/json");
    EXPECT_EQ(proton::get<std::string>(msg->body()), "{\"k\":\"\\u003cv\\u003e\"}");
  }
}

}  // namespace
}  // namespace qoamqp
