/*
 * Pins down what Decode makes of a JSON body: which fields it fills, which values it ignores and
 * what error text it returns. The tables feed raw values and whole bodies through parameterized
 * tests, while the single tests use larger documents to check repeated keys, nulls, letter case
 * and nesting. Each test looks at the returned error before it reads the measurement, and reaches
 * the units through UnitsOf or OnlyUnit. Failing bodies are matched by a part of the error text in
 * DecodeFails and by the whole text in SyntaxFault, so a change of wording in Decode shows up
 * here.
 */
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/streams/vantrelcomposition/measurement.h"

namespace vantrelcomposition {
namespace {

using ::testing::HasSubstr;

// The document with one unit whose field is given raw.
std::string UnitDoc(const std::string& field, const std::string& raw) {
  // The raw value goes in without added quotes, so the caller decides its JSON kind: raw 2.7 makes
  // a number, while raw "2" with its own quotes makes a text, as in {"sortingNumber":"2"}.
  return R"({"vantrelComposition":{"vantrelUnits":[{")" + field + R"(":)" + raw + "}]}}";
}

// The same splice for a header field; the document then has no unit list at all.
std::string HeaderDoc(const std::string& field, const std::string& raw) {
  return R"({"header":{")" + field + R"(":)" + raw + "}}";
}

// Gives the single unit of a measurement. A wrong count is recorded with EXPECT, since ASSERT
// can't be used in a function that returns a value; the test is then marked failed but goes on.
// The result refers to a unit of the list, so m has to stay alive while it is used.
const VantrelUnit& OnlyUnit(const VTCMeasurement& m) {
  const Units& us = UnitsOf(m);
  EXPECT_EQ(us.size(), 1u);
  // Static, so that the reference returned for an empty list still points to a living object after
  // the call.
  static const VantrelUnit kNone;
  return us.empty() ? kNone : us[0];
}

// Mixes the forms a unit may use: sortingNumber as the number 1 and as the text "2", cabBOperated
// as the text "false" and as a plain false. The second unit leaves out cabAOperated, which a unit
// may do without failing the document.
TEST(Decode, FullDocument) {
  auto [m, err] = Decode(R"({
    "header": {"vantrelNumber": "2401", "messageCreation": "2024-01-26T12:16:54+01:00",
               "sequenceNumber": 17, "messageType": "vantrelcomposition"},
    "vantrelComposition": {"source": "HAL", "measurementTime": "2024-01-26T12:16:53Z",
      "vantrelUnits": [
        {"sortingNumber": 1, "cabA": "A1", "cabAOperated": true, "cabB": "B1", "cabBOperated": "false", "vantrelUnit": "2401"},
        {"sortingNumber": "2", "cabA": "", "cabB": "B2", "cabBOperated": false, "vantrelUnit": "2402"}]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "2401");
  // Times are kept as the text that was sent: the +01:00 offset is neither checked against the
  // other time nor turned into UTC.
  EXPECT_EQ(m.Header.MessageCreation, "2024-01-26T12:16:54+01:00");
  EXPECT_EQ(m.Header.SequenceNumber, 17);
  EXPECT_EQ(m.Header.MessageType, "vantrelcomposition");
  EXPECT_EQ(m.VantrelComposition.Source, "HAL");
  EXPECT_EQ(m.VantrelComposition.MeasurementTime, "2024-01-26T12:16:53Z");
  const Units& us = UnitsOf(m);
  // ASSERT rather than EXPECT, because the lines below index us[0] and us[1] and would read past
  // the end of a shorter list.
  ASSERT_EQ(us.size(), 2u);
  EXPECT_EQ(us[0].SortingNumber, 1);
  EXPECT_EQ(us[0].CabA, "A1");
  EXPECT_TRUE(us[0].CabAOperated);
  EXPECT_EQ(us[0].CabB, "B1");
  EXPECT_FALSE(us[0].CabBOperated);
  EXPECT_EQ(us[0].VantrelUnit, "2401");
  EXPECT_EQ(us[1].SortingNumber, 2);
  EXPECT_EQ(us[1].CabB, "B2");
  EXPECT_EQ(us[1].VantrelUnit, "2402");
}

struct SortingCase {
  const char* raw;
  int64_t want;
};

// GoogleTest finds this overload by the type of its argument and uses it in listings and failure
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const SortingCase& c, std::ostream* os) { *os << c.raw << " gives " << c.want; }

class SortingNumberOk : public ::testing::TestWithParam<SortingCase> {};

TEST_P(SortingNumberOk, Decodes) {
  auto [m, err] = Decode(UnitDoc("sortingNumber", GetParam().raw));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(OnlyUnit(m).SortingNumber, GetParam().want);
}

// A text is read as a whole base ten integer with an optional sign, so "007" is 7 and not octal. A
// JSON number may have a fraction or an exponent and is cut toward zero: 2.9 gives 2, -2.9 gives
// -2 and 1e2 gives 100. Both ends of the int64 range are accepted as text.
INSTANTIATE_TEST_SUITE_P(
    Table, SortingNumberOk,
    ::testing::Values(SortingCase{R"("2")", 2}, SortingCase{R"("+7")", 7}, SortingCase{R"("-3")", -3},
                      SortingCase{R"("007")", 7}, SortingCase{R"("9223372036854775807")", INT64_MAX},
                      SortingCase{R"("-9223372036854775808")", INT64_MIN}, SortingCase{"2.7", 2},
                      SortingCase{"2.9", 2}, SortingCase{"-2.9", -2}, SortingCase{"1e2", 100},
                      SortingCase{"3", 3}, SortingCase{"-4", -4}, SortingCase{"-9223372036854775808", INT64_MIN},
                      // Ignored kinds keep the value (0 in a fresh unit).
                      SortingCase{"true", 0}, SortingCase{"false", 0}, SortingCase{"null", 0},
                      SortingCase{"[1,2]", 0}, SortingCase{R"({"a":1})", 0}));

struct FailCase {
  std::string body;
  const char* text;  // part of the error text
};

// The body on one line, other bytes than printable ASCII escaped, long ones cut.
void PrintTo(const FailCase& c, std::ostream* os) {
  // Works on unsigned bytes, because a negative char would index before the start of kHex. Byte
  // 0xFF becomes \xff: 255 >> 4 is 15 and 255 & 15 is 15, both 'f'. The cut at 120 counts bytes of
  // the body, so with four characters for an escaped byte the shown text can reach 480.
  std::string shown;
  for (unsigned char ch : c.body.substr(0, 120)) {
    if (ch >= 0x20 && ch < 0x7F) {
      shown += static_cast<char>(ch);
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += {'\\', 'x', kHex[ch >> 4], kHex[ch & 15]};
    }
  }
  *os << "body " << shown << (c.body.size() > 120 ? "..." : "");
}

// One test body shared by the four tables below, which differ only in the kind of failure they
// collect.
class DecodeFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFails, WithError) {
  auto [m, err] = Decode(GetParam().body);
  ASSERT_TRUE(err) << GetParam().body;
  EXPECT_THAT(err.Text(), HasSubstr(GetParam().text)) << GetParam().body;
  // Nothing of a failed document survives.
  EXPECT_TRUE(UnitsOf(m).empty());
  // Matters for bodies that fail after a good value: {"header":{"vantrelNumber":"1" is cut short
  // once "1" has been read, and the caller must still get an empty text rather than a half-filled
  // header.
  EXPECT_EQ(m.Header.VantrelNumber, "");
}

// Texts follow a stricter rule than numbers: "2.0" fails although the number 2.7 is accepted, and
// spaces, a hex prefix, underscores or a lone sign fail too. The range ends exactly at int64:
// 9223372036854775808 is one past the maximum and -9223372036854775809 one below the minimum.
INSTANTIATE_TEST_SUITE_P(
    SortingNumber, DecodeFails,
    ::testing::Values(
        FailCase{UnitDoc("sortingNumber", R"("2.0")"), R"(parsing "2.0": invalid syntax)"},
        FailCase{UnitDoc("sortingNumber", R"(" 2")"), R"(parsing " 2": invalid syntax)"},
        FailCase{UnitDoc("sortingNumber", R"("0x2")"), R"(parsing "0x2": invalid syntax)"},
        FailCase{UnitDoc("sortingNumber", R"("")"), R"(parsing "": invalid syntax)"},
        FailCase{UnitDoc("sortingNumber", R"("-")"), R"(parsing "-": invalid syntax)"},
        FailCase{UnitDoc("sortingNumber", R"("1_000")"), "invalid syntax"},
        FailCase{UnitDoc("sortingNumber", R"("9223372036854775808")"),
                 R"(parsing "9223372036854775808": value out of range)"},
        FailCase{UnitDoc("sortingNumber", R"("-9223372036854775809")"), "value out of range"},
        // Numbers that no int64 holds fail instead of wrapping.
        FailCase{UnitDoc("sortingNumber", "1e19"), "value out of range"},
        FailCase{UnitDoc("sortingNumber", "9223372036854775808"), "value out of range"},
        FailCase{UnitDoc("sortingNumber", "18446744073709551615"), "value out of range"},
        FailCase{UnitDoc("sortingNumber", "-1e300"), "value out of range"},
        FailCase{UnitDoc("sortingNumber", "123456789012345678901234"), "value out of range"}));

// Spellings are compared exactly, with no trimming and no folding of case: "true", "True" and
// "TRUE" pass in the table further down, but "tRUE" and " true" fail.
INSTANTIATE_TEST_SUITE_P(
    StringBoolean, DecodeFails,
    ::testing::Values(FailCase{UnitDoc("cabAOperated", R"("yes")"), R"(parsing "yes": invalid syntax)"},
                      FailCase{UnitDoc("cabBOperated", R"("on")"), R"("on")"},
                      FailCase{UnitDoc("cabAOperated", R"(" true")"), R"(" true")"},
                      FailCase{UnitDoc("cabAOperated", R"("tRUE")"), R"("tRUE")"},
                      FailCase{UnitDoc("cabAOperated", R"("")"), R"(parsing "")"}));

// The header's sequenceNumber is stricter than a unit's sortingNumber: it refuses the text "7",
// the fraction 1.5 and even 1e2, though that equals 100. The error gives the kind found and the
// dotted path of the field. A list index is not part of the path, so a bad element is reported
// under vantrelComposition.vantrelUnits, and a wrong top-level kind says "into value" as it has no
// path.
INSTANTIATE_TEST_SUITE_P(
    WrongKinds, DecodeFails,
    ::testing::Values(
        FailCase{HeaderDoc("sequenceNumber", "1.5"), "cannot unmarshal number 1.5 into field header.sequenceNumber"},
        FailCase{HeaderDoc("sequenceNumber", R"("7")"), "cannot unmarshal string into field header.sequenceNumber"},
        FailCase{HeaderDoc("sequenceNumber", "1e2"), "header.sequenceNumber"},
        FailCase{HeaderDoc("sequenceNumber", "9223372036854775808"), "number 9223372036854775808"},
        FailCase{HeaderDoc("sequenceNumber", "true"), "cannot unmarshal bool"},
        FailCase{HeaderDoc("vantrelNumber", "2401"), "into field header.vantrelNumber of type string"},
        FailCase{HeaderDoc("messageType", "[]"), "cannot unmarshal array into field header.messageType"},
        FailCase{HeaderDoc("messageType", "{}"), "cannot unmarshal object"},
        FailCase{R"({"header":[]})", "cannot unmarshal array into field header of type Header"},
        FailCase{R"({"header":"x"})", "cannot unmarshal string into field header"},
        FailCase{R"({"vantrelComposition":{"vantrelUnits":{}}})", "vantrelComposition.vantrelUnits"},
        FailCase{R"({"vantrelComposition":{"vantrelUnits":[1]}})", "number 1 into field vantrelComposition.vantrelUnits"},
        FailCase{UnitDoc("cabA", "true"), "into field vantrelComposition.vantrelUnits.cabA of type string"},
        FailCase{"[]", "cannot unmarshal array into value of type VTCMeasurement"},
        FailCase{"[{}]", "cannot unmarshal array"},
        FailCase{R"("text")", "cannot unmarshal string into value"},
        FailCase{"5", "cannot unmarshal number 5 into value"},
        FailCase{"true", "cannot unmarshal bool into value"}));

// 1e400 is too large for a double and is refused while the number is parsed, with "number out of
// range". Compare -1e300 above, which parses and fails only at the field, with "value out of
// range".
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeFails,
    ::testing::Values(FailCase{"", "unexpected end of input"}, FailCase{"   \n\t", "unexpected end of input"},
                      FailCase{"plain text", "syntax error"}, FailCase{R"({"header":{"vantrelNumber":"1")", "syntax error"},
                      FailCase{"{\"header\":{\"vantrelNumber\":\"\xff\"}}", "syntax error"},
                      FailCase{R"({"header":{"vantrelNumber":"\ud800"}})", "syntax error"},
                      FailCase{UnitDoc("sortingNumber", "1e400"), "number out of range"},
                      // A syntax error later on is reported even after a field rule failed.
                      FailCase{R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":"x"}]}, )", "syntax error"}));

