#pragma once

#include <optional>
#include <string>

namespace env {

// A boolean switch: YES, TRUE, 1, NO, FALSE, 0 in any letter case, blanks around ignored.
// Any other value (the empty text included) writes "Found wrong value for <name>. Expected
// YES, NO, TRUE, FALSE" to standard error and ends the process with status 2.
bool GetEnvOrDefaultBool(const std::string& varName, bool defaultValue);
// The variable's value when set (also when empty), else defaultValue.
std::string GetEnvOrDefault(const std::string& varName, const std::string& defaultValue);
// ULVO_VTU_VED2, default false.
bool HasVED2();
// ULVO_FEATURE_CCETHERNET, default false.
bool HasOZRATCMS();

// The decision of GetEnvOrDefaultBool for a value: true/false, or nothing when it is not
// one of the six words.
std::optional<bool> ParseSwitch(const std::string& value);

}  // namespace env
