#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace morvane::http {

extern const util::Error ErrEmptyPathPattern;    // "cannot add empty path pattern"
extern const util::Error ErrInvalidPathPattern;  // "cannot add invalid path pattern"

// Matches URL paths against route patterns with named segments (":id" or "{id}"). The
// patterns are tried in descending byte order, so a constant segment that begins with a
// letter or "_" wins over a parameter at the same place.
class PathPatternMatcher {
 public:
  // Patterns are added while the router is set up and only read afterwards.
  util::Error AddPattern(std::string pattern);
  // The matching pattern, or "" and the error `path "<path>" cannot be matched to a pattern`.
  std::pair<std::string, util::Error> GetMatch(std::string_view path) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

// Runs of "_" shrink to one; one leading "_" and, on a longer text, one trailing "_" go.
std::string removeExtraSeparators(std::string_view part);

// The title part of a matched pattern: invalid characters become "_", then tidied.
std::string pathTitlePart(std::string_view pattern);

}  // namespace morvane::http
