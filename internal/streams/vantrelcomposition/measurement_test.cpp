/*
 * Tests the rules, corrections, printed forms and memory estimate of a composition measurement.
 * Make builds a measurement whose header passes Validate, with the units a test asks for, and
 * Snapshot reads back the numbers and flags that Clean and its helpers may change. Tests that look
 * at log output use LogCapture, which collects the lines as JSON while a test runs. Tables of
 * named cases feed the parameterized tests. The last groups compare the shortened log forms with
 * the forms of a measurement reduced to its first units.
 */
#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logging/json_capture.h"
#include "pkg/logging/logging.h"
#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/json.h"

namespace vantrelcomposition {
namespace {

using nlohmann::json;

// Captures the log as parsed JSON lines of the configured service logger.
class LogCapture : public ::testing::Test {
 protected:
  // The optional delays the capture until SetUp and lets TearDown end it, so the lines of one test
  // do not reach the next.
  void SetUp() override { logs_.emplace(); }
  void TearDown() override { logs_.reset(); }
  std::vector<json> Lines() { return logs_->Lines(); }
  void ClearLines() { logs_->Clear(); }

 private:
  std::optional<logging::JSONLineCapture> logs_;
};

// The parts of a unit that Clean can change: sorting number, cab A operated, cab B operated. The
// tables rely on this order, so {2, false, true} is unit 2 with cab B operated.
struct U {
  int64_t n;
  bool a;
  bool b;
};

// Derives the unit texts from the number: unit 1 gets cab A "A1" and the unit text "2401". Cab B
// stays empty, so the JSON form has no cabB key until a test sets one.
VTCMeasurement Make(std::vector<U> units) {
  VTCMeasurement m;
  m.Header = {"2401", "2024-01-26T12:16:54+01:00", 3, "vantrelcomposition"};
  m.VantrelComposition.Source = "VED2";
  m.VantrelComposition.MeasurementTime = "2024-01-26T12:16:54Z";
  for (const auto& u : units) {
    m.VantrelComposition.VantrelUnits->push_back(
        VantrelUnit{u.n, fmt::format("A{}", u.n), u.a, "", u.b, std::to_string(2400 + u.n)});
  }
  return m;
}

// Copies the values out, so a snapshot does not follow later changes to the shared list. A null
// list gives an empty result.
std::vector<U> Snapshot(const VTCMeasurement& m) {
  std::vector<U> out;
  for (const auto& u : UnitsOf(m)) out.push_back({u.SortingNumber, u.CabAOperated, u.CabBOperated});
  return out;
}

// Found through the namespace of U when gtest compares two vectors, so it has to stay in the same
// namespace as U. The PrintTo below is found the same way and prints the flags as 0 or 1.
bool operator==(const U& x, const U& y) { return x.n == y.n && x.a == y.a && x.b == y.b; }
void PrintTo(const U& u, std::ostream* os) { *os << "{" << u.n << " " << u.a << " " << u.b << "}"; }

struct ValidateCase {
  const char* name;
  // Applied to a valid measurement before Validate runs. A lambda without captures converts to
  // this pointer, so a row cannot carry state of its own.
  void (*mutate)(VTCMeasurement&);
  // Address of one of the package's errors, from which the test takes both the expected result and
  // the expected log message.
  const util::Error* want;  // nullptr: valid
};

// Names the case in test listings.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// LogCapture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class Validate : public LogCapture, public ::testing::WithParamInterface<ValidateCase> {};

// Starts from two units numbered 1 and 2 with no cab operated, which breaks no rule, so an error
// is due to the row's own change.
TEST_P(Validate, FirstFailingRule) {
  VTCMeasurement m = Make({{1, false, false}, {2, false, false}});
  GetParam().mutate(m);
  util::Error err = m.Validate();
  auto lines = Lines();
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(lines.empty());
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err, *GetParam().want);
  // One line even for a row that breaks two rules, because Validate logs once, after its chain of
  // checks.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["message"], GetParam().want->Text());
  EXPECT_EQ(lines[0]["sensor"], "vantrelcomposition");
  EXPECT_EQ(lines[0]["service"], "vantrel");
}

// The blank number contains the Unicode spaces U+00A0 and U+3000 besides ASCII ones. The type may
// differ in case but not by a leading space. A cleared list and a null one break the same rule,
// and both a reversed list (2, 1) and one with a gap (1, 3) fail the numbering.
INSTANTIATE_TEST_SUITE_P(
    Table, Validate,
    ::testing::Values(
        ValidateCase{"Valid", [](VTCMeasurement&) {}, nullptr},
        ValidateCase{"UpperCaseType", [](VTCMeasurement& m) { m.Header.MessageType = "VANTRELCOMPOSITION"; }, nullptr},
        ValidateCase{"NoNumber", [](VTCMeasurement& m) { m.Header.VantrelNumber = ""; }, &ErrNoVantrelNumber},
        ValidateCase{"BlankNumber", [](VTCMeasurement& m) { m.Header.VantrelNumber = " \t\n\u00a0\u3000"; },
                     &ErrNoVantrelNumber},
        // Broken UTF-8 is no white space, whatever its bits would spell: C2 20 is not NBSP,
        // E2 40 28 not U+2028.
        ValidateCase{"BrokenSequenceNumber", [](VTCMeasurement& m) { m.Header.VantrelNumber = "\xC2 "; }, nullptr},
        ValidateCase{"BrokenSequenceCreation", [](VTCMeasurement& m) { m.Header.MessageCreation = "\xE2@("; },
                     nullptr},
        // The first failing rule wins.
        ValidateCase{"NoNumberNoUnits",
                     [](VTCMeasurement& m) {
                       m.Header.VantrelNumber = " ";
                       // Breaks a later rule as well, which must stay unreported because the
                       // number is checked first.
                       m.VantrelComposition.VantrelUnits->clear();
                     },
                     &ErrNoVantrelNumber},
        ValidateCase{"NoCreation", [](VTCMeasurement& m) { m.Header.MessageCreation = "  "; }, &ErrNoMessageCreation},
        ValidateCase{"WrongType", [](VTCMeasurement& m) { m.Header.MessageType = "other"; }, &ErrWrongMessageType},
        ValidateCase{"TypeNotTrimmed", [](VTCMeasurement& m) { m.Header.MessageType = " vantrelcomposition"; },
                     &ErrWrongMessageType},
        ValidateCase{"NoUnits", [](VTCMeasurement& m) { m.VantrelComposition.VantrelUnits->clear(); },
                     &ErrNoVantrelUnits},
        ValidateCase{"NullUnits", [](VTCMeasurement& m) { m.VantrelComposition.VantrelUnits.reset(); },
                     &ErrNoVantrelUnits},
        ValidateCase{"Reversed",
                     [](VTCMeasurement& m) {
                       (*m.VantrelComposition.VantrelUnits)[0].SortingNumber = 2;
                       (*m.VantrelComposition.VantrelUnits)[1].SortingNumber = 1;
                     },
                     &ErrInvalidSortingNumber},
        ValidateCase{"Gap", [](VTCMeasurement& m) { (*m.VantrelComposition.VantrelUnits)[1].SortingNumber = 3; },
                     &ErrInvalidSortingNumber}),
    [](const auto& info) { return info.param.name; });

// Decode accepts an empty, a null and a missing list alike and leaves it to Validate to reject
// them. The header text has no outer braces, so that the loop can append a variant before it
// closes the document.
TEST(ValidateDecoded, EmptyOrMissingUnitList) {
  const std::string header =
      R"("header":{"vantrelNumber":"1","messageCreation":"t","messageType":"vantrelcomposition"})";
  for (const std::string comp : {R"(,"vantrelComposition":{"vantrelUnits":[]})",
                                 R"(,"vantrelComposition":{"vantrelUnits":null})", ""}) {
    auto [m, err] = Decode("{" + header + comp + "}");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(m.Validate(), ErrNoVantrelUnits) << comp;
  }
}

struct CabCase {
  const char* name;
  std::vector<U> units;
  // The expected result of CorrectOperatedCab: true stands for a pattern that has to be cleared.
  bool invalid;
};

// Names the case in test listings.
void PrintTo(const CabCase& c, std::ostream* os) { *os << c.name; }

// Needs no log capture, since CorrectOperatedCab writes no line.
class CorrectOperatedCab : public ::testing::TestWithParam<CabCase> {};

TEST_P(CorrectOperatedCab, Pattern) {
  EXPECT_EQ(Make(GetParam().units).CorrectOperatedCab(), GetParam().invalid);
}

// One unit may have either cab operated, but not both. In longer lists cab A of the first unit or
// cab B of the last may be operated; TwoFirstALastB has both and is invalid. An inner cab is
// invalid by itself, as TwoFirstB and TwoLastA show. Two units have no middle, so the loop over
// the middle units runs only in the rows with three.
INSTANTIATE_TEST_SUITE_P(
    Table, CorrectOperatedCab,
    ::testing::Values(CabCase{"None", {}, false}, CabCase{"OneNoCab", {{1, false, false}}, false},
                      CabCase{"OneCabA", {{1, true, false}}, false}, CabCase{"OneCabB", {{1, false, true}}, false},
                      CabCase{"OneBoth", {{1, true, true}}, true},
                      CabCase{"TwoNone", {{1, false, false}, {2, false, false}}, false},
                      CabCase{"TwoFirstA", {{1, true, false}, {2, false, false}}, false},
                      CabCase{"TwoLastB", {{1, false, false}, {2, false, true}}, false},
                      CabCase{"TwoFirstALastB", {{1, true, false}, {2, false, true}}, true},
                      CabCase{"TwoFirstB", {{1, false, true}, {2, false, false}}, true},
                      CabCase{"TwoLastA", {{1, false, false}, {2, true, false}}, true},
                      CabCase{"ThreeMiddleB", {{1, false, false}, {2, false, true}, {3, false, false}}, true},
                      CabCase{"ThreeMiddleA", {{1, false, false}, {2, true, false}, {3, false, false}}, true},
                      CabCase{"ThreeFirstB", {{1, false, true}, {2, false, false}, {3, false, false}}, true},
                      CabCase{"ThreeLastA", {{1, false, false}, {2, false, false}, {3, true, false}}, true},
                      CabCase{"ThreeFirstA", {{1, true, false}, {2, false, false}, {3, false, false}}, false}),
    [](const auto& info) { return info.param.name; });

struct CleanCase {
  const char* name;
  std::vector<U> before;
  std::vector<U> after;
  // True stands for two lines, one from Clean itself and one from CleanOperatedCabs.
  bool logs;
};

// Names the case in test listings.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class Clean : public LogCapture, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(Clean, TwiceIsOnceAndLogsOnlyTheFirstTime) {
  VTCMeasurement m = Make(GetParam().before);
  VTCMeasurement copy = m;  // shares the units
  copy.Clean();
  // m was not cleaned itself; it shows the result because the copy works on the same list.
  EXPECT_EQ(Snapshot(m), GetParam().after);
  auto lines = Lines();
  EXPECT_EQ(lines.size(), GetParam().logs ? 2u : 0u);
  // Drops the lines of the first run, so that the last check sees only what the second Clean
  // writes.
  ClearLines();
  VTCMeasurement again = m;
  again.Clean();
  // Holds for renumbered lists too: 2, 1 becomes 2, 1 again, since the new numbers depend on
  // position alone.
  EXPECT_EQ(Snapshot(m), GetParam().after);
  EXPECT_TRUE(Lines().empty());
}

