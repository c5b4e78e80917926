#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env/env.h"

namespace env {
namespace {

// Sets or unsets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ScopedEnv e("VANTREL_TEST_SWITCH", c.value);
    EXPECT_EQ(GetEnvOrDefaultBool("VANTREL_TEST_SWITCH", false), c.want) << c.value.value_or("<unset>");
  }
  ScopedEnv unset("VANTREL_TEST_SWITCH", std::nullopt);
  EXPECT_TRUE(GetEnvOrDefaultBool("VANTREL_TEST_SWITCH", true));
}

TEST(GetEnvOrDefaultBool, WrongValueStopsWithStatusTwo) {
  for (const char* bad : {"", "y", "on", "01"}) {
    ScopedEnv e("ULVO_VTU_VED2", std::string(bad));
    EXPECT_EXIT(HasVED2(), ::testing::ExitedWithCode(2),
                "^Found wrong value for ULVO_VTU_VED2\\. Expected YES, NO, TRUE, FALSE\n$")
        << bad;
  }
}

TEST(GetEnvOrDefault, EmptyIsNotAbsent) {
  {
    ScopedEnv e("VANTREL_TEST_VALUE", std::string());
    EXPECT_EQ(GetEnvOrDefault("VANTREL_TEST_VALUE", "dflt"), "");
  }
  ScopedEnv e("VANTREL_TEST_VALUE", std::nullopt);
  EXPECT_EQ(GetEnvOrDefault("VANTREL_TEST_VALUE", "dflt"), "dflt");
}

TEST(FeatureSwitches, DefaultOff) {
  ScopedEnv a("ULVO_VTU_VED2", std::nullopt);
  ScopedEnv b("ULVO_FEATURE_CCETHERNET", std::nullopt);
  EXPECT_FALSE(HasVED2());
  EXPECT_FALSE(HasOZRATCMS());
}

}  // namespace
}  // namespace env
