/*
 * Checks how Load builds a Config from the compiled-in defaults and the environment, and how it
 * fails. The fixture first strips the process environment of what could sway a load and sets a
 * known unit type and VED2 switch; tests then change variables through a ScopedEnv, load, and
 * compare fields or the error text. The vantrel cache is reset before and after a test, so that
 * nothing read under one environment is used under another. Two death tests cover the settings
 * that end the process instead of returning an error.
 */
#include "internal/config/config.h"

#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"
#include "modules/vantrel/testing.h"

// POSIX leaves this declaration to the program; the array ends with a null pointer, which stops
// the walk in SetUp.
extern char** environ;

namespace config {
namespace {

using namespace std::chrono_literals;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are gathered first and unset after the walk, because unsetting a variable changes the
    // very array being walked.
    std::vector<std::string> prefixed;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string name(kv.substr(0, kv.find('=')));
      // Only the all-upper and all-lower spellings of the 9-character prefix are removed; a mixed
      // one such as Vantrel__ stays.
      if (name.size() >= 9 && (name.compare(0, 9, "VANTREL__") == 0 || name.compare(0, 9, "vantrel__") == 0)) {
        prefixed.push_back(name);
      }
    }
    for (const auto& n : prefixed) env_.Unset(n);
    for (const auto& [n, key] : EnvAliases()) env_.Unset(n);
    for (const char* n : {"ENV", "ULVO_VTU_VED2", "ULVO_FEATURE_CCETHERNET"}) env_.Unset(n);
    // Load ends the process without a unit type, so the fixture must supply one.
    env_.Set("ULVO_VTU_TYPE", "BWL 12");
    env_.Set("ULVO_VTU_VED2", "yes");
    vantrel::ResetCacheForTest();
  }
  void TearDown() override { vantrel::ResetCacheForTest(); }

  env::ScopedEnv env_;
};

TEST_F(LoadTest, CompiledInDefaultsWithVED2) {
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.API.Host, "0.0.0.0");
  EXPECT_EQ(cfg.API.Port, 5020u);
  EXPECT_EQ(cfg.MasterDataDir, "/opt/share/masterdata/");
  EXPECT_EQ(cfg.Logging.Level, logging::Level::Info);
  EXPECT_FALSE(cfg.Logging.JSON);
  EXPECT_EQ(cfg.Logging.Service, "");
  EXPECT_EQ(cfg.Metrics.SpoolDirectory, "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(cfg.Metrics.SpoolFileName, "");
  EXPECT_EQ(cfg.Metrics.FlushInterval, 0ns);
  EXPECT_TRUE(cfg.HAL.VED2.Enabled);
  EXPECT_TRUE(cfg.Streams.VantrelComposition.Enabled);
  EXPECT_EQ(cfg.Streams.VantrelComposition.Interval, 1s);
  EXPECT_EQ(cfg.Streams.VantrelComposition.Handler.CircuitBreaker.ClosedMaxErrors, 0u);
}

TEST_F(LoadTest, VED2FileOnlyWithTheSwitchOnAndCCEthernetOff) {
  // The switch is off either by its own value or, though set to yes, by ULVO_FEATURE_CCETHERNET.
  // The row with nullptr has to come first, as nothing unsets that variable between the rounds.
  const std::pair<const char*, const char*> off[] = {{"no", nullptr}, {"yes", "yes"}};
  for (const auto& [ved2, cc] : off) {
    env_.Set("ULVO_VTU_VED2", ved2);
    if (cc) env_.Set("ULVO_FEATURE_CCETHERNET", cc);
    auto [cfg, err] = Load();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(cfg.HAL.VED2.Enabled) << ved2;
    EXPECT_EQ(cfg.API.Port, 5020u);
  }
}

TEST_F(LoadTest, EveryCompiledInFileParses) {
  ASSERT_EQ(defaults().size(), 2u);
  for (const auto& [name, text] : defaults()) {
    auto [tree, err] = ParseYAML(text);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    // A new Config for each file, so that a file must decode by itself and not on top of the
    // other's values.
    Config c;
    EXPECT_FALSE(Decode(tree, "", c)) << name;
  }
  EXPECT_TRUE(defaults().count("defaults/defaults.yml"));
  EXPECT_TRUE(defaults().count("defaults/defaults-ved2.yml"));
}

// One load: vars are set in the order given, then either check sees the result or error must equal
// the whole error text.
struct EnvCase {
  std::vector<std::pair<const char*, const char*>> vars;
  std::function<void(const Config&)> check;  // nullptr: the load must fail
  const char* error = "";
};

