#pragma once

#include <optional>
#include <string>
#include <vector>

namespace main_flags {

struct Flags {
  bool p = false;  // "Indicate we are running in PaaS"; parsed, never read
};

struct ParseResult {
  Flags flags;
  // Set when the process must end: the status and what goes to standard error.
  std::optional<int> exit_status;
  std::string output;
};

// Reads the command line the way the standard flag parsers of the platform do: "-p",
// "--p", "-p=false"; stops at the first argument that is not a flag or after "--"; "-h" and
// "-help" print the usage (status 0); an unknown flag or bad value prints the error and the
// usage (status 2).
ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace main_flags
