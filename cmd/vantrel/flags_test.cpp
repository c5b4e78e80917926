#include <gtest/gtest.h>

#include "cmd/vantrel/flags.h"

namespace main_flags {
namespace {

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    bool p;
    std::string output_starts;
  } cases[] = {
      {{}, std::nullopt, false, ""},
      {{"-p"}, std::nullopt, true, ""},
      {{"--p"}, std::nullopt, true, ""},
      {{"-p=false"}, std::nullopt, false, ""},
      {{"-p=T"}, std::nullopt, true, ""},
      {{"-p", "false"}, std::nullopt, true, ""},  // a bool flag takes no separate value
      {{"rest", "-x"}, std::nullopt, false, ""},  // parsing stops at the first non-flag
      {{"--", "-x"}, std::nullopt, false, ""},
      {{"-x"}, 2, false, "flag provided but not defined: -x\nUsage of vantrel:\n  -p\tIndicate we are running in PaaS\n"},
      {{"-p=maybe"}, 2, false, "invalid boolean value \"maybe\" for -p: parse error\n"},
      {{"-h"}, 0, false, "Usage of vantrel:\n"},
      {{"--help"}, 0, false, "Usage of vantrel:\n"},
      {{"---p"}, 2, false, "bad flag syntax: ---p\n"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags("vantrel", c.args);
    std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.exit_status, c.status) << label;
    EXPECT_EQ(r.flags.p, c.p) << label;
    EXPECT_EQ(r.output.rfind(c.output_starts, 0), 0u) << label << ": " << r.output;
  }
}

}  // namespace
}  // namespace main_flags