// The name is also used as the last part of the test's name, so it has to be unique in the table
// and made of letters and digits.
struct SyntaxCase {
  const char* name;
  std::string body;
  std::string text;
};

// Names the case in test listings.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxFault : public ::testing::TestWithParam<SyntaxCase> {};

// Compares the whole text, not a part of it, so anything added to the message, such as a position
// or a piece of the body, fails here.
TEST_P(SyntaxFault, NamesTheKindAndAtMostOneCharacter) {
  auto [m, err] = Decode(GetParam().body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), GetParam().text);
}

// A body that ends inside a token differs from one with a wrong character: "tr" at the end gives
// "unexpected end of input", while "tru " blames the space. The character is shown by its sort:
// printable ASCII in quotes, a control character as U+0001, a byte outside ASCII as 0xC3. In truex
// the literal is already complete, so the x is reported as following the key:value pair.
INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxFault,
    ::testing::Values(
        SyntaxCase{"Empty", "", "syntax error: unexpected end of input"},
        SyntaxCase{"CutShortObject", R"({"header":{"vantrelNumber":"1")", "syntax error: unexpected end of input"},
        SyntaxCase{"CutShortString", R"({"header":{"vantrelNumber":"12)", "syntax error: unexpected end of input"},
        SyntaxCase{"CutShortLiteral", R"({"header":tr)", "syntax error: unexpected end of input"},
        SyntaxCase{"CutShortNumber", R"({"header":{"sequenceNumber":-)", "syntax error: unexpected end of input"},
        SyntaxCase{"PlainText", "plain text", "syntax error: invalid character 'p' looking for beginning of value"},
        SyntaxCase{"NonASCIIStart", "\xC3\xA9", "syntax error: invalid character byte 0xC3 looking for beginning of value"},
        SyntaxCase{"StrayClose", "}", "syntax error: invalid character '}' looking for beginning of value"},
        SyntaxCase{"BadLiteral", R"({"header":tru })", "syntax error: invalid character ' ' in literal"},
        SyntaxCase{"BadNumber", R"({"header":-x})", "syntax error: invalid character 'x' in numeric literal"},
        SyntaxCase{"BadFraction", R"({"header":1.e5})", "syntax error: invalid character 'e' in numeric literal"},
        SyntaxCase{"InvalidUTF8", "{\"header\":\"\xff\"}", "syntax error: invalid UTF-8 in string literal"},
        SyntaxCase{"ControlCharacter", "{\"header\":\"a\x01\"}", "syntax error: invalid character U+0001 in string literal"},
        SyntaxCase{"LoneSurrogate", R"({"header":"\ud800"})", "syntax error: invalid surrogate pair in \\u escape"},
        SyntaxCase{"BadUnicodeEscape", R"({"header":"\u12g4"})",
                   "syntax error: invalid character 'g' in \\u hexadecimal character escape"},
        SyntaxCase{"BadEscape", R"({"header":"\q"})", "syntax error: invalid character 'q' in string escape code"},
        SyntaxCase{"SingleQuotes", "{'header':1}",
                   "syntax error: invalid character '\\'' looking for beginning of object key string"},
        SyntaxCase{"KeyNotText", "{1:2}", "syntax error: invalid character '1' looking for beginning of object key string"},
        SyntaxCase{"TrailingComma", R"({"header":{},})",
                   "syntax error: invalid character '}' looking for beginning of object key string"},
        SyntaxCase{"MissingColon", R"({"header" {}})", "syntax error: invalid character '{' after object key"},
        SyntaxCase{"NumberAfterKey", R"({"header" 12})", "syntax error: invalid character '1' after object key"},
        SyntaxCase{"LiteralRunOn", R"({"header":truex})",
                   "syntax error: invalid character 'x' after object key:value pair"},
        SyntaxCase{"MissingComma", R"({"header":{} "x":1})",
                   "syntax error: invalid character '\"' after object key:value pair"},
        SyntaxCase{"ArrayMissingComma", R"({"vantrelComposition":{"vantrelUnits":[{} {}]}})",
                   "syntax error: invalid character '{' after array element"},
        SyntaxCase{"NumberOutOfRange", R"({"header":1e400})", "syntax error: number out of range"},
        SyntaxCase{"BadByteOrderMark", "\xEF\xBB{}", "syntax error: invalid byte order mark"}),
    [](const auto& info) { return info.param.name; });