// LastBRenumbers turns 1, 2 into 2, 1. BothEnds has the last cab B operated as well but keeps 1,
// 2, because an invalid pattern is cleaned instead of renumbered. OneB does go through the
// renumbering, which gives a single unit the number 1 again.
INSTANTIATE_TEST_SUITE_P(
    Table, Clean,
    ::testing::Values(
        CleanCase{"FirstA", {{1, true, false}, {2, false, false}}, {{1, true, false}, {2, false, false}}, false},
        CleanCase{"LastBRenumbers", {{1, false, false}, {2, false, true}}, {{2, false, false}, {1, false, true}}, false},
        CleanCase{"ThreeLastB",
                  {{1, false, false}, {2, false, false}, {3, false, true}},
                  {{3, false, false}, {2, false, false}, {1, false, true}},
                  false},
        CleanCase{"BothEnds", {{1, true, false}, {2, false, true}}, {{1, false, false}, {2, false, false}}, true},
        CleanCase{"MiddleB",
                  {{1, false, false}, {2, false, true}, {3, false, false}},
                  {{1, false, false}, {2, false, false}, {3, false, false}},
                  true},
        CleanCase{"OneBoth", {{1, true, true}}, {{1, false, false}}, true},
        CleanCase{"OneB", {{1, false, true}}, {{1, false, true}}, false},
        CleanCase{"NoCab", {{1, false, false}, {2, false, false}}, {{1, false, false}, {2, false, false}}, false},
        CleanCase{"Empty", {}, {}, false}),
    [](const auto& info) { return info.param.name; });

