/*
 * Checks the conversion of measurements to protobuf messages, from the choice of message down to
 * single numbers and times. Unit and Measurement build the inputs, EncodeJSON turns a message into
 * comparable JSON, and LogCapture collects the log lines that cleaning writes. Several tests
 * convert the same measurement twice on purpose: its units are shared between copies, so the
 * second conversion must find them already cleaned and leave them alone. The table tests at the
 * end pin the fallbacks and range limits of timeOfMeasurement and convertVtu.
 */
#include "internal/streams/vantrelcomposition/proto_mapping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "pkg/logging/logging.h"
#include "pkg/proto/protojson.h"

namespace vantrelcomposition {
namespace {

// Only the shore address contains "toshore", the text ToProto looks for; the basic one must stay
// without it.
const std::string kBasicAddress = "pubsub/ulvo/onvtu/kel/dovka1/vantrelcomposition/basic";
const std::string kShoreAddress = "pubsub/ulvo/toshore/2401/kel/full/vantrelcomposition";

// The cab names are derived from the number, so "0042" gives cabs "A0042" and "B0042". That is why
// number is moved from only in the last assignment.
VantrelUnit Unit(int64_t sorting, std::string number, bool aOp = false, bool bOp = false) {
  VantrelUnit u;
  u.SortingNumber = sorting;
  u.CabA = "A" + number;
  u.CabAOperated = aOp;
  u.CabB = "B" + number;
  u.CabBOperated = bOp;
  u.VantrelUnit = std::move(number);
  return u;
}

// MeasurementTime is fixed and differs from the creation times the tests pass in, so a mapping
// that read the wrong field would show up in the expected JSON. The units are written through the
// pointer that copies of the measurement share.
VTCMeasurement Measurement(std::string created, std::vector<VantrelUnit> units, std::string number = "2401") {
  VTCMeasurement m;
  m.Header.VantrelNumber = std::move(number);
  m.Header.MessageCreation = std::move(created);
  m.Header.SequenceNumber = 17;
  m.Header.MessageType = "vantrelcomposition";
  m.VantrelComposition.Source = "VED2";
  m.VantrelComposition.MeasurementTime = "2024-01-26T11:16:50Z";
  *m.VantrelComposition.VantrelUnits = std::move(units);
  return m;
}

// An encoding error is recorded without stopping the test. Empty text then gives a null JSON
// value, because parsing an empty string would throw.
nlohmann::json EncodeJSON(const google::protobuf::Message& msg) {
  auto [text, err] = proto::ToProtoJSON(msg);
  EXPECT_FALSE(err) << err.Text();
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    logging::ResetForTest();
    // The callback holds a pointer to this object, so the capture must stay where it was
    // constructed for as long as the callback is installed.
    logging::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    // The callback is removed before lines_ is destroyed, so a later log line cannot write into a
    // dead vector.
    logging::SetOutputForTest(nullptr);
    logging::ResetForTest();
  }
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// One input with the JSON expected from each of the two messages. The name also becomes part of
// the test's name, so it must be unique and made of letters, digits or underscores.
struct MappingCase {
  const char* name;
  VTCMeasurement m;
  const char* basic;
  const char* shore;
};

// Names the case in test listings.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class Mapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(Mapping, BothMessagesEncodeAsExpected) {
  LogCapture logs;  // keeps cleaning lines off standard error
  // This copy still shares its units with the parameter. The basic conversion cleans them, and the
  // shore conversion below starts from that result, so the expected shore JSON describes units
  // that have passed through both.
  VTCMeasurement m = GetParam().m;
  auto [basic, berr] = ToProto(m, kBasicAddress);
  ASSERT_FALSE(berr);
  // Stops the test on a wrong type or a null message, before the pointer is dereferenced for
  // encoding.
  ASSERT_NE(dynamic_cast<VantrelCompositionBasic*>(basic.get()), nullptr);
  auto [shore, serr] = ToProto(m, kShoreAddress);
  ASSERT_FALSE(serr);
  ASSERT_NE(dynamic_cast<VantrelComposition*>(shore.get()), nullptr);
  // Both sides are compared as parsed JSON, so key order and white space in the expected text do
  // not matter.
  EXPECT_EQ(EncodeJSON(*basic), nlohmann::json::parse(GetParam().basic));
  EXPECT_EQ(EncodeJSON(*shore), nlohmann::json::parse(GetParam().shore));
}

// Fields at their default value are left out of the JSON, so a missing "cabAOperated" means false
// and a missing "vantrelNumber" means 0. In the first case 12:16:54.5+01:00 becomes 11:16:54.500Z,
// since the fraction is written with three, six or nine digits. In the second, cab B of the last
// unit is operated, so sorting numbers 1 and 2 come out as 2 and 1 while the units keep their
// places in the list.
INSTANTIATE_TEST_SUITE_P(
    Measurements, Mapping,
    ::testing::Values(
        MappingCase{"FirstCabAOperated",
                    Measurement("2024-01-26T12:16:54.5+01:00", {Unit(1, "0042", true), Unit(2, "2402")}),
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54.500Z"},"vantrelNumber":2401,
                        "source":"VED2","UnitsInComposition":[{"vantrelNumber":42,"sortingNumber":1},
                        {"vantrelNumber":2402,"sortingNumber":2}]})",
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54.500Z"},"vantrelNumber":2401,
                        "source":"VED2","isReliable":true,"UnitsInComposition":[
                        {"vantrelNumber":42,"sortingNumber":1,"cabA":"A0042","cabAOperated":true,"cabB":"B0042"},
                        {"vantrelNumber":2402,"sortingNumber":2,"cabA":"A2402","cabB":"B2402"}]})"},
        MappingCase{"LastCabBOperatedIsRenumbered",
                    Measurement("2024-01-26T11:16:54Z", {Unit(1, "2401"), Unit(2, "2402", false, true)}),
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},"vantrelNumber":2401,
                        "source":"VED2","UnitsInComposition":[{"vantrelNumber":2401,"sortingNumber":2},
                        {"vantrelNumber":2402,"sortingNumber":1}]})",
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},"vantrelNumber":2401,
                        "source":"VED2","isReliable":true,"UnitsInComposition":[
                        {"vantrelNumber":2401,"sortingNumber":2,"cabA":"A2401","cabB":"B2401"},
                        {"vantrelNumber":2402,"sortingNumber":1,"cabA":"A2402","cabB":"B2402","cabBOperated":true}]})"},
        // Unreadable creation time and unit numbers: zero time and left-out zero fields.
        MappingCase{"UnreadableTimeAndNumbers",
                    Measurement("2024-01-26 12:16:54", {Unit(1, "+7"), Unit(2, "")}, "+42"),
                    R"({"common":{"timeOfMeasurement":"0001-01-01T00:00:00Z"},"source":"VED2",
                        "UnitsInComposition":[{"sortingNumber":1},{"sortingNumber":2}]})",
                    R"({"common":{"timeOfMeasurement":"0001-01-01T00:00:00Z"},"source":"VED2","isReliable":true,
                        "UnitsInComposition":[{"sortingNumber":1,"cabA":"A+7","cabB":"B+7"},
                        {"sortingNumber":2,"cabA":"A","cabB":"B"}]})"},
        // Sorting numbers beyond 32 bits keep their low 32 bits.
        MappingCase{"SortingNumberLow32Bits",
                    Measurement("9999-12-31T23:59:59.999999999Z", {Unit(4294967297, "1"), Unit(-1, "4294967297")}),
                    R"({"common":{"timeOfMeasurement":"9999-12-31T23:59:59.999999999Z"},"vantrelNumber":2401,
                        "source":"VED2","UnitsInComposition":[{"vantrelNumber":1,"sortingNumber":1},
                        {"vantrelNumber":1,"sortingNumber":4294967295}]})",
                    R"({"common":{"timeOfMeasurement":"9999-12-31T23:59:59.999999999Z"},"vantrelNumber":2401,
                        "source":"VED2","isReliable":true,"UnitsInComposition":[
                        {"vantrelNumber":1,"sortingNumber":1,"cabA":"A1","cabB":"B1"},
                        {"vantrelNumber":1,"sortingNumber":4294967295,"cabA":"A4294967297","cabB":"B4294967297"}]})"},
        MappingCase{"NoUnits", Measurement("2024-01-26T11:16:54Z", {}),
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},"vantrelNumber":2401,"source":"VED2"})",
                    R"({"common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},"vantrelNumber":2401,"source":"VED2",
                        "isReliable":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToProto, DestinationChoosesTheMessage) {
  LogCapture logs;
  VTCMeasurement m = Measurement("2024-01-26T11:16:54Z", {Unit(1, "2401")});
  // The text counts at any position, alone or inside a longer word.
  for (const std::string& dest : {std::string("pubsub/ulvo/toshore/1/kel/full/vantrelcomposition"),
                                 std::string("toshore"), std::string("x-toshore-y")}) {
    EXPECT_TRUE(ShouldSendTo(m, dest));
    auto [msg, err] = ToProto(m, dest);
    EXPECT_FALSE(err);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(proto::FullName(*msg), "kel.vantrelcomposition.train.toshore.VantrelComposition") << dest;
    // The cast to a reference throws on a wrong type, so this line also checks the class behind
    // the name.
    EXPECT_TRUE(dynamic_cast<VantrelComposition&>(*msg).isreliable());
  }
  // "toShore" differs only in case and still gets the basic message, as does an empty destination.
  for (const std::string& dest : {kBasicAddress, std::string(""), std::string("toShore")}) {
    EXPECT_TRUE(ShouldSendTo(m, dest));
    auto [msg, err] = ToProto(m, dest);
    EXPECT_FALSE(err);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(proto::FullName(*msg), "kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic") << dest;
  }
}