TEST(Decode, SyntaxErrorTextIsShortAndTheSameForEveryBodyWithTheFault) {
  // Faults at the end of long tokens: nothing of the token may come back.
  const std::string big(900 * 1000, 'x');
  // Each pair has the same fault twice, first behind a very long token and then in a tiny document
  // under another key. Equal texts show that neither the token, its length nor the key gets into
  // the message.
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"header":{"vantrelNumber":")" + big + "\xff\"}}", "{\"a\":\"y\xfe\"}"},
      {R"({"header":{"vantrelNumber":")" + big + "\x02\"}}", "[\"\x02\"]"},
      {R"({"header":)" + big + "}", "{\"a\":x}"},
      {"{\"header\":0." + std::string(100000, '0') + "1x}", "{\"a\":0.1x}"},
      {R"({"header":{"vantrelNumber":")" + big + R"(")", R"({"a":"b)"},
      {R"({"header":{"vantrelNumber":")" + big + R"("} "next":1})", R"({"a":1 "b":2})"},
  };
  for (const auto& [large, small] : bodies) {
    auto [m1, err1] = Decode(large);
    auto [m2, err2] = Decode(small);
    ASSERT_TRUE(err1);
    ASSERT_TRUE(err2);
    EXPECT_LE(err1.Text().size(), 200u);
    EXPECT_EQ(err1.Text(), err2.Text()) << small;
    // The long tokens are mostly runs of x, so two in a row would mean that part of the body was
    // copied. A single x is allowed, as it may be the one character the message names.
    EXPECT_EQ(err1.Text().find("xx"), std::string::npos) << err1.Text();
  }
}

