/*
 * Exercises the identity getters against a controlled environment: number parsing, upper-casing,
 * caching, concurrent reads and the fatal exit. The cache outlives a single test, so the fixture
 * clears it around each one, and the number table clears it again for each row. Tests that change
 * a variable without clearing the cache do so to show what is remembered.
 */
#include "modules/vantrel/vantrel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"
#include "modules/vantrel/testing.h"

namespace vantrel {
namespace {

// Starts each test with the four identity variables unset and the cache empty, so values from the
// surrounding environment or an earlier test can't leak in.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"ULVO_VTU_NR", "ULVO_VTU_TYPE", "ULVO_VTU_ZQX_TYPE", "ULVO_VTU_ZQX_SUBTYPE"}) {
      env_.Unset(n);
    }
    ResetCacheForTest();
  }
  // Cached values would otherwise outlive this test's environment.
  void TearDown() override { ResetCacheForTest(); }

  env::ScopedEnv env_;
};

struct NumberCase {
  const char* value;
  int64_t want;
  const char* error;  // nullptr: valid
};

// Rows sit on both sides of each limit: 2147483647 passes and 2147483648 fails. The expected text
// also tells the two errors apart, since the integer error quotes the raw input, spaces included,
// and the sign error prints the parsed number.
TEST_F(IdentityTest, ValidNumberTable) {
  const NumberCase cases[] = {
      {"1", 1, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"+12", 12, nullptr},
      {"007", 7, nullptr},
      {"2147483648", 0, "ULVO_VTU_NR is 2147483648 but should be an integer"},
      {"-2147483648", 0, "ULVO_VTU_NR is -2147483648 but should be larger than 0"},
      {"-2147483649", 0, "ULVO_VTU_NR is -2147483649 but should be an integer"},
      {"99999999999999999999999", 0, "ULVO_VTU_NR is 99999999999999999999999 but should be an integer"},
      {"0", 0, "ULVO_VTU_NR is 0 but should be larger than 0"},
      {"-0", 0, "ULVO_VTU_NR is 0 but should be larger than 0"},
      {"-5", 0, "ULVO_VTU_NR is -5 but should be larger than 0"},
      {" 12", 0, "ULVO_VTU_NR is  12 but should be an integer"},
      {"12 ", 0, "ULVO_VTU_NR is 12  but should be an integer"},
      {"", 0, "ULVO_VTU_NR is  but should be an integer"},
      {"+", 0, "ULVO_VTU_NR is + but should be an integer"},
      {"1_000", 0, "ULVO_VTU_NR is 1_000 but should be an integer"},
      {"0x10", 0, "ULVO_VTU_NR is 0x10 but should be an integer"},
      {"abc", 0, "ULVO_VTU_NR is abc but should be an integer"},
      {"+-1", 0, "ULVO_VTU_NR is +-1 but should be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ULVO_VTU_NR=") + c.value);
    // Without this, the first row's "1" would stay cached and each later row would read it instead
    // of its own value.
    ResetCacheForTest();
    env_.Set("ULVO_VTU_NR", c.value);
    // The plain getter returns the text untouched even where validation rejects it, such as " 12".
    EXPECT_EQ(GetVantrelNumber(), c.value);
    auto [n, err] = GetValidVantrelNumber();
    EXPECT_EQ(n, c.want);
    if (c.error) {
      // ASSERT leaves the test at once, so the text is not compared when there is no error.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST_F(IdentityTest, TypesAreUpperCased) {
  env_.Set("ULVO_VTU_ZQX_TYPE", "bwl");
  env_.Set("ULVO_VTU_TYPE", "bwl 12 é");
  EXPECT_EQ(GetVantrelTrainType(), "BWL");
  EXPECT_EQ(GetVantrelVTUType(), "BWL 12 É");
  EXPECT_EQ(GetVantrelTrainSubType(), "");
  // No cache reset is needed here: the lookup above found the variable missing, and a miss is not
  // stored.
  env_.Set("ULVO_VTU_ZQX_SUBTYPE", "ab");
  EXPECT_EQ(GetVantrelTrainSubType(), "AB");
}

// Uses letters outside Latin-1 whose capitals lie at different distances: U+0180 maps to U+0243,
// and U+0561 to U+0531.
TEST_F(IdentityTest, UpperCaseIsUnicodes) {
  env_.Set("ULVO_VTU_ZQX_SUBTYPE", "ƀ");
  env_.Set("ULVO_VTU_TYPE", "ա bwl");
  EXPECT_EQ(GetVantrelTrainSubType(), "Ƀ");
  EXPECT_EQ(GetVantrelVTUType(), "Ա BWL");
}

// A variable set to "" counts as present, so the required getters return "" rather than ending the
// process.
TEST_F(IdentityTest, EmptyValuesArePresent) {
  env_.Set("ULVO_VTU_TYPE", "");
  env_.Set("ULVO_VTU_ZQX_TYPE", "");
  EXPECT_EQ(GetVantrelVTUType(), "");
  EXPECT_EQ(GetVantrelTrainType(), "");
}

TEST_F(IdentityTest, PresentValueIsCachedMissingIsNot) {
  env_.Set("ULVO_VTU_ZQX_TYPE", "ozra");
  EXPECT_EQ(GetVantrelTrainType(), "OZRA");
  env_.Set("ULVO_VTU_ZQX_TYPE", "ice");
  EXPECT_EQ(GetVantrelTrainType(), "OZRA");
  // Even removing the variable doesn't change the answer, because a cache hit returns before the
  // environment is read.
  env_.Unset("ULVO_VTU_ZQX_TYPE");
  EXPECT_EQ(GetVantrelTrainType(), "OZRA");

  EXPECT_EQ(GetVantrelTrainSubType(), "");
  env_.Set("ULVO_VTU_ZQX_SUBTYPE", "late");
  EXPECT_EQ(GetVantrelTrainSubType(), "LATE");
  env_.Set("ULVO_VTU_ZQX_SUBTYPE", "later");
  EXPECT_EQ(GetVantrelTrainSubType(), "LATE");
}

// Starts with an empty cache, so the threads compete to fill it. The variable is set before they
// start and not changed while they run.
TEST_F(IdentityTest, ConcurrentLookupsAgree) {
  env_.Set("ULVO_VTU_NR", "4711");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (GetVantrelNumber() != "4711" || GetValidVantrelNumber().first != 4711) ++mismatches;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive until each thread is
  // done.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

using IdentityDeathTest = IdentityTest;

// EXPECT_EXIT runs the call in a child process, so the fatal exit doesn't end the test run, and
// matches the pattern against its standard error. The DeathTest suffix makes GoogleTest run this
// suite ahead of the others, before the concurrency test starts threads.
TEST_F(IdentityDeathTest, MissingRequiredVariablesAreFatal) {
  // Written through the bare process logger in its initial plain form: no service or team.
  EXPECT_EXIT(GetVantrelNumber(), ::testing::ExitedWithCode(1), "level=fatal msg=\"No ULVO_VTU_NR defined\"\n$");
  // Fails with the same message as the plain getter because it reads the text through
  // GetVantrelNumber before parsing.
  EXPECT_EXIT(GetValidVantrelNumber(), ::testing::ExitedWithCode(1), "No ULVO_VTU_NR defined");
  EXPECT_EXIT(GetVantrelTrainType(), ::testing::ExitedWithCode(1), "No ULVO_VTU_ZQX_TYPE defined");
  // The lower-case "no" is intended: the match is case-sensitive and this getter's message differs
  // from the others.
  EXPECT_EXIT(GetVantrelVTUType(), ::testing::ExitedWithCode(1), "no ULVO_VTU_TYPE defined");
}

}  // namespace
}  // namespace vantrel
