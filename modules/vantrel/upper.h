#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Upper-cases UTF-8 text code point by code point: ASCII, Latin-1, Latin Extended-A and
// Additional, Greek, Cyrillic and the full-width Latin letters. Letters without a single
// upper-case code point (such as ß) stay as they are; invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);

}  // namespace vantrel
