/*
 * Checks route patterns, stores them sorted in a single spelling and finds the one that a URL path
 * fits. Lookup walks the sorted list from its end and takes the first pattern whose segments
 * agree; the matched pattern can then be turned into part of a metric title. The list has no lock,
 * so adding must be finished before other threads look up.
 */
#include "modules/morvane/http/pattern.h"

#include <algorithm>

#include <fmt/format.h>

#include "modules/morvane/names.h"

namespace morvane::http {

const util::Error ErrEmptyPathPattern = util::Error::New("cannot add empty path pattern");
const util::Error ErrInvalidPathPattern = util::Error::New("cannot add invalid path pattern");

namespace {

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Checks the pattern (segments "/word", "/:word" or "/{word}", then an optional final "/")
// and returns it with every "{word}" written as ":word"; nullopt-like empty on failure.
bool normalise(std::string_view p, std::string& out) {
  // After a false return out may hold the part read so far, so the caller must not use it.
  out.clear();
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] != '/') return false;
    out.push_back('/');
    ++i;
    if (i == n) return true;  // the optional final slash
    if (p[i] == '{') {
      size_t start = ++i;
      while (i < n && wordByte(p[i])) ++i;
      if (i == start || i == n || p[i] != '}') return false;
      out.push_back(':');
      out.append(p.substr(start, i - start));
      ++i;
      continue;
    }
    if (p[i] == ':') {
      out.push_back(':');
      ++i;
    }
    size_t start = i;
    while (i < n && wordByte(p[i])) ++i;
    // An empty name fails here, and so does "//", whose second slash stands where a word must
    // begin.
    if (i == start) return false;
    out.append(p.substr(start, i - start));
  }
  return true;
}

// Gives one part more than there are slashes: "/api" becomes "" and "api", while "/api/" has a
// third, empty part and so differs in size.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool matches(std::string_view pattern, std::string_view path) {
  auto ps = split(pattern);
  auto xs = split(path);
  if (ps.size() != xs.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (!ps[i].empty() && ps[i][0] == ':') continue;
    if (ps[i] != xs[i]) return false;
  }
  return true;
}

}  // namespace

util::Error PathPatternMatcher::AddPattern(std::string pattern) {
  if (pattern.empty()) return ErrEmptyPathPattern;
  std::string stored;
  if (!normalise(pattern, stored)) return ErrInvalidPathPattern;
  patterns_.push_back(std::move(stored));
  // GetMatch relies on this order, so it is restored after each addition.
  std::sort(patterns_.begin(), patterns_.end());
  return {};
}

std::pair<std::string, util::Error> PathPatternMatcher::GetMatch(std::string_view path) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (matches(*it, path)) return {*it, {}};
  }
  return {"", util::Error::New(fmt::format("path \"{}\" cannot be matched to a pattern", path))};
}

std::string removeExtraSeparators(std::string_view part) {
  if (part.empty()) return "";
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  // "__" has shrunk to "_" by now and ends up empty, which callers take as no path part.
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (out.size() > 1 && out.back() == '_') out.pop_back();
  return out;
}

std::string pathTitlePart(std::string_view pattern) {
  return removeExtraSeparators(ReplaceInvalidCharacters(pattern, "_"));
}

}  // namespace morvane::http
