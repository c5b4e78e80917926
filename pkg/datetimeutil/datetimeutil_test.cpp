/*
 * Tests parsing, printing and calendar arithmetic for RFC 3339 times. Accepted and refused texts
 * run as parameterized tables, each text going through both ParseRFC339Time and ToRFC3339DateTime,
 * so the two must agree on what is an error. A further table pins the exact error wording and how
 * long inputs are cut. The remaining tests cover the year limits, truncation to milliseconds, the
 * round trip between days and dates, and the clock.
 */
#include "pkg/datetimeutil/datetimeutil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace datetimeutil {
namespace {

// One text with the instant it must give. sec is already UTC, while offset keeps the zone in
// seconds, so "-05:30" is -19800.
struct ParseCase {
  const char* in;
  int64_t sec;
  int32_t nsec;
  int32_t offset;
  const char* utc;  // ToRFC3339DateTime
};

// GoogleTest finds this overload by argument lookup and shows the input text in failures; without
// it the struct would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.in; }

class ParseAccepted : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT lines stop a case whose parse failed, so the zero time is not compared field by
// field.
TEST_P(ParseAccepted, ReadsInstantOffsetAndUTCForm) {
  const auto& c = GetParam();
  auto [t, err] = ParseRFC339Time(c.in);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Time.sec, c.sec);
  EXPECT_EQ(t.Time.nsec, c.nsec);
  EXPECT_EQ(t.Time.offset_sec, c.offset);
  auto [utc, uerr] = ToRFC3339DateTime(c.in);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(utc, c.utc);
}

// The rows cover both zones, point and comma, leap days and the first and last year. In the -05:30
// row 11:16:54 becomes 16:46:54 UTC, that is 19800 seconds later. Before 1970 the nanoseconds
// still count forward from sec: 23:59:59.25 is second -1 plus 250000000. The last instant of 9999
// is truncated to .999, so it does not round into the year 10000.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseAccepted,
    ::testing::Values(
        ParseCase{"2024-01-26T11:16:54Z", 1706267814, 0, 0, "2024-01-26T11:16:54.000Z"},
        ParseCase{"2024-01-26T11:16:54.5Z", 1706267814, 500000000, 0, "2024-01-26T11:16:54.500Z"},
        ParseCase{"2024-01-26T11:16:54,5Z", 1706267814, 500000000, 0, "2024-01-26T11:16:54.500Z"},
        ParseCase{"2024-01-26T11:16:54+00:00", 1706267814, 0, 0, "2024-01-26T11:16:54.000Z"},
        ParseCase{"2024-01-26T11:16:54-05:30", 1706287614, 0, -19800, "2024-01-26T16:46:54.000Z"},
        ParseCase{"2024-01-26T12:16:54.1234+01:00", 1706267814, 123400000, 3600, "2024-01-26T11:16:54.123Z"},
        ParseCase{"2024-01-26T12:16:54,999+01:00", 1706267814, 999000000, 3600, "2024-01-26T11:16:54.999Z"},
        // Digits beyond the ninth are dropped, not rounded.
        ParseCase{"2024-01-26T11:16:54.1239999999999Z", 1706267814, 123999999, 0, "2024-01-26T11:16:54.123Z"},
        ParseCase{"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59.000Z"},
        ParseCase{"1969-12-31T23:59:59.25Z", -1, 250000000, 0, "1969-12-31T23:59:59.250Z"},
        ParseCase{"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00.000Z"},
        ParseCase{"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00.000Z"},
        ParseCase{"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999Z"},
        ParseCase{"2000-02-29T00:00:00+23:59", 951696060, 0, 86340, "2000-02-28T00:01:00.000Z"}));

class ParseRefused : public ::testing::TestWithParam<const char*> {};