// A value that fails a field's rule is shown by its first 24 bytes only, whole characters.
TEST(Decode, BadValuesAreShownByTheirStartOnly) {
  // In the case with accents, 22 letters and one two-byte é fill the 24 bytes exactly, so the
  // second é is dropped and "..." takes its place. The text "short" stays under the limit and is
  // shown whole, without dots.
  const std::string big(900 * 1000, 'a');
  // 300 digits make about 7.8e299, which a double still holds. The number therefore gets past the
  // parser and fails at the field, which is the message wanted here; a few more digits, from 310
  // on, would turn it into a syntax error.
  const std::string digits(300, '7');
  const std::pair<std::string, std::string> cases[] = {
      {UnitDoc("sortingNumber", "\"" + big + "\""), R"(strconv.ParseInt: parsing "aaaaaaaaaaaaaaaaaaaaaaaa...": invalid syntax)"},
      {UnitDoc("cabAOperated", "\"" + big + "\""), R"(strconv.ParseBool: parsing "aaaaaaaaaaaaaaaaaaaaaaaa...": invalid syntax)"},
      // Cut before a character that would not fit whole.
      {UnitDoc("cabBOperated", "\"abcdefghijklmnopqrstuv\u00e9\u00e9\""), "parsing \"abcdefghijklmnopqrstuv\u00e9...\": invalid syntax"},
      {UnitDoc("sortingNumber", "\"" + digits + "\""), R"(parsing "777777777777777777777777...": value out of range)"},
      {UnitDoc("sortingNumber", digits), "cannot unmarshal number 777777777777777777777777... into field"},
      {HeaderDoc("sequenceNumber", digits + ".5"), "cannot unmarshal number 777777777777777777777777... into field"},
      {UnitDoc("sortingNumber", "\"short\""), R"(parsing "short": invalid syntax)"},
  };
  for (const auto& [body, text] : cases) {
    auto [m, err] = Decode(body);
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.Text(), HasSubstr(text));
    EXPECT_LE(err.Text().size(), 200u) << text;
  }
}

