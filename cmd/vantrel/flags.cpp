#include "cmd/vantrel/flags.h"

#include "pkg/util/text.h"

namespace main_flags {

namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -p\tIndicate we are running in PaaS\n";
}

}  // namespace

ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParseResult r;
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.exit_status = 2;
      r.output = "bad flag syntax: " + arg + "\n" + Usage(program);
      return r;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      r.exit_status = 0;
      r.output = Usage(program);
      return r;
    }
    if (name != "p") {
      r.exit_status = 2;
      r.output = "flag provided but not defined: -" + name + "\n" + Usage(program);
      return r;
    }
    if (!value) {
      r.flags.p = true;
      continue;
    }
    auto b = util::ParseBoolWord(*value);
    if (!b) {
      r.exit_status = 2;
      r.output = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error\n" + Usage(program);
      return r;
    }
    r.flags.p = *b;
  }
  return r;
}

}  // namespace main_flags
