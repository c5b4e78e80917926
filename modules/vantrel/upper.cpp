/*
 * Case mapping runs as a decode, map, encode loop over code points. ToUpper walks the bytes,
 * Decode reports how far to advance, UpperRune maps by range arithmetic, and Encode appends the
 * result. No state is kept between calls, so calls on separate strings don't affect each other.
 */
#include "vantrel/upper.h"

namespace vantrel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; sets n to the bytes used (1 for an invalid byte).
char32_t Decode(std::string_view s, std::size_t i, std::size_t& n) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise turn negative and
  // break the comparisons and shifts.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  n = 1;
  if (c < 0x80) return c;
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
    return kReplacement;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return kReplacement;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past Unicode's end and surrogates. C0 80 decodes to 0, below
  // min 0x80, so it is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  // Set only on success. After a failure the caller moves one byte, so C3 41 gives U+FFFD and then
  // 'A'.
  n = len;
  return cp;
}

// Does no range check; it relies on Decode never returning a surrogate or a value above 0x10FFFF.
// Example: 0xC9 becomes C3 89.
void Encode(char32_t cp, std::string& out) {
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

bool In(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Blocks where upper and lower case alternate: the lower-case letter is the odd (or, with
// odd_upper, the even) one of each pair.
char32_t Paired(char32_t c, bool odd_upper) {
  // With odd_upper false, 0x101 gives 0x100; with it true, 0x13A gives 0x139. Upper-case input
  // comes back unchanged.
  bool odd = (c & 1) != 0;
  return odd != odd_upper ? c - 1 : c;
}

char32_t UpperRune(char32_t c) {
  if (In(c, 'a', 'z')) return c - 32;
  if (c < 0x80) return c;
  if (c == 0xB5) return 0x39C;
  // 0xF7 is the division sign, which sits among the letters but has no case.
  if (In(c, 0xE0, 0xFE) && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  // The gaps between these ranges are deliberate: the pairing breaks at 0x130, 0x131 and 0x138,
  // and the parity flips from 0x139 to 0x148.
  if (In(c, 0x100, 0x12F) || In(c, 0x132, 0x137) || In(c, 0x14A, 0x177)) return Paired(c, false);
  if (c == 0x131) return 'I';
  if (In(c, 0x139, 0x148) || In(c, 0x179, 0x17E)) return Paired(c, true);
  if (c == 0x17F) return 'S';
  if (c == 0x3AC) return 0x386;
  if (In(c, 0x3AD, 0x3AF)) return c - 37;
  if (In(c, 0x3B1, 0x3C1) || In(c, 0x3C3, 0x3CB)) return c - 32;
  // Final sigma shares its capital with 0x3C3; subtracting 32 would give the unassigned 0x3A2.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3CC) return 0x38C;
  if (In(c, 0x3CD, 0x3CE)) return c - 63;
  if (In(c, 0x430, 0x44F)) return c - 32;
  if (In(c, 0x450, 0x45F)) return c - 80;
  if (In(c, 0x460, 0x481) || In(c, 0x48A, 0x4BF)) return Paired(c, false);
  if (In(c, 0x1E00, 0x1E95) || In(c, 0x1EA0, 0x1EFF)) return Paired(c, false);
  if (In(c, 0xFF41, 0xFF5A)) return c - 32;
  return c;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t c = Decode(s, i, n);
    Encode(UpperRune(c), out);
    i += n;
  }
  return out;
}

}  // namespace vantrel