// Together with the last case of the Syntax table this fixes which error wins: a syntax error over
// a failed field rule, and a failed field rule over a wrong kind. A wrong kind is only remembered
// while reading goes on, so the "7" in the header gives way to the "yes" that comes after it.
TEST(Decode, WrongKindIsReportedAfterReadingOnAndFirstOneWins) {
  // The later field rule failure stops decoding at once and wins over an earlier wrong kind.
  auto [m1, err1] = Decode(R"({"header":{"sequenceNumber":"7"},"vantrelComposition":{"vantrelUnits":[{"cabAOperated":"yes"}]}})");
  ASSERT_TRUE(err1);
  EXPECT_THAT(err1.Text(), HasSubstr(R"(parsing "yes")"));
  // Two wrong kinds: the first is reported.
  auto [m2, err2] = Decode(R"({"header":{"vantrelNumber":1,"messageType":2}})");
  ASSERT_TRUE(err2);
  EXPECT_THAT(err2.Text(), HasSubstr("header.vantrelNumber"));
}

struct BoolCase {
  const char* raw;
  bool want;
};

void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.raw << " gives " << (c.want ? "true" : "false"); }

class StringBooleanOk : public ::testing::TestWithParam<BoolCase> {};

TEST_P(StringBooleanOk, Decodes) {
  // The two flags are separate members, so each row runs once for each. The member read below is
  // the one just sent; for rows that expect true, a value stored in the other flag would leave
  // this one false and fail.
  for (const char* field : {"cabAOperated", "cabBOperated"}) {
    auto [m, err] = Decode(UnitDoc(field, GetParam().raw));
    ASSERT_FALSE(err) << err.Text();
    const VantrelUnit& u = OnlyUnit(m);
    EXPECT_EQ(std::string(field) == "cabAOperated" ? u.CabAOperated : u.CabBOperated, GetParam().want)
        << field << " " << GetParam().raw;
  }
}