// The order of the lines is part of the test: Clean writes its own before it calls
// CleanOperatedCabs, which writes the second.
TEST_F(LogCapture, CleanWritesTwoErrorLinesWithTheirFields) {
  VTCMeasurement m = Make({{1, true, false}, {2, false, true}});
  m.Clean();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Written out because kCleanMessage sits in an unnamed namespace and cannot be reached from
  // here; a change of wording has to be made in both places.
  const std::string text = "Clean operated cabs because of invalid operated cabs composition";

  // The first goes through the bare process logger.
  const json& first = lines[0];
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["message"], text);
  EXPECT_EQ(first["sensor"], "vantrel");
  EXPECT_EQ(first["source"], "VED2");
  EXPECT_EQ(first["clean_operated_cabs"], true);
  EXPECT_FALSE(first.contains("service"));
  EXPECT_FALSE(first.contains("team"));
  EXPECT_FALSE(first.contains("operated_cabs_cleaned"));

  // Comes from the package logger, hence the service and team fields and the other sensor name.
  const json& second = lines[1];
  EXPECT_EQ(second["level"], "error");
  EXPECT_EQ(second["message"], text);
  EXPECT_EQ(second["sensor"], "vantrelcomposition");
  EXPECT_EQ(second["service"], "vantrel");
  EXPECT_EQ(second["team"], "kel");
  EXPECT_EQ(second["operated_cabs_cleaned"], true);
  EXPECT_FALSE(second.contains("source"));
  EXPECT_FALSE(second.contains("clean_operated_cabs"));

  // Both show the measurement as it was before its flags were cleared.
  const json want = json::parse(R"({
    "header": {"vantrelNumber": "2401", "messageCreation": "2024-01-26T12:16:54+01:00",
               "sequenceNumber": 3, "messageType": "vantrelcomposition"},
    "vantrelComposition": {"source": "VED2", "measurementTime": "2024-01-26T12:16:54Z",
      "vantrelUnits": [{"sortingNumber": 1, "cabA": "A1", "cabAOperated": true, "vantrelUnit": "2401"},
                       {"sortingNumber": 2, "cabA": "A2", "cabBOperated": true, "vantrelUnit": "2402"}]}})");
  // The flags that are true in want would be missing if a line were written after the clearing,
  // since JSONOf leaves out false flags. Make sets no cab B, so there is no cabB key either.
  EXPECT_EQ(first["measurement"], want);
  EXPECT_EQ(second["measurement"], want);
}

