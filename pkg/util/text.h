#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text rules shared by every package.
namespace util {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] and sets n to its length. Bytes that are not a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) give
// kReplacementChar with n = 0; the caller then steps over one byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& n);
// Appends the UTF-8 form of cp.
void AppendRune(std::string& out, char32_t cp);

// Unicode's upper-case mapping of each code point (a letter without a single upper-case
// code point, such as ß, stays); invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);

}  // namespace util