// The kind decides before the value does: the text "1" means true, but the number 1 is ignored and
// leaves the flag false.
INSTANTIATE_TEST_SUITE_P(
    Table, StringBooleanOk,
    ::testing::Values(BoolCase{"true", true}, BoolCase{"false", false}, BoolCase{R"("1")", true},
                      BoolCase{R"("t")", true}, BoolCase{R"("T")", true}, BoolCase{R"("TRUE")", true},
                      BoolCase{R"("true")", true}, BoolCase{R"("True")", true}, BoolCase{R"("0")", false},
                      BoolCase{R"("f")", false}, BoolCase{R"("F")", false}, BoolCase{R"("FALSE")", false},
                      BoolCase{R"("false")", false}, BoolCase{R"("False")", false},
                      // Ignored kinds keep the value (false in a fresh unit).
                      BoolCase{"1", false}, BoolCase{"1.5", false}, BoolCase{"null", false},
                      BoolCase{"[true]", false}, BoolCase{R"({"x":true})", false}));

// Repeats a key inside one unit so that the ignored value meets one that is already set. The
// tables above can't tell ignoring from resetting, since both end in 0 or false in a fresh unit;
// here a reset would turn 5 into 0 and the flags into false.
TEST(Decode, IgnoredKindsKeepAnEarlierValue) {
  auto [m, err] = Decode(R"({"vantrelComposition":{"vantrelUnits":[
      {"sortingNumber":5,"sortingNumber":true,"cabAOperated":"T","cabAOperated":0,"cabBOperated":true,"cabBOperated":null}]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(OnlyUnit(m).SortingNumber, 5);
  EXPECT_TRUE(OnlyUnit(m).CabAOperated);
  EXPECT_TRUE(OnlyUnit(m).CabBOperated);
}

