#pragma once

#include <string>

namespace util {

// The URL with its password replaced by "xxxxx". A text that does not parse as a URL has
// everything between "://" and the last "@" replaced.
std::string MaskURLPassword(const std::string& url);

}  // namespace util
