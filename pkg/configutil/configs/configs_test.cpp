/*
 * Decodes small YAML texts into ConnectionConfig to check that its keys reach the right fields,
 * nested ones included, and that bad counts give exact error texts.
 */
#include "pkg/configutil/configs/configs.h"

#include <gtest/gtest.h>

namespace configs {
namespace {

using namespace std::chrono_literals;

// Each value differs from the field's default, so a key that isn't bound shows up. The quoted "5"
// must still decode as a number.
TEST(ConnectionConfigTest, DecodesEveryField) {
  auto [tree, err] = config::ParseYAML(R"(
enabled: true
interval: 1s
timeout: 250ms
address: pubsub/x
handler:
  circuitbreaker:
    timeout: 30s
    count_reset_interval: 1m
    halfopen_maxrequests: 3
    closed_maxerrors: "5"
)");
  ASSERT_FALSE(err) << err.Text();
  ConnectionConfig c;
  ASSERT_FALSE(config::Decode(tree, "", c));
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Interval, 1s);
  EXPECT_EQ(c.Timeout, 250ms);
  EXPECT_EQ(c.Address, "pubsub/x");
  EXPECT_EQ(c.Handler.CircuitBreaker.Timeout, 30s);
  EXPECT_EQ(c.Handler.CircuitBreaker.CountResetInterval, 1min);
  EXPECT_EQ(c.Handler.CircuitBreaker.HalfOpenMaxRequests, 3u);
  EXPECT_EQ(c.Handler.CircuitBreaker.ClosedMaxErrors, 5u);
}

// 4294967296 is one more than a uint32 can hold.
TEST(ConnectionConfigTest, BreakerCountsAreUnsigned32Bit) {
  const std::pair<const char*, const char*> cases[] = {
      {"closed_maxerrors: -1", "error decoding 'handler.circuitbreaker.closed_maxerrors': cannot parse \"-1\" as uint32: invalid syntax"},
      {"halfopen_maxrequests: 4294967296", "error decoding 'handler.circuitbreaker.halfopen_maxrequests': cannot parse \"4294967296\" as uint32: value out of range"},
      {"timeout: 5", ""},  // a YAML number is nanoseconds
  };
  for (const auto& [line, want] : cases) {
    // The four blanks place the line inside the circuitbreaker mapping.
    auto [tree, err] = config::ParseYAML(std::string("handler:\n  circuitbreaker:\n    ") + line + "\n");
    ASSERT_FALSE(err) << line;
    ConnectionConfig c;
    // An empty want means that decoding must succeed.
    EXPECT_EQ(config::Decode(tree, "", c).Text(), want) << line;
  }
}

}  // namespace
}  // namespace configs