// Called directly, the method does not ask whether the pattern is invalid. The second call logs
// again although the flags are already clear, since each call has a new deduplicator.
TEST_F(LogCapture, CleanOperatedCabsAloneLogsEveryTime) {
  VTCMeasurement m = Make({{1, false, true}, {2, false, false}});
  m.CleanOperatedCabs();
  m.CleanOperatedCabs();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(Snapshot(m), (std::vector<U>{{1, false, false}, {2, false, false}}));
}

// The numbers 5 and 9 stay as they are while the last cab B is not operated. Once it is, they are
// replaced by position, giving 2, 1 whatever they were before.
TEST(CorrectSortingNumber, OnlyWhenLastCabBOperated) {
  VTCMeasurement m = Make({{5, false, false}, {9, false, false}});
  m.CorrectSortingNumber();
  EXPECT_EQ(Snapshot(m), (std::vector<U>{{5, false, false}, {9, false, false}}));
  (*m.VantrelComposition.VantrelUnits)[1].CabBOperated = true;
  m.CorrectSortingNumber();
  EXPECT_EQ(Snapshot(m), (std::vector<U>{{2, false, false}, {1, false, true}}));
}

// An empty list counts as correctly numbered, as it has no unit to disagree; Validate has a
// separate rule for it. Numbering starts at 1, so a lone 0 fails, and in 1, 1 the second unit
// should be 2.
TEST(SortingNumberIsInvalid, Table) {
  EXPECT_FALSE(Make({}).SortingNumberIsInvalid());
  EXPECT_FALSE(Make({{1, false, false}, {2, false, false}, {3, false, false}}).SortingNumberIsInvalid());
  EXPECT_TRUE(Make({{0, false, false}}).SortingNumberIsInvalid());
  EXPECT_TRUE(Make({{1, false, false}, {1, false, false}}).SortingNumberIsInvalid());
}

