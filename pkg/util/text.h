#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text rules shared by every package: UTF-8, Unicode case and white space, ASCII case,
// the boolean words and decimal integers.
namespace util {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] and sets n to its length. Bytes that are not a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) give
// kReplacementChar with n = 0; the caller then steps over one byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& n);
// Appends the UTF-8 form of cp.
void AppendRune(std::string& out, char32_t cp);
// The longest start of s of at most max bytes that does not split a well-formed UTF-8
// sequence; a byte outside such a sequence stands alone, as DecodeRune steps over it.
std::string_view TruncateUTF8(std::string_view s, std::size_t max);
// How an error text or a log line quotes a value of any length: s unchanged when at most max
// bytes long, else TruncateUTF8(s, max) followed by mark.
std::string ShortenedText(std::string_view s, std::size_t max, std::string_view mark = "...");

// Unicode's upper-case mapping of each code point (a letter without a single upper-case
// code point, such as ß, stays); invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);
// Unicode white space (the White_Space property): blanks, tabs, line breaks, NBSP and the like.
bool IsSpace(char32_t c);
// s without the Unicode white space around it.
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// The boolean words: "1", "t", "T", "TRUE", "true", "True" and their false counterparts
// "0", "f", "F", "FALSE", "false", "False"; nothing for any other text.
std::optional<bool> ParseBoolWord(std::string_view s);

// Both leave out as it is unless the text is Ok.
enum class IntStatus { Ok, Syntax, Range };
// An optional "+" or "-" followed by decimal digits and nothing else, within int64. A text
// with a wrong character is a syntax fault even when its digits would also be out of range.
IntStatus ParseDecimal(std::string_view s, int64_t& out);
// Digits of the base (2 to 36) and nothing else, no sign, within uint64; syntax before range
// as above.
IntStatus ParseDigits(std::string_view s, int base, uint64_t& out);

}  // namespace util
