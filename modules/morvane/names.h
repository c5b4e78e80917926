#pragma once

#include <string>
#include <string_view>

namespace morvane {

// The one name rule of titles, subtitles and service names: only ASCII letters, digits,
// "_", "-" and ".". The empty name passes.
bool IsValidName(std::string_view name);

// Each maximal run of bytes that the name rule rejects becomes one copy of replacement.
std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement);

}  // namespace morvane