// The inputs here are shorter than the quoting limit, so the error must hold each one whole; for
// the empty text that is a bare pair of quotes. kZeroTime prints as 0001-01-01T00:00:00.000Z, a
// time that can also be parsed, so callers must look at the error to tell a failure.
TEST_P(ParseRefused, GivesZeroTimeAndNamesTheText) {
  const std::string in = GetParam();
  auto [t, err] = ParseRFC339Time(in);
  ASSERT_TRUE(err) << in;
  EXPECT_TRUE(t.Time.IsZero());
  EXPECT_NE(err.Text().find("\"" + in + "\""), std::string::npos) << err.Text();
  auto [utc, uerr] = ToRFC3339DateTime(in);
  EXPECT_TRUE(uerr);
  EXPECT_EQ(utc, "");
}

// Near misses, mostly one step away from a good text: lower-case letters, a missing zone or
// seconds, days that the month lacks, fields of the wrong width, and blanks or signs around the
// text. "2024-01-26T11:16:54+01:00Z" ends in Z, so it is read in the Z form and fails at the plus
// sign. Second 60 is refused as well.
INSTANTIATE_TEST_SUITE_P(Texts, ParseRefused,
                         ::testing::Values("", "2024-01-26T11:16:54", "2024-01-26 11:16:54Z", "2024-01-26T11:16:54z",
                                           "2024-01-26t11:16:54Z", "2024-01-26T11:16Z", "2024-02-30T00:00:00Z",
                                           "2023-02-29T00:00:00Z", "2024-01-26T24:00:00Z", "2024-01-26T11:60:00Z",
                                           "2024-01-26T11:16:60Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
                                           "2024-01-00T00:00:00Z", "24-01-26T11:16:54Z", "02024-01-26T11:16:54Z",
                                           "2024-1-26T11:16:54Z", "2024-01-26T11:16:54.Z", "2024-01-26T11:16:54.5",
                                           "2024-01-26T11:16:54+0100", "2024-01-26T11:16:54+01",
                                           "2024-01-26T11:16:54+24:00", "2024-01-26T11:16:54+01:60",
                                           "2024-01-26T11:16:54+01:00 ", " 2024-01-26T11:16:54Z",
                                           "2024-01-26T11:16:54ZZ", "2024-01-26T11:16:54+01:00Z", "Z",
                                           "+2024-01-26T11:16:54Z", "2024-01-26T11:16:54.5x+01:00"));

// Repeats a piece of several bytes, which std::string(n, c) cannot do for characters such as "ä".
std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The texts are std::string because many are put together at run time. The name becomes part of
// the test name, so it must be unique and hold just letters, digits and underscores.
struct ErrorTextCase {
  const char* name;
  std::string in;
  std::string want;
};

// Prints the short name, as an input may be 900 KiB long.
void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }

class ErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

// The error reaches the log as message and field, and the answer of callers: a short bad
// value is quoted whole, a long one only by its start.
TEST_P(ErrorText, QuotesAtMostTheStartOfTheValue) {
  const auto& c = GetParam();
  auto [t, err] = ParseRFC339Time(c.in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), c.want);
  // The bound must hold for the 900 KiB inputs too, since the value and the remainder in the
  // message are each cut on their own.
  EXPECT_LT(err.Text().size(), 256u);
  auto [utc, uerr] = ToRFC3339DateTime(c.in);
  ASSERT_TRUE(uerr);
  EXPECT_EQ(uerr.Text(), c.want);
}

// Far beyond the 64 bytes that are quoted, so an uncut copy in an error would show at once.
const std::string kBig(900 * 1024, 'x');
const std::string kCut64 = std::string(64, 'x') + "...";

