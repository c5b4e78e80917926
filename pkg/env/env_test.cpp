/*
 * Tests the environment readers: accepted switch words, the exit on a wrong one, and the
 * difference between empty and unset. Each test changes variables through a ScopedEnv, so nothing
 * leaks into the next.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/env/env.h"
#include "pkg/env/scoped_env.h"

namespace env {
namespace {

// Sets the variable, or unsets it for nothing.
void Put(ScopedEnv& scope, const char* name, const std::optional<std::string>& value) {
  if (value) {
    scope.Set(name, *value);
  } else {
    scope.Unset(name);
  }
}

// Case and surrounding blanks do not matter, also beyond ASCII. With the variable unset, the
// default decides, which the check after the loop shows for true.
TEST(GetEnvOrDefaultBool, AcceptedWords) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, false}, {"yes", true},       {"Yes", true},   {" true\t", true}, {"1", true},
      {"no", false},         {"False", false},    {"0", false},    {"TRUE", true},    {"\xc2\xa0yes\xe3\x80\x80", true},
      {"ye\xc5\xbf", true},  {"FALSE\n", false},
  };
  for (const auto& c : cases) {
    ScopedEnv e;
    Put(e, "VANTREL_TEST_SWITCH", c.value);
    EXPECT_EQ(GetEnvOrDefaultBool("VANTREL_TEST_SWITCH", false), c.want) << c.value.value_or("<unset>");
  }
  ScopedEnv unset;
  unset.Unset("VANTREL_TEST_SWITCH");
  EXPECT_TRUE(GetEnvOrDefaultBool("VANTREL_TEST_SWITCH", true));
}

// The empty text is wrong here, although GetEnvOrDefault accepts it. "01" shows that words are
// compared, not numbers. The anchored pattern also pins the line break that ends the message.
TEST(GetEnvOrDefaultBool, WrongValueStopsWithStatusTwo) {
  for (const char* bad : {"", "y", "on", "01"}) {
    ScopedEnv e;
    e.Set("ULVO_VTU_VED2", bad);
    EXPECT_EXIT(HasVED2(), ::testing::ExitedWithCode(2),
                "^Found wrong value for ULVO_VTU_VED2\\. Expected YES, NO, TRUE, FALSE\n$")
        << bad;
  }
}

TEST(GetEnvOrDefault, EmptyIsNotAbsent) {
  ScopedEnv e;
  e.Set("VANTREL_TEST_VALUE", "");
  EXPECT_EQ(GetEnvOrDefault("VANTREL_TEST_VALUE", "dflt"), "");
  e.Unset("VANTREL_TEST_VALUE");
  EXPECT_EQ(GetEnvOrDefault("VANTREL_TEST_VALUE", "dflt"), "dflt");
}

TEST(FeatureSwitches, DefaultOff) {
  ScopedEnv e;
  e.Unset("ULVO_VTU_VED2");
  e.Unset("ULVO_FEATURE_CCETHERNET");
  EXPECT_FALSE(HasVED2());
  EXPECT_FALSE(HasOZRATCMS());
}

}  // namespace
}  // namespace env