// null leaves a text, a number or a whole header as it was, so the earlier values must survive it.
// The unit list is the exception, and the second and third documents cover it.
TEST(Decode, NullRules) {
  auto [m, err] = Decode(R"({"header":{"vantrelNumber":"1","vantrelNumber":null,"sequenceNumber":4,"sequenceNumber":null},
      "header":null,
      "vantrelComposition":{"source":"s","source":null,"vantrelUnits":[{"cabA":"x","cabA":null}]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "1");
  EXPECT_EQ(m.Header.SequenceNumber, 4);
  EXPECT_EQ(m.VantrelComposition.Source, "s");
  EXPECT_EQ(OnlyUnit(m).CabA, "x");

  // null empties the unit list.
  auto [m2, err2] = Decode(R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":1}],"vantrelUnits":null}})");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(UnitsOf(m2).empty());
  // Checks the pointer itself: after null the measurement still owns a list, one with no units in
  // it.
  ASSERT_NE(m2.VantrelComposition.VantrelUnits, nullptr);

  // A null element is a unit left at its zero value.
  auto [m3, err3] = Decode(R"({"vantrelComposition":{"vantrelUnits":[null,{"sortingNumber":2}]}})");
  ASSERT_FALSE(err3) << err3.Text();
  // The null element takes a place in the list, which puts the unit numbered 2 at index 1;
  // dropping it would shift the later units forward.
  ASSERT_EQ(UnitsOf(m3).size(), 2u);
  EXPECT_EQ(UnitsOf(m3)[0].SortingNumber, 0);
  EXPECT_EQ(UnitsOf(m3)[1].SortingNumber, 2);
}

// null is accepted as a whole document, unlike the arrays, texts and numbers in WrongKinds. In the
// third body the header sits inside the unknown key "bar", so its "9" must not be taken for the
// real header's value.
TEST(Decode, EmptyDocumentsGiveAnEmptyMeasurement) {
  for (const char* body : {"{}", "null", R"({"foo":1,"bar":{"header":{"vantrelNumber":"9"}},"baz":[1,{"a":[]}]})",
                           R"({"vantrelComposition":{"vantrelUnits":[]}})"}) {
    auto [m, err] = Decode(body);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(m.Header.VantrelNumber, "") << body;
    EXPECT_EQ(m.Header.SequenceNumber, 0) << body;
    EXPECT_TRUE(UnitsOf(m).empty()) << body;
  }
}

// The skipped parts hold known names on purpose: "extra" has a vantrelNumber and "unknown" has a
// cabA. Both come after the real values, so if a skipped object were decoded, "no" and "z" would
// overwrite "9" and "a".
TEST(Decode, KeysMatchWithoutRegardToCaseAndUnknownKeysAreSkipped) {
  auto [m, err] = Decode(R"({"HEADER":{"VANTRELNUMBER":"9","MessageCreation":"t","SEQUENCENUMBER":3,"messagetype":"x",
      "extra":{"vantrelNumber":"no"}},"VantrelComposition":{"SOURCE":"s","vantrelunits":[{"SortingNumber":"1","CABA":"a",
      "CabAoperated":"t","cabb":"b","CABBOPERATED":true,"VANTRELUNIT":"u","unknown":[{"cabA":"z"}]}]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "9");
  EXPECT_EQ(m.Header.MessageCreation, "t");
  EXPECT_EQ(m.Header.SequenceNumber, 3);
  EXPECT_EQ(m.Header.MessageType, "x");
  EXPECT_EQ(m.VantrelComposition.Source, "s");
  const VantrelUnit& u = OnlyUnit(m);
  EXPECT_EQ(u.SortingNumber, 1);
  EXPECT_EQ(u.CabA, "a");
  EXPECT_TRUE(u.CabAOperated);
  EXPECT_EQ(u.CabB, "b");
  EXPECT_TRUE(u.CabBOperated);
  EXPECT_EQ(u.VantrelUnit, "u");
}

TEST(Decode, DuplicateKeysDecodeOverEarlierValues) {
  auto [m, err] = Decode(R"({"header":{"vantrelNumber":"1","messageType":"a"},"header":{"vantrelNumber":"2"},
      "vantrelComposition":{"vantrelUnits":[{"sortingNumber":1,"cabA":"x"},{"sortingNumber":2}]},
      "vantrelComposition":{"vantrelUnits":[{"sortingNumber":3}]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "2");
  EXPECT_EQ(m.Header.MessageType, "a");  // nested objects merge
  // The later list is decoded over the earlier one: element by element, cut to its length.
  const VantrelUnit& u = OnlyUnit(m);
  // The second list puts 3 into the unit already at index 0, which keeps its cabA "x" because the
  // new element doesn't name that key. The old second unit is cut off, as the new list has one
  // element.
  EXPECT_EQ(u.SortingNumber, 3);
  EXPECT_EQ(u.CabA, "x");
}

// Reading ends at the brace that closes the first value, so what follows is not even checked for
// syntax. Code that needs to know whether the body held anything more can't learn it from the
// error.
TEST(Decode, OnlyTheFirstValueIsRead) {
  auto [m, err] = Decode(R"({"header":{"vantrelNumber":"1"}} trailing {garbage)");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "1");
}

// Both limits must come back exactly. A double can't hold 9223372036854775807 and would round it
// up to 9223372036854775808, so the digits have to be read as an integer.
TEST(Decode, SequenceNumberRange) {
  for (auto [raw, want] : std::vector<std::pair<std::string, int64_t>>{
           {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"-0", 0}, {"0", 0}}) {
    auto [m, err] = Decode(HeaderDoc("sequenceNumber", raw));
    ASSERT_FALSE(err) << raw << ": " << err.Text();
    EXPECT_EQ(m.Header.SequenceNumber, want) << raw;
  }
}

// A skip that called itself for each bracket would go 100,000 calls deep here and could run out of
// stack. The header stands after the nested value to show that reading resumes at the right level
// once all brackets are closed.
TEST(Decode, DeepNestingInUnknownKeysIsSkippedSafely) {
  std::string body = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"header":{"vantrelNumber":"5"}})";
  auto [m, err] = Decode(body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Header.VantrelNumber, "5");
}

}  // namespace
}  // namespace vantrelcomposition
