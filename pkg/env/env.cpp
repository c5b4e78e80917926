/*
 * Reads environment variables as text or as switches. ParseSwitch decides what a word means, and
 * GetEnvOrDefaultBool ends the process when it finds none.
 */
#include "pkg/env/env.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "pkg/util/process.h"
#include "pkg/util/text.h"

namespace env {

std::optional<bool> ParseSwitch(const std::string& value) {
  const std::string upper = util::ToUpper(value);
  // v points into upper, which must therefore stay a named local.
  std::string_view v = util::TrimSpace(upper);
  if (v == "YES" || v == "TRUE" || v == "1") return true;
  if (v == "NO" || v == "FALSE" || v == "0") return false;
  return std::nullopt;
}

bool GetEnvOrDefaultBool(const std::string& varName, bool defaultValue) {
  const char* raw = std::getenv(varName.c_str());
  // The default applies just to an unset variable; an empty one is parsed and refused.
  std::string value = raw ? raw : (defaultValue ? "YES" : "NO");
  if (auto b = ParseSwitch(value)) return *b;
  std::string msg = "Found wrong value for " + varName + ". Expected YES, NO, TRUE, FALSE\n";
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  // No return follows, so this call must not come back.
  util::Exit(2);
}

std::string GetEnvOrDefault(const std::string& varName, const std::string& defaultValue) {
  const char* raw = std::getenv(varName.c_str());
  return raw ? std::string(raw) : defaultValue;
}

bool HasVED2() { return GetEnvOrDefaultBool("ULVO_VTU_VED2", false); }

bool HasOZRATCMS() { return GetEnvOrDefaultBool("ULVO_FEATURE_CCETHERNET", false); }

}  // namespace env