// The boundary rows count bytes: the 25-byte time plus 39 makes 64 and is quoted whole, while plus
// 40 makes 65 and is cut with "...", though its 40-byte remainder still fits. Forty "ä" are 80
// bytes, cut after 32 characters. With 63 bytes before a three-byte character, the cut falls back
// to 63.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorText,
    ::testing::Values(
        ErrorTextCase{"NoZone", "2024-01-26T11:16:54",
                      R"(parsing time "2024-01-26T11:16:54" as "YYYY-MM-DDThh:mm:ss+hh:mm": cannot parse "")"},
        ErrorTextCase{"BlankForT", "2024-01-26 11:16:54Z",
                      R"(parsing time "2024-01-26 11:16:54Z" as "YYYY-MM-DDThh:mm:ssZ": cannot parse " 11:16:54Z")"},
        ErrorTextCase{"NoSuchDay", "2024-02-30T00:00:00Z",
                      R"(parsing time "2024-02-30T00:00:00Z" as "YYYY-MM-DDThh:mm:ssZ": day out of range)"},
        ErrorTextCase{"TrailingBlank", "2024-01-26T11:16:54+01:00 ",
                      R"(parsing time "2024-01-26T11:16:54+01:00 " as "YYYY-MM-DDThh:mm:ss+hh:mm": extra text " ")"},
        // The usual VED2 form, longer than the decoder's quote.
        ErrorTextCase{"OffsetOutOfRangeWithFraction", "2024-01-26T12:16:54.123+01:60",
                      R"(parsing time "2024-01-26T12:16:54.123+01:60" as "YYYY-MM-DDThh:mm:ss.fff+hh:mm": )"
                      "time zone offset out of range"},
        ErrorTextCase{"NanosecondsBadOffset", "2024-01-26T12:16:54.123456789+01:00x",
                      R"(parsing time "2024-01-26T12:16:54.123456789+01:00x" as "YYYY-MM-DDThh:mm:ss.fff+hh:mm": )"
                      R"(extra text "x")"},
        ErrorTextCase{"Exactly64", "2024-01-26T11:16:54+01:00" + std::string(39, 'x'),
                      R"(parsing time "2024-01-26T11:16:54+01:00)" + std::string(39, 'x') +
                          R"(" as "YYYY-MM-DDThh:mm:ss+hh:mm": extra text ")" + std::string(39, 'x') + "\""},
        ErrorTextCase{"Bytes65", "2024-01-26T11:16:54+01:00" + std::string(40, 'x'),
                      R"(parsing time "2024-01-26T11:16:54+01:00)" + std::string(39, 'x') +
                          R"(..." as "YYYY-MM-DDThh:mm:ss+hh:mm": extra text ")" + std::string(40, 'x') + "\""},
        ErrorTextCase{"Huge", kBig,
                      R"(parsing time ")" + kCut64 + R"(" as "YYYY-MM-DDThh:mm:ss+hh:mm": cannot parse ")" + kCut64 +
                          "\""},
        ErrorTextCase{"HugeExtraText", "2024-01-26T11:16:54Z" + std::string(900 * 1024, 'Z'),
                      R"(parsing time "2024-01-26T11:16:54Z)" + std::string(44, 'Z') +
                          R"(..." as "YYYY-MM-DDThh:mm:ssZ": extra text ")" + std::string(64, 'Z') + R"(...")"},
        ErrorTextCase{"HugeFractionBadOffset", "2024-01-26T11:16:54." + std::string(900 * 1024, '1') + "+01:60",
                      R"(parsing time "2024-01-26T11:16:54.)" + std::string(44, '1') +
                          R"(..." as "YYYY-MM-DDThh:mm:ss.fff+hh:mm": time zone offset out of range)"},
        // The cut never splits a character.
        ErrorTextCase{"TwoByteCharacters", Repeat("ä", 40),
                      R"(parsing time ")" + Repeat("ä", 32) + R"(..." as "YYYY-MM-DDThh:mm:ss+hh:mm": cannot parse ")" +
                          Repeat("ä", 32) + R"(...")"},
        ErrorTextCase{"ThreeByteStraddles64", std::string(63, 'x') + "€" + kBig,
                      R"(parsing time ")" + std::string(63, 'x') +
                          R"(..." as "YYYY-MM-DDThh:mm:ss+hh:mm": cannot parse ")" + std::string(63, 'x') + R"(...")"}),
    [](const auto& info) { return std::string(info.param.name); });

// These texts parse well but land at 00:30 on 10000-01-01 in UTC. The error comes from the range
// check in ToRFC3339DateTime, not from the parser, and must shorten its quote in the same way.
TEST(ToRFC3339DateTime, OutsideTheYearsQuotesAtMostTheStartOfTheValue) {
  const ErrorTextCase cases[] = {
      {"Short", "9999-12-31T23:30:00-01:00",
       R"(time "9999-12-31T23:30:00-01:00" is outside the years 0000 to 9999 in UTC)"},
      {"HugeFraction", "9999-12-31T23:30:00." + std::string(900 * 1024, '0') + "-01:00",
       R"(time "9999-12-31T23:30:00.)" + std::string(44, '0') + R"(..." is outside the years 0000 to 9999 in UTC)"},
  };
  for (const auto& c : cases) {
    auto [utc, err] = ToRFC3339DateTime(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(utc, "") << c.name;
  }
}

// The offset alone moves each of these out of range: the first falls on the last day of the year
// before 0000, the second on the first day of 10000. ParseRFC339Time must still accept both.
TEST(ToRFC3339DateTime, RefusesUTCYearsOutsideTheFixedWidth) {
  for (const char* in : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    auto [parsed, perr] = ParseRFC339Time(in);
    EXPECT_FALSE(perr) << in;
    auto [utc, err] = ToRFC3339DateTime(in);
    EXPECT_TRUE(err) << in;
    EXPECT_EQ(utc, "") << in;
  }
}

struct FormatCase {
  util::Time t;
  const char* want;
};

// Braces fill seconds, nanoseconds and offset. 999999999 nanoseconds print as .999, so truncation
// carries nothing into the seconds, and second -1 with 999000000 is the last millisecond of 1969.
TEST(RFC3339String, UTCWithTruncatedMilliseconds) {
  const FormatCase cases[] = {
      {{1706267814, 123900000, 0}, "2024-01-26T11:16:54.123Z"},
      {{1706267814, 999999999, 0}, "2024-01-26T11:16:54.999Z"},
      {{1706267814, 120000000, 3600}, "2024-01-26T11:16:54.120Z"},  // offset does not move the instant
      {{0, 0, 0}, "1970-01-01T00:00:00.000Z"},
      {{-1, 999000000, 0}, "1969-12-31T23:59:59.999Z"},
      {util::kZeroTime, "0001-01-01T00:00:00.000Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00.000Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(RFC3339Time{c.t}.RFC3339String(), c.want);
}

TEST(CivilDays, RoundTripsAcrossEras) {
  // The range runs from before the year 0 to beyond 10000, so the branches that round negative
  // values down are reached too. The step of 97 does not divide the 146097 days of an era, so the
  // samples fall on other days from one era to the next.
  for (int64_t days = -800000; days <= 3000000; days += 97) {
    CivilDate d = CivilFromDays(days);
    ASSERT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
  }
}

TEST(Now, ComesFromTheClock) {
  // A fixed time with more than milliseconds shows that Now keeps all nine digits, while the text
  // form drops the last six.
  util::FakeClock clock(util::Time{1706267814, 123456789, 0});
  EXPECT_EQ(Now(clock).Time, (util::Time{1706267814, 123456789, 0}));
  EXPECT_EQ(ToCurrentTimeRFC339(clock), "2024-01-26T11:16:54.123Z");
}

// The real time cannot be predicted, so just the shape is checked: 24 characters, a final Z, and a
// text that the parser reads back.
TEST(ToCurrentTimeRFC339, SystemClockGivesTheFixedForm) {
  std::string s = ToCurrentTimeRFC339(*util::SystemClock());
  EXPECT_EQ(s.size(), 24u);
  EXPECT_EQ(s.back(), 'Z');
  auto [t, err] = ParseRFC339Time(s);
  EXPECT_FALSE(err) << s;
}

}  // namespace
}  // namespace datetimeutil
