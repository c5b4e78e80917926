#include <clocale>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/util/text.h"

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

TEST(TruncateUTF8, CutsOnlyBetweenSequences) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde"},
      {"abc\xC3\xA4", 4, "abc"},                       // two bytes across the cut
      {"ab\xE2\x82\xAC", 4, "ab"},                    // three bytes, one kept
      {"a\xE2\x82\xAC", 3, "a"},                      // three bytes, two kept
      {"ab\xE2\x82\xAC" "x", 5, "ab\xE2\x82\xAC"},     // ends exactly at the cut
      {"a\xF0\x9F\x98\x80", 4, "a"},                  // four bytes, three kept
      {"\xF0\x9F\x98\x80", 3, ""},
      {"x\xF0\x9F\x98\x80", 2, "x"},
      {"\xF0\x9F\x98\x80\x80", 4, "\xF0\x9F\x98\x80"},  // a stray byte after a whole sequence
      {"\xC3\xA4", 0, ""},
      {"ab\xC3(", 3, "ab\xC3"},                        // a broken sequence is single bytes
      {"a\xE2\x82", 2, "a\xE2"},                       // cut short by the end of the text
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << c.in << " max " << c.max;
  }
}

TEST(TruncateUTF8, KeepsAsManyWholeCharactersAsFitAtEveryLength) {
  const std::string s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA4";
  for (std::size_t max = 0; max <= s.size() + 1; ++max) {
    std::string_view got = TruncateUTF8(s, max);
    ASSERT_LE(got.size(), max);
    ASSERT_EQ(got, std::string_view(s).substr(0, got.size()));
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < got.size()) {
      DecodeRune(got, i, n);
      ASSERT_GT(n, 0u) << "split character at max " << max;
      i += n;
    }
    if (got.size() < s.size()) {
      DecodeRune(s, got.size(), n);
      EXPECT_GT(got.size() + n, max) << "the next character would have fit at max " << max;
    }
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\u00A0\u0085\u1680x\u2000\u200A\u2028\u2029\u202F\u205F\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is no white space
      {"\u00A0", ""},
      {"", ""},
      {"x\xC2", "x\xC2"},      // a cut sequence is kept
      {"\xC2 x", "\xC2 x"},    // an invalid byte ends the white space
      {"x \xA0", "x \xA0"},    // a lone continuation byte is not NBSP
      {"\xE2\x80 ", "\xE2\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << in;
  }
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(kReplacementChar));
}

TEST(ASCIICase, OnlyASCIILettersChange) {
  EXPECT_EQ(ToLowerASCII("AbZ-09 ÄÉ"), "abz-09 ÄÉ");
  EXPECT_EQ(ToUpperASCII("aBz-09 äé"), "ABZ-09 äé");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Ä", "ä"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("[", "{"));  // differ only in the bit that separates letter cases
}

TEST(ParseBoolWord, TheTwelveWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolWord(w), true) << w;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolWord(w), false) << w;
  for (const char* w : {"", "yes", "tRUE", " true", "01", "on"}) EXPECT_EQ(ParseBoolWord(w), std::nullopt) << w;
}

TEST(ParseDecimal, SignDigitsAndRange) {
  struct Case {
    const char* in;
    IntStatus st;
    int64_t value;
  } cases[] = {
      {"0", IntStatus::Ok, 0},
      {"+12", IntStatus::Ok, 12},
      {"-5", IntStatus::Ok, -5},
      {"007", IntStatus::Ok, 7},
      {"9223372036854775807", IntStatus::Ok, INT64_MAX},
      {"-9223372036854775808", IntStatus::Ok, INT64_MIN},
      {"9223372036854775808", IntStatus::Range, 42},
      {"-9223372036854775809", IntStatus::Range, 42},
      {"99999999999999999999", IntStatus::Range, 42},
      {"99999999999999999999x", IntStatus::Syntax, 42},  // the wrong character counts first
      {"", IntStatus::Syntax, 42},
      {"+", IntStatus::Syntax, 42},
      {"+-1", IntStatus::Syntax, 42},
      {"--1", IntStatus::Syntax, 42},
      {" 1", IntStatus::Syntax, 42},
      {"1 ", IntStatus::Syntax, 42},
      {"1_000", IntStatus::Syntax, 42},
      {"0x10", IntStatus::Syntax, 42},
      {"1.0", IntStatus::Syntax, 42},
  };
  for (const auto& c : cases) {
    int64_t v = 42;
    EXPECT_EQ(ParseDecimal(c.in, v), c.st) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }
}

TEST(ParseDigits, Bases) {
  uint64_t v = 0;
  EXPECT_EQ(ParseDigits("1f", 16, v), IntStatus::Ok);
  EXPECT_EQ(v, 31u);
  EXPECT_EQ(ParseDigits("1F", 16, v), IntStatus::Ok);
  EXPECT_EQ(v, 31u);
  EXPECT_EQ(ParseDigits("101", 2, v), IntStatus::Ok);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ParseDigits("18446744073709551615", 10, v), IntStatus::Ok);
  EXPECT_EQ(v, UINT64_MAX);
  v = 7;
  EXPECT_EQ(ParseDigits("18446744073709551616", 10, v), IntStatus::Range);
  EXPECT_EQ(ParseDigits("12", 2, v), IntStatus::Syntax);
  EXPECT_EQ(ParseDigits("9", 8, v), IntStatus::Syntax);
  EXPECT_EQ(ParseDigits("-1", 10, v), IntStatus::Syntax);
  EXPECT_EQ(ParseDigits("+1", 10, v), IntStatus::Syntax);
  EXPECT_EQ(ParseDigits("", 10, v), IntStatus::Syntax);
  EXPECT_EQ(v, 7u);
}

}  // namespace
}  // namespace util
