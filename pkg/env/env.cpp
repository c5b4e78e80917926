#include "env/env.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "util/process.h"

namespace env {

namespace {

// Upper-cases ASCII letters and the two non-ASCII letters whose upper case is ASCII
// (dotless i and long s), so "yeſ" reads as YES the way a Unicode mapping would.
std::string Upper(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Length of the Unicode white space at s[i] (0 when none).
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(i + 1) == 0x80) {
    unsigned char d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back over one white-space character, if the text ends in one.
    std::size_t found = 0;
    for (std::size_t n = 1; n <= 3 && n <= e - b; ++n) {
      if (SpaceAt(s, e - n) == n) {
        found = n;
        break;
      }
    }
    if (found == 0) break;
    e -= found;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::optional<bool> ParseSwitch(const std::string& value) {
  std::string v = Trim(Upper(value));
  if (v == "YES" || v == "TRUE" || v == "1") return true;
  if (v == "NO" || v == "FALSE" || v == "0") return false;
  return std::nullopt;
}

bool GetEnvOrDefaultBool(const std::string& varName, bool defaultValue) {
  const char* raw = std::getenv(varName.c_str());
  std::string value = raw ? raw : (defaultValue ? "YES" : "NO");
  if (auto b = ParseSwitch(value)) return *b;
  std::string msg = "Found wrong value for " + varName + ". Expected YES, NO, TRUE, FALSE\n";
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  util::Exit(2);
}

std::string GetEnvOrDefault(const std::string& varName, const std::string& defaultValue) {
  const char* raw = std::getenv(varName.c_str());
  return raw ? std::string(raw) : defaultValue;
}

bool HasVED2() { return GetEnvOrDefaultBool("ULVO_VTU_VED2", false); }

bool HasOZRATCMS() { return GetEnvOrDefaultBool("ULVO_FEATURE_CCETHERNET", false); }

}  // namespace env