TEST(MeasurementForms, TextAndJSON) {
  VTCMeasurement m = Make({{1, true, false}});
  (*m.VantrelComposition.VantrelUnits)[0].CabB = "B1";
  EXPECT_EQ(FormatMeasurement(m),
            "{{2401 2024-01-26T12:16:54+01:00 3 vantrelcomposition} {VED2 2024-01-26T12:16:54Z [{1 A1 true B1 false "
            "2401}]}}");
  EXPECT_EQ(FormatMeasurementNamed(m),
            "{Header:{VantrelNumber:2401 MessageCreation:2024-01-26T12:16:54+01:00 SequenceNumber:3 "
            "MessageType:vantrelcomposition} VantrelComposition:{Source:VED2 MeasurementTime:2024-01-26T12:16:54Z "
            "VantrelUnits:[{SortingNumber:1 CabA:A1 CabAOperated:true CabB:B1 CabBOperated:false VantrelUnit:2401}]}}");
  // nlohmann::json keeps object keys sorted, so messageCreation comes first here although JSONOf
  // names vantrelNumber first. Even a default measurement prints its header keys and an empty
  // list.
  json j = MeasurementJSON(VTCMeasurement{});
  EXPECT_EQ(j.dump(),
            R"({"header":{"messageCreation":"","messageType":"","sequenceNumber":0,"vantrelNumber":""},)"
            R"("vantrelComposition":{"measurementTime":"","source":"","vantrelUnits":[]}})");
  logging::Value v = MeasurementLogValue(m);
  // Equal to the full form because one unit with short texts stays within the limits for log
  // lines.
  EXPECT_EQ(v.Text(), FormatMeasurement(m));
  // cabBOperated is false and has no key here, whereas the text form above prints it as false.
  EXPECT_EQ(v.Json()["vantrelComposition"]["vantrelUnits"][0],
            json::parse(R"({"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","vantrelUnit":"2401"})"));
}

// The header is copied by value, so the new number stays in the copy. The renumbering reaches m
// through the shared list, where 1, 2 becomes 2, 1.
TEST(Copies, ShareTheirUnits) {
  VTCMeasurement m = Make({{1, false, false}, {2, false, true}});
  VTCMeasurement copy = m;
  copy.Header.VantrelNumber = "other";
  copy.CorrectSortingNumber();
  EXPECT_EQ(m.Header.VantrelNumber, "2401");
  EXPECT_EQ(UnitsOf(m)[0].SortingNumber, 2);
}

// Replaces the field's storage too: an emptied string would keep its old heap block.
void Put(std::string& field, const std::string& text) { std::string(text).swap(field); }

// A text of its own size in every text field, one at a time.
struct TextCase {
  const char* name;
  // Sets one text field and leaves the others as Make filled them.
  void (*set)(VTCMeasurement&, const std::string&);
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MemoryBytesOfText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MemoryBytesOfText, CountsALongTextWhole) {
  VTCMeasurement m = Make({{1, false, false}, {2, false, false}});
  GetParam().set(m, "");
  // The baseline is taken with the field emptied, so the growth measured below comes from the long
  // text alone.
  const std::size_t empty = MemoryBytes(m);
  for (std::size_t size : {std::size_t{100}, std::size_t{10000}}) {
    GetParam().set(m, std::string(size, 'x'));
    // At least, not exactly: the estimate also counts the terminating zero and the allocator's
    // share of the block.
    EXPECT_GE(MemoryBytes(m), empty + size) << size;
  }
}