TEST(ToProto, CleansTheSharedUnitsOnce) {
  LogCapture logs;
  constexpr std::string_view kClean = "Clean operated cabs because of invalid operated cabs composition";
  // Cab A of the first unit and cab B of the second are both operated. Cleaning rejects this
  // combination: it clears the flags and leaves the sorting numbers at 1 and 2.
  VTCMeasurement m = Measurement("2024-01-26T11:16:54Z", {Unit(1, "2401", true), Unit(2, "2402", false, true)});
  VTCMeasurement copy = m;  // as the sender hands each handler its own copy

  auto basic = ToProtoBasic(m);
  // One cleaning writes this text on two lines, and the next check shows that nothing else was
  // logged.
  EXPECT_EQ(logs.Count(kClean), 2u);
  EXPECT_EQ(logs.Lines().size(), 2u);
  ASSERT_EQ(basic->unitsincomposition_size(), 2);
  EXPECT_EQ(basic->unitsincomposition(0).sortingnumber(), 1u);
  EXPECT_EQ(basic->unitsincomposition(1).sortingnumber(), 2u);

  // The copy was made before the first conversion, yet its units are already cleaned because both
  // measurements point to the same ones. The number of log lines must therefore stay at two.
  auto shore = ToProtoShore(copy);
  EXPECT_EQ(logs.Lines().size(), 2u) << "the second conversion cleaned again";
  ASSERT_EQ(shore->unitsincomposition_size(), 2);
  // The flags are checked on the shore message because the basic mapping does not set any cab
  // fields.
  for (const auto& u : shore->unitsincomposition()) {
    EXPECT_FALSE(u.cabaoperated());
    EXPECT_FALSE(u.cabboperated());
  }
  EXPECT_EQ(shore->unitsincomposition(0).sortingnumber(), 1u);
  EXPECT_EQ(shore->unitsincomposition(1).sortingnumber(), 2u);
  // The caller's measurement sees the cleaned units.
  for (const auto& u : *m.VantrelComposition.VantrelUnits) EXPECT_FALSE(u.CabAOperated || u.CabBOperated);
}

TEST(ToProto, RenumberingIsNotRepeatedBySecondConversion) {
  LogCapture logs;
  // Only cab B of the last unit is operated, so cleaning reverses the sorting numbers from 1, 2, 3
  // to 3, 2, 1. Reversing them again would bring back 1, 2, 3, which is how a repeated cleaning
  // would be noticed.
  VTCMeasurement m = Measurement("2024-01-26T11:16:54Z", {Unit(1, "a"), Unit(2, "b"), Unit(3, "c", false, true)});
  auto [basic, berr] = ToProto(m, kBasicAddress);
  auto [shore, serr] = ToProto(m, kShoreAddress);
  const auto& b = dynamic_cast<VantrelCompositionBasic&>(*basic);
  const auto& s = dynamic_cast<VantrelComposition&>(*shore);
  for (int i = 0; i < 3; ++i) {
    // With 3 - i the expected numbers are 3, 2 and 1 for the units at index 0, 1 and 2.
    EXPECT_EQ(b.unitsincomposition(i).sortingnumber(), static_cast<uint32_t>(3 - i));
    EXPECT_EQ(s.unitsincomposition(i).sortingnumber(), static_cast<uint32_t>(3 - i));
  }
  EXPECT_TRUE(s.unitsincomposition(2).cabboperated());
  // Renumbering is silent, unlike the clearing of invalid operated cabs, and it keeps the operated
  // flag checked above.
  EXPECT_TRUE(logs.Lines().empty());
}

// The first two inputs name the same second, 1706267814, once with an offset and once in UTC. The
// last three parse but miss the range by at most a second: 9999-12-31T23:00:00-01:00, for example,
// is 10000-01-01T00:00:00Z.
TEST(TimeOfMeasurement, ReadsOrFallsBackToTheZeroTime) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
  };
  const Case cases[] = {
      {"2024-01-26T12:16:54.5+01:00", 1706267814, 500000000},
      {"2024-01-26T11:16:54Z", 1706267814, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"2024-01-26 12:16:54", util::Time::kZeroSec, 0},
      {"", util::Time::kZeroSec, 0},
      // Readable, but outside what a Timestamp can hold.
      {"0000-12-31T23:59:59Z", util::Time::kZeroSec, 0},
      {"0001-01-01T00:59:59.9+01:00", util::Time::kZeroSec, 0},
      {"9999-12-31T23:00:00-01:00", util::Time::kZeroSec, 0},
  };
  for (const auto& c : cases) {
    util::Time t = timeOfMeasurement(c.in);
    EXPECT_EQ(t.sec, c.sec) << c.in;
    // The fallback drops the fraction as well: the input ending in 59.9+01:00 must give 0
    // nanoseconds.
    EXPECT_EQ(t.nsec, c.nsec) << c.in;
  }
}

TEST(ToProto, OutOfRangeCreationTimeStillEncodes) {
  LogCapture logs;
  // The first time lies before year 1. The second is 10000-01-01T00:30:00Z once its offset is
  // applied, although the written year is 9999.
  for (const char* created : {"0000-06-01T00:00:00Z", "9999-12-31T23:30:00-01:00"}) {
    VTCMeasurement m = Measurement(created, {Unit(1, "2401")});
    for (const auto& dest : {kBasicAddress, kShoreAddress}) {
      auto [msg, err] = ToProto(m, dest);
      ASSERT_FALSE(err);
      // Encoding is the step that would fail on an out-of-range Timestamp, so the test goes all
      // the way to JSON instead of stopping at the message.
      auto [text, eerr] = proto::ToProtoJSON(*msg);
      ASSERT_FALSE(eerr) << created << ": " << eerr.Text();
      EXPECT_EQ(nlohmann::json::parse(text)["common"]["timeOfMeasurement"], "0001-01-01T00:00:00Z") << created;
    }
  }
}

// Covers the three outcomes of parsing. Signs, blanks and separators give 0; numbers that fit 64
// bits keep their low 32 bits, so 4294967296 gives 0 and 4294967297 gives 1; larger ones saturate
// to 4294967295. A stray character wins over the overflow: the long number ending in "x" gives 0.
TEST(ConvertVtu, Table) {
  struct Case {
    const char* in;
    uint32_t want;
  };
  const Case cases[] = {
      {"2401", 2401},
      {"0042", 42},
      {"0", 0},
      {"", 0},
      {"A12", 0},
      {"12A", 0},
      {"+12", 0},
      {"-12", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1_000", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"4294967297", 1},
      {"18446744073709551615", 4294967295u},
      {"18446744073709551616", 4294967295u},  // saturates at the largest 64-bit value
      {"123456789012345678901", 4294967295u},
      {"123456789012345678901x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(convertVtu(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace vantrelcomposition