TEST_F(LoadTest, EnvironmentTable) {
  // The alias VED2_VTC_PORT wins over VANTREL__API__PORT. Numbers follow their prefix: 0x1F90 is
  // 8080, and the leading zero makes 05020 octal, 5*512 + 2*8 = 2576. A port of 99999 is accepted,
  // as decoding sets no 16-bit limit. ENV=development, matched by case, forces Trace even over an
  // explicit level. An empty value clears a host or a bool but is an error for a whole section.
  const EnvCase cases[] = {
      {{{"VED2_VTC_PORT", "8080"}, {"VANTREL__API__PORT", "9000"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 8080u); }},
      {{{"VANTREL__API__PORT", "9000"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 9000u); }},
      {{{"VED2_VTC_PORT", "0x1F90"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 8080u); }},
      {{{"VED2_VTC_PORT", "05020"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 2576u); }},
      {{{"VED2_VTC_PORT", "99999"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 99999u); }},
      {{{"VED2_VTC_PORT", "-1"}}, nullptr, "error decoding 'api.port': cannot parse \"-1\" as uint64: invalid syntax"},
      {{{"VED2_VTC_PORT", "abc"}}, nullptr, "error decoding 'api.port': cannot parse \"abc\" as uint64: invalid syntax"},
      {{{"VED2_VTC_HOST", ""}}, [](const Config& c) { EXPECT_EQ(c.API.Host, ""); }},
      {{{"LOG_JSON", "1"}}, [](const Config& c) { EXPECT_TRUE(c.Logging.JSON); }},
      {{{"LOG_JSON", "true"}}, [](const Config& c) { EXPECT_TRUE(c.Logging.JSON); }},
      {{{"LOG_JSON", ""}}, [](const Config& c) { EXPECT_FALSE(c.Logging.JSON); }},
      {{{"LOG_JSON", "yes"}}, nullptr, "error decoding 'logging.json': cannot parse \"yes\" as bool: invalid syntax"},
      {{{"METRICS_FLUSHINTERVAL", "10s"}}, [](const Config& c) { EXPECT_EQ(c.Metrics.FlushInterval, 10s); }},
      {{{"METRICS_FLUSHINTERVAL", "10"}}, nullptr, "error decoding 'metrics.flush_interval': missing unit in duration \"10\""},
      {{{"METRICS_SPOOLDIRECTORY", "/tmp/spool"}, {"VANTREL__METRICS__SPOOL_FILE_NAME", "Vantrel"}},
       [](const Config& c) {
         EXPECT_EQ(c.Metrics.SpoolDirectory, "/tmp/spool");
         EXPECT_EQ(c.Metrics.SpoolFileName, "Vantrel");
       }},
      {{{"MASTERDATA_PATH", "/md"}, {"ENABLE_VED2SUPPORT", "false"}},
       [](const Config& c) {
         EXPECT_EQ(c.MasterDataDir, "/md");
         EXPECT_FALSE(c.HAL.VED2.Enabled);
       }},
      {{{"VANTREL__LOGGING__LEVEL", "DEBUG"}}, [](const Config& c) { EXPECT_EQ(c.Logging.Level, logging::Level::Debug); }},
      {{{"VANTREL__LOGGING__LEVEL", "warning"}}, [](const Config& c) { EXPECT_EQ(c.Logging.Level, logging::Level::Warn); }},
      {{{"VANTREL__LOGGING__LEVEL", "verbose"}}, nullptr, "error decoding 'logging.level': not a valid logging level: \"verbose\""},
      {{{"ENV", "development"}, {"VANTREL__LOGGING__LEVEL", "error"}},
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, logging::Level::Trace); }},
      {{{"ENV", "Development"}, {"VANTREL__LOGGING__LEVEL", "error"}},
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, logging::Level::Error); }},
      {{{"vantrel__api__port", "1"}, {"VANTREL__", "x"}}, [](const Config& c) { EXPECT_EQ(c.API.Port, 5020u); }},
      {{{"VANTREL__STREAMS__VANTRELCOMPOSITION__HANDLER__CIRCUITBREAKER__CLOSED_MAXERRORS", "5"},
        {"VANTREL__STREAMS__VANTRELCOMPOSITION__HANDLER__CIRCUITBREAKER__TIMEOUT", "1m"}},
       [](const Config& c) {
         EXPECT_EQ(c.Streams.VantrelComposition.Handler.CircuitBreaker.ClosedMaxErrors, 5u);
         EXPECT_EQ(c.Streams.VantrelComposition.Handler.CircuitBreaker.Timeout, 1min);
         // Interval keeps its default: variables are merged into the section key by key and do not
         // replace it.
         EXPECT_EQ(c.Streams.VantrelComposition.Interval, 1s);
       }},
      {{{"VANTREL__API", "x"}}, nullptr, "error decoding 'api': expected a map, got a value"},
      {{{"VANTREL__STREAMS", ""}}, nullptr, "error decoding 'streams': expected a map, got a value"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Lives for one round only, so that a row's variables, such as a malformed port, do not spoil
    // the loads after it.
    env::ScopedEnv scope;
    for (const auto& [name, value] : c.vars) {
      scope.Set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(label);
    auto [cfg, err] = Load();
    if (c.check) {
      ASSERT_FALSE(err) << err.Text();
      c.check(cfg);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

using LoadDeathTest = LoadTest;

// EXPECT_EXIT runs Load in a child process and matches the text against its stderr, so the exit
// leaves the test program running. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST_F(LoadDeathTest, MissingUnitTypeIsFatal) {
  env_.Unset("ULVO_VTU_TYPE");
  EXPECT_EXIT(Load(), ::testing::ExitedWithCode(1), "no ULVO_VTU_TYPE defined");
}

// A switch that is set but empty counts as malformed, not as off, and has an exit code of its own.
TEST_F(LoadDeathTest, MalformedSwitchStops) {
  env_.Set("ULVO_FEATURE_CCETHERNET", "");
  EXPECT_EXIT(Load(), ::testing::ExitedWithCode(2), "Found wrong value for ULVO_FEATURE_CCETHERNET");
}

}  // namespace
}  // namespace config