// There is a row for each text field, so one forgotten in MemoryBytes fails under its own name.
// The unit texts are spread over the first and the second unit, which also covers the walk through
// the list.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryBytesOfText,
    ::testing::Values(
        TextCase{"VantrelNumber", [](VTCMeasurement& m, const std::string& t) { Put(m.Header.VantrelNumber, t); }},
        TextCase{"MessageCreation", [](VTCMeasurement& m, const std::string& t) { Put(m.Header.MessageCreation, t); }},
        TextCase{"MessageType", [](VTCMeasurement& m, const std::string& t) { Put(m.Header.MessageType, t); }},
        TextCase{"Source", [](VTCMeasurement& m, const std::string& t) { Put(m.VantrelComposition.Source, t); }},
        TextCase{"MeasurementTime",
                 [](VTCMeasurement& m, const std::string& t) { Put(m.VantrelComposition.MeasurementTime, t); }},
        TextCase{"CabA",
                 [](VTCMeasurement& m, const std::string& t) { Put((*m.VantrelComposition.VantrelUnits)[1].CabA, t); }},
        TextCase{"CabB",
                 [](VTCMeasurement& m, const std::string& t) { Put((*m.VantrelComposition.VantrelUnits)[0].CabB, t); }},
        TextCase{"VantrelUnit",
                 [](VTCMeasurement& m, const std::string& t) {
                   Put((*m.VantrelComposition.VantrelUnits)[1].VantrelUnit, t);
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryBytes, GrowsWithEveryUnit) {
  const std::size_t none = MemoryBytes(Make({}));
  EXPECT_GE(none, sizeof(VTCMeasurement));
  std::size_t previous = none;
  for (int n : {1, 10, 1000}) {
    std::vector<U> units;
    for (int i = 1; i <= n; ++i) units.push_back({i, false, false});
    const std::size_t bytes = MemoryBytes(Make(units));
    EXPECT_GT(bytes, previous) << n;
    // A lower bound, because the list may have more capacity than units and the texts may need
    // heap blocks of their own.
    EXPECT_GE(bytes - none, static_cast<std::size_t>(n) * sizeof(VantrelUnit)) << n;
    previous = bytes;
  }
  // Without a list of units it holds no less than the record itself.
  VTCMeasurement bare;
  bare.VantrelComposition.VantrelUnits.reset();
  EXPECT_GE(MemoryBytes(bare), sizeof(VTCMeasurement));
}

// A body of many empty units is small, the measurement it decodes into is not: the intake
// must count the measurement, not the body.
TEST(MemoryBytes, ManyEmptyUnitsWeighFarMoreThanTheirBody) {
  constexpr std::size_t kUnits = 20000;
  // The first unit is written without a comma; each further one adds just the three bytes ",{}".
  std::string body = R"({"vantrelComposition":{"vantrelUnits":[{})";
  for (std::size_t i = 1; i < kUnits; ++i) body += ",{}";
  body += "]}}";
  auto [m, err] = Decode(body);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(UnitsOf(m).size(), kUnits);
  EXPECT_GE(MemoryBytes(m), kUnits * sizeof(VantrelUnit));
  // The body is about 60,000 bytes. Where a string object takes 32 bytes, a VantrelUnit takes 120,
  // so 20,000 units hold 2.4 million bytes, some 40 times the body; the factor 20 leaves room for
  // smaller string types.
  EXPECT_GT(MemoryBytes(m), 20 * body.size());
}

// n units numbered from 1, the first with cab A operated, every second with a cab B.
VTCMeasurement OfUnits(std::size_t n) {
  std::vector<U> units;
  for (std::size_t i = 1; i <= n; ++i) units.push_back({static_cast<int64_t>(i), i == 1, false});
  VTCMeasurement m = Make(units);
  for (auto& u : *m.VantrelComposition.VantrelUnits) {
    // Even units have a cab B and odd ones none, so the comparisons below meet the JSON key both
    // present and left out.
    if (u.SortingNumber % 2 == 0) u.CabB = fmt::format("B{}", u.SortingNumber);
  }
  return m;
}

// The same measurement with its first n units only, in a list of its own.
VTCMeasurement FirstUnits(const VTCMeasurement& m, std::size_t n) {
  VTCMeasurement head = m;
  const Units& us = UnitsOf(m);
  // head begins as a copy that shares the list of m, so shortening that list would shorten m too;
  // a new one takes its place. n must not exceed the number of units.
  head.VantrelComposition.VantrelUnits = std::make_shared<Units>(us.begin(), us.begin() + static_cast<long>(n));
  return head;
}

// A full text form whose unit list is closed by " …(N more)" when N were left out.
std::string WithMore(std::string form, std::size_t more) {
  if (more == 0) return form;
  // Both text forms end with the unit list and two closing braces.
  EXPECT_EQ(form.substr(form.size() - 3), "]}}");
  // Goes in just before "]}}". The leading space is right only when at least one unit is shown,
  // because Format writes none directly after the opening bracket.
  form.insert(form.size() - 3, fmt::format(" …({} more)", more));
  return form;
}

class LoggedUnitCount : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoggedUnitCount, FirstUnitsAsTheFullFormThenTheCountLeftOut) {
  const std::size_t n = GetParam();
  const VTCMeasurement m = OfUnits(n);
  // Written as 64 rather than kLogUnits, so that a change of the constant is noticed here. These
  // units are small: LoggedUnits counts about 9,200 bytes for 64 of them, so the limit on their
  // number applies and not the one on bytes.
  const std::size_t shown = std::min<std::size_t>(n, 64);
  const std::size_t more = n - shown;
  const VTCMeasurement head = FirstUnits(m, shown);

  EXPECT_EQ(LoggedUnits(m), shown);
  const std::string named = FormatMeasurementNamedForLog(m);
  const logging::Value v = MeasurementLogValue(m);
  EXPECT_EQ(named, WithMore(FormatMeasurementNamed(head), more));
  EXPECT_EQ(v.Text(), WithMore(FormatMeasurement(head), more));
  json want = MeasurementJSON(head);
  // MeasurementJSON shows all units of head and so has no such key; it is added to match the log
  // form.
  if (more > 0) want["vantrelComposition"]["vantrelUnitsOmitted"] = more;
  EXPECT_EQ(v.Json(), want);

  if (more == 0) {
    // Exactly as the whole measurement.
    EXPECT_EQ(named, FormatMeasurementNamed(m));
    EXPECT_EQ(v.Text(), FormatMeasurement(m));
    EXPECT_EQ(v.Json(), MeasurementJSON(m));
    EXPECT_EQ(v.Json()["vantrelComposition"].count("vantrelUnitsOmitted"), 0u);
  } else {
    // The 64th unit is the last shown.
    EXPECT_TRUE(named.ends_with(fmt::format("CabB:B64 CabBOperated:false VantrelUnit:2464}} …({} more)]}}}}", more)))
        << named.substr(named.size() - 200);
    // Doubled braces print one each, so the pattern ends in the two that close the form. The unit
    // has an even number, hence the B64.
    EXPECT_TRUE(v.Text().ends_with(fmt::format("{{64 A64 false B64 false 2464}} …({} more)]}}}}", more)));
    EXPECT_EQ(v.Json()["vantrelComposition"]["vantrelUnits"].size(), 64u);
    EXPECT_EQ(v.Json()["vantrelComposition"]["vantrelUnits"].back()["vantrelUnit"], "2464");
    // value() returns null for a missing key, so the check then fails as a comparison and not with
    // an exception.
    EXPECT_EQ(v.Json()["vantrelComposition"].value("vantrelUnitsOmitted", json()), more);
  }
}

// Takes an empty list, one unit, the limit itself, one past it and far past it: 65 units leave out
// 1, and 9000 leave out 8936.
INSTANTIATE_TEST_SUITE_P(Table, LoggedUnitCount, ::testing::Values(0, 1, 64, 65, 9000),
                         [](const auto& info) { return fmt::format("Units{}", info.param); });

struct BoundCase {
  const char* name;
  std::string text;  // every text of the measurement
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class LoggedValueSize : public ::testing::TestWithParam<BoundCase> {};

// Texts that grow most when escaped: fewer than 64 units fit, and the value stays within its
// bound in every form.
TEST_P(LoggedValueSize, StopsShowingUnitsAtTheBound) {
  // More than kLogUnits, so that a count below 64 is due to the bound on bytes and not to a lack
  // of units.
  constexpr std::size_t kUnits = 100;
  const std::string& t = GetParam().text;
  VTCMeasurement m;
  // The smallest int64_t prints as 20 characters with its sign, the length the frame constants
  // allow for numbers.
  m.Header = {t, t, std::numeric_limits<int64_t>::min(), t};
  m.VantrelComposition.Source = t;
  m.VantrelComposition.MeasurementTime = t;
  for (std::size_t i = 0; i < kUnits; ++i) {
    // Both cabs are named and operated, so JSONOf writes all six keys and the unit takes its
    // longest form.
    m.VantrelComposition.VantrelUnits->push_back(
        VantrelUnit{std::numeric_limits<int64_t>::min(), t, true, t, true, t});
  }

  const std::size_t shown = LoggedUnits(m);
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, kLogUnits);
  const std::size_t more = kUnits - shown;
  const logging::Value v = MeasurementLogValue(m);
  const std::string named = FormatMeasurementNamedForLog(m);

  const std::size_t json_bytes = util::DumpJSON(v.Json()).size();
  // LoggedUnits works with upper bounds; this measures the JSON really written against the limit.
  EXPECT_LE(json_bytes, kLogValueBytes);
  // Not cut far too early either.
  EXPECT_GT(json_bytes, kLogValueBytes / 2);
  // As a quoted value of a text line.
  EXPECT_LE(logging::WrittenBytes(v.Text()) + 2, kLogValueBytes);
  EXPECT_LE(logging::WrittenBytes(named) + 2, kLogValueBytes);

  EXPECT_EQ(v.Json()["vantrelComposition"]["vantrelUnits"].size(), shown);
  EXPECT_EQ(v.Json()["vantrelComposition"].value("vantrelUnitsOmitted", json()), more);
  EXPECT_TRUE(v.Text().ends_with(fmt::format(" …({} more)]}}}}", more)));
  EXPECT_TRUE(named.ends_with(fmt::format(" …({} more)]}}}}", more)));
  // The units shown are the first ones, as the log shows a measurement of only those.
  const VTCMeasurement head = FirstUnits(m, shown);
  // head goes through the log form as well, because texts over 64 bytes are cut there, while
  // FormatMeasurementNamed would print them whole.
  EXPECT_EQ(named, WithMore(FormatMeasurementNamedForLog(head), more));
  EXPECT_EQ(v.Text(), WithMore(MeasurementLogValue(head).Text(), more));
}

// Repeats whole pieces, so a character of several bytes is not split at the end of the text.
std::string Times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// LineSeparators has 21 * 3 = 63 bytes; one more character would pass 64 and be cut. The texts of
// 5000 bytes are cut and carry the mark. For plain letters that makes 72 bytes a text: 256 + 5 *
// 72 = 616 for the header and 128 + 3 * 72 = 344 for a unit. So 45 units reach 16096, and a 46th
// would pass 16384.
INSTANTIATE_TEST_SUITE_P(
    Table, LoggedValueSize,
    ::testing::Values(BoundCase{"ControlCharacters", std::string(64, '\x01')},
                      BoundCase{"LessThan", std::string(64, '<')},
                      BoundCase{"QuotationMarks", std::string(64, '"')},
                      BoundCase{"BrokenUTF8", std::string(64, '\xff')},
                      BoundCase{"LineSeparators", Times("\xe2\x80\xa8", 21)},
                      BoundCase{"LongControlCharacters", std::string(5000, '\x02')},
                      BoundCase{"LongLetters", std::string(5000, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrelcomposition
