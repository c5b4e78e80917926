#include <clocale>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "util/text.h"

namespace util {
namespace {

TEST(ToUpper, UnicodeMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc xyz 09_-", "ABC XYZ 09_-"},
      {"äöüàéÿ", "ÄÖÜÀÉŸ"},
      {"straße", "STRAßE"},  // no single upper-case code point
      {"łódź čřž", "ŁÓDŹ ČŘŽ"},
      {"ıſ", "IS"},
      {"αβγ ως", "ΑΒΓ ΩΣ"},
      {"москва", "МОСКВА"},
      {"ẞ already", "ẞ ALREADY"},
      {"ƀ", "Ƀ"},                  // Latin Extended-B
      {"աբգ", "ԱԲԳ"},              // Armenian
      {"ǅ", "Ǆ"},                  // title case to upper case
      {"𐐨", "𐐀"},                  // Deseret, beyond the Basic Multilingual Plane
      {"中文 ١٢٣", "中文 ١٢٣"},  // no case
      {"a\xff" "b", "A\xEF\xBF\xBD" "B"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no code point
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToUpper(in), want) << in;
  }
}

TEST(ToUpper, LeavesTheGlobalLocaleAlone) {
  ToUpper("ա");
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
  EXPECT_EQ(std::to_string(1.5), "1.500000");
}

TEST(DecodeRune, WellFormedSequencesOnly) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t n;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA4", 0xE4, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kReplacementChar, 0},              // cut short
      {"\xC3(", kReplacementChar, 0},             // not a continuation byte
      {"\xE2\x28\xA8", kReplacementChar, 0},      // second of three is not a continuation byte
      {"\xF0\x9F\x98(", kReplacementChar, 0},     // last of four is not a continuation byte
      {"\xC0\x80", kReplacementChar, 0},          // overlong
      {"\xED\xB0\x80", kReplacementChar, 0},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 0},  // beyond U+10FFFF
      {"\x80", kReplacementChar, 0},
      {"\xFF", kReplacementChar, 0},
  };
  for (const auto& c : cases) {
    std::size_t n = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, n), c.cp) << c.in;
    EXPECT_EQ(n, c.n) << c.in;
  }
}

TEST(AppendRune, RoundTripsEveryLength) {
  for (char32_t cp : {U'a', U'\u00E4', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, cp);
    std::size_t n;
    EXPECT_EQ(DecodeRune(s, 0, n), cp);
    EXPECT_EQ(n, s.size());
  }
}

}  // namespace
}  // namespace util
