/*
 * Tests which default config files are chosen for a unit type and two feature switches, the word
 * derived from that type, and the path joining. The fixture starts with the three environment
 * variables unset, and its Unit helper resets the cache and sets up one unit, so a table can run
 * many units in one test. Cases that end the process run as death tests, which check status and
 * message from a child process.
 */
#include "pkg/configutil/configutil.h"

#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"
#include "modules/vantrel/testing.h"

namespace configutil {
namespace {

class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"ULVO_VTU_TYPE", "ULVO_VTU_VED2", "ULVO_FEATURE_CCETHERNET"}) env_.Unset(n);
    vantrel::ResetCacheForTest();
  }
  void TearDown() override { vantrel::ResetCacheForTest(); }

  // type must not be null, since it becomes a std::string. A null switch unsets its variable, so
  // nothing remains from the previous unit.
  void Unit(const char* type, const char* ved2, const char* ccethernet) {
    vantrel::ResetCacheForTest();
    env_.Set("ULVO_VTU_TYPE", type);
    if (ved2) {
      env_.Set("ULVO_VTU_VED2", ved2);
    } else {
      env_.Unset("ULVO_VTU_VED2");
    }
    if (ccethernet) {
      env_.Set("ULVO_FEATURE_CCETHERNET", ccethernet);
    } else {
      env_.Unset("ULVO_FEATURE_CCETHERNET");
    }
  }

  env::ScopedEnv env_;
};

struct FilesCase {
  const char* type;
  const char* ved2;        // nullptr: unset
  const char* ccethernet;  // nullptr: unset
  std::vector<std::string> want;
};

// Order counts: the common file, then the unit's, then one for a switch. The ozra-x row with both
// switches on gets no VED2 file.
TEST_F(ConfigFilesTest, FileListTable) {
  const FilesCase cases[] = {
      {"BWL 12", "yes", "no", {"defaults/defaults.yml", "defaults/defaults-bwl.yml", "defaults/defaults-ved2.yml"}},
      {"BWL 12", nullptr, nullptr, {"defaults/defaults.yml", "defaults/defaults-bwl.yml"}},
      {"ABC DEF", nullptr, nullptr, {"defaults/defaults.yml", "defaults/defaults-abc_def.yml"}},
      {"ozra-x", "1", "true", {"defaults/defaults.yml", "defaults/defaults-ozra.yml", "defaults/defaults-ozra-tcms.yml"}},
      {"ozra-x", "no", "yes", {"defaults/defaults.yml", "defaults/defaults-ozra.yml", "defaults/defaults-ozra-tcms.yml"}},
      {"xwjxy", nullptr, nullptr, {"defaults/defaults.yml", "defaults/defaults-soven.yml"}},
      {"pzw", nullptr, nullptr, {"defaults/defaults.yml", "defaults/defaults-pzw.yml"}},
      {"", nullptr, nullptr, {"defaults/defaults.yml", "defaults/defaults-.yml"}},
      // The unit type is cleaned like a path; it only ever names a key of the compiled-in set.
      {"a/../../etc/x", nullptr, nullptr, {"defaults/defaults.yml", "etc/x.yml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Unit(c.type, c.ved2, c.ccethernet);
    EXPECT_EQ(GetDefaultConfigFiles(), c.want);
  }
}

// Each blank of "a b  c" becomes its own underscore, and upper-casing reaches beyond ASCII.
TEST_F(ConfigFilesTest, UnitTypeWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"bwl 12", "BWL"}, {"OZRA", "OZRA"}, {"TYPE WJX", "SOVEN"}, {"a b  c", "A_B__C"}, {"été", "ÉTÉ"},
  };
  for (const auto& [type, want] : cases) {
    Unit(type, nullptr, nullptr);
    EXPECT_EQ(getConfigVantrelType(), want) << type;
  }
}

TEST(JoinPathTest, Cleans) {
  EXPECT_EQ(JoinPath({"defaults", "defaults-x.yml"}), "defaults/defaults-x.yml");
  EXPECT_EQ(JoinPath({"defaults", "./a//b/../c.yml"}), "defaults/a/c.yml");
  // "defaults-.." is an ordinary name, so the ".." after it removes just that element. With two
  // more, as in the next check, one ".." has nothing left to remove and stays in front.
  EXPECT_EQ(JoinPath({"defaults", "defaults-../../up.yml"}), "defaults/up.yml");
  EXPECT_EQ(JoinPath({"defaults", "defaults-../../../../up.yml"}), "../up.yml");
  EXPECT_EQ(JoinPath({"/", "..", "x"}), "/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a", ".."}), ".");
}

using ConfigFilesDeathTest = ConfigFilesTest;

TEST_F(ConfigFilesDeathTest, MissingUnitTypeIsFatalBeforeTheSwitchesAreRead) {
  // SetUp left the unit type unset. Were this wrong switch read first, the status would be 2, not
  // 1.
  env_.Set("ULVO_VTU_VED2", "maybe");
  EXPECT_EXIT(GetDefaultConfigFiles(), ::testing::ExitedWithCode(1), "no ULVO_VTU_TYPE defined");
}

TEST_F(ConfigFilesDeathTest, MalformedSwitchStops) {
  Unit("BWL", "on", nullptr);
  EXPECT_EXIT(GetDefaultConfigFiles(), ::testing::ExitedWithCode(2), "Found wrong value for ULVO_VTU_VED2");
  // An empty value counts as set and wrong, not as unset.
  Unit("BWL", "yes", "");
  EXPECT_EXIT(GetDefaultConfigFiles(), ::testing::ExitedWithCode(2),
              "Found wrong value for ULVO_FEATURE_CCETHERNET");
}

}  // namespace
}  // namespace configutil
