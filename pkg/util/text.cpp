#include "pkg/util/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <system_error>

namespace util {

namespace {

// The C library's Unicode character data, through a locale object of its own so that the
// process's global locale (number formatting and the like) stays "C". Made once, never freed.
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;
  }();
  return loc;
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  locale_t loc = UnicodeLocale();
  // Without the locale (a stripped system) only ASCII letters change.
  if (loc == locale_t{}) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

}  // namespace

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& n) {
  n = 0;
  if (i >= s.size()) return kReplacementChar;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    n = 1;
    return c;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  if (i + len > s.size()) return kReplacementChar;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacementChar;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
  n = len;
  return cp;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view TruncateUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Sequences never overlap and are at most four bytes long, so only one that starts in the
  // last three kept bytes can reach past the cut.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const std::size_t i = max - back;
    std::size_t n;
    DecodeRune(s, i, n);
    if (n > back) return s.substr(0, i);
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return s.substr(0, max);
}

std::string ShortenedText(std::string_view s, std::size_t max, std::string_view mark) {
  if (s.size() <= max) return std::string(s);
  std::string out(TruncateUTF8(s, max));
  out += mark;
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t c = DecodeRune(s, i, n);
    AppendRune(out, UpperRune(c));
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n;
    char32_t c = DecodeRune(s, 0, n);
    if (n == 0 || !IsSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n;
    char32_t c = DecodeRune(s, start, n);
    if (n != s.size() - start || !IsSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<bool> ParseBoolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

IntStatus ParseDigits(std::string_view s, int base, uint64_t& out) {
  if (s.empty()) return IntStatus::Syntax;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars also stops at a wrong character after too many digits: that is a syntax fault.
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) return IntStatus::Syntax;
  if (ec == std::errc::result_out_of_range) return IntStatus::Range;
  out = v;
  return IntStatus::Ok;
}

IntStatus ParseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  IntStatus st = ParseDigits(digits, 10, mag);
  if (st != IntStatus::Ok) return st;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative ? mag > kMinMagnitude : mag >= kMinMagnitude) return IntStatus::Range;
  out = negative ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  return IntStatus::Ok;
}

}  // namespace util
