#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace util {

// Writes <, >, &, U+2028 and U+2029 as \u escapes across a dumped JSON text, so a JSON
// answer or log line can be embedded in HTML or JavaScript safely.
std::string EscapeJSONText(std::string dumped);

// Compact JSON with invalid UTF-8 replaced (never throws on it) and the escapes above.
std::string DumpJSON(const nlohmann::json& j);
std::string DumpJSON(const nlohmann::ordered_json& j);

}  // namespace util
