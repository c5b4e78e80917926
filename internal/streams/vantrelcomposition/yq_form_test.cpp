/*
 * Checks the YQ form and the step that sends it, mostly by calling buildVTCForYQ on hand-made
 * units and comparing the result. The fixture captures log lines and fixes the clock, so the
 * output can be compared exactly and the absence of log lines means that nothing was cleaned.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"
#include "internal/streams/vantrelcomposition/yq_form.h"

namespace vantrelcomposition {
namespace {

// The default time has an offset and four fraction digits, so a correct result needs both
// conversion to UTC and shortening to milliseconds.
VTCMeasurement Make(std::vector<VantrelUnit> units, std::string measured = "2024-01-26T12:16:54.1234+01:00") {
  VTCMeasurement m;
  m.Header.VantrelNumber = "2401";
  m.Header.MessageCreation = "2024-01-26T12:16:54+01:00";
  m.Header.MessageType = "vantrelcomposition";
  m.VantrelComposition.Source = "VED2";
  m.VantrelComposition.MeasurementTime = std::move(measured);
  *m.VantrelComposition.VantrelUnits = std::move(units);
  return m;
}

class YQFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    logging::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { logging::SetOutputForTest(nullptr); }
  std::vector<std::string> lines;
  logging::LogDeduplicator ld;
  util::FakeClock clock{util::Time{1706267814, 987654321, 0}};
};

TEST_F(YQFormTest, KeysInOrderAndTimeInUTC) {
  auto m = Make({{1, "A1", true, "B1", false, "93001"}, {2, "", false, "", false, "93002"}});
  auto [form, err] = buildVTCForYQ(ld, logger(), m, clock);
  ASSERT_TRUE(err.Empty()) << err.Text();
  std::string dumped = form.ToJSON().dump();
  // The measured time 12:16:54.1234+01:00 becomes 11:16:54.123Z. The clock's 987,654,321 ns become
  // .987, cut and not rounded to .988.
  EXPECT_EQ(dumped, "{\"ZQX-Header\":{\"vantrelNumber\":\"2401\",\"timeOfGeneration\":\"2024-01-26T11:16:54.987Z"
                        "\"},\"VantrelComposition\":{\"timeOfMeasurement\":\"2024-01-26T11:16:54.123Z\","
                        "\"source\":\"VED2\",\"VantrelUnitInComposition\":["
                        "{\"sortingNumber\":1,\"cabA\":\"A1\",\"cabAOperated\":true,\"vantrelNumber\":\"93001\","
                        "\"cabB\":\"B1\",\"cabBOperated\":false},"
                        "{\"sortingNumber\":2,\"cabA\":\"\",\"cabAOperated\":false,\"vantrelNumber\":\"93002\","
                        "\"cabB\":\"\",\"cabBOperated\":false}]}}");
  EXPECT_TRUE(lines.empty());
}

// The time has a space for the T and no offset, so it cannot be read. The unit has both cabs
// operated and would be cleaned, which makes its unchanged cab proof that the function returned
// first.
TEST_F(YQFormTest, UnreadableMeasurementTimeFailsWithoutCleaning) {
  auto m = Make({{1, "A", true, "B", true, "1"}}, "2024-01-26 12:16:54");
  auto [form, err] = buildVTCForYQ(ld, logger(), m, clock);
  EXPECT_FALSE(err.Empty());
  EXPECT_TRUE((*m.VantrelComposition.VantrelUnits)[0].CabAOperated);
  EXPECT_TRUE(lines.empty());
}

// Cab A of the first unit and cab B of the last are both operated, a contradiction that clears all
// operated cabs. The sorting numbers stay as they were.
TEST_F(YQFormTest, CleansSharedUnitsOnceAndLogsThroughDeduplicator) {
  auto m = Make({{1, "A1", true, "B1", false, "1"}, {2, "A2", false, "B2", true, "2"}});
  auto [form, err] = buildVTCForYQ(ld, logger(), m, clock);
  ASSERT_TRUE(err.Empty());
  for (const auto& u : form.VantrelComposition.VantrelUnitInComposition) {
    EXPECT_FALSE(u.CabAOperated);
    EXPECT_FALSE(u.CabBOperated);
  }
  EXPECT_EQ(form.VantrelComposition.VantrelUnitInComposition[1].SortingNumber, 2);
  // The caller's copy shares the units, so it sees them cleaned.
  EXPECT_FALSE((*m.VantrelComposition.VantrelUnits)[0].CabAOperated);
  int cleaning = 0;
  for (const auto& l : lines) cleaning += l.find("Clean operated cabs because of invalid operated cabs composition") != std::string::npos;
  EXPECT_EQ(cleaning, 2);  // the deduplicated line and the cleaning's own line
  lines.clear();
  // The first call cleaned the units that m shares, so this one finds nothing to clean and logs
  // nothing.
  auto again = buildVTCForYQ(ld, logger(), m, clock);
  EXPECT_TRUE(again.second.Empty());
  EXPECT_TRUE(lines.empty());
}

// A lone operated cab B at the end is no contradiction: the numbering is turned round and no cab
// is cleared.
TEST_F(YQFormTest, LastCabBOperatedRenumbers) {
  auto m = Make({{1, "A1", false, "B1", false, "1"}, {2, "A2", false, "B2", true, "2"}});
  auto [form, err] = buildVTCForYQ(ld, logger(), m, clock);
  ASSERT_TRUE(err.Empty());
  EXPECT_EQ(form.VantrelComposition.VantrelUnitInComposition[0].SortingNumber, 2);
  EXPECT_EQ(form.VantrelComposition.VantrelUnitInComposition[1].SortingNumber, 1);
}

// The measurement itself is fine, so the missing address is the only cause of the error. The
// variable is set before the step is created, because that is when it is read.
TEST_F(YQFormTest, NoAddressFailsTheStep) {
  env::ScopedEnv scope;
  scope.Set("YQ_VTC_URL", "abc");
  auto step = postVTCDataToYQ(ld, util::SystemClock());
  util::Error err = step(Make({{1, "", false, "", false, "1"}}));
  EXPECT_EQ(err.Text(), "no YQ address could be formed from YQ_VTC_URL or YQ_HOST");
}

}  // namespace
}  // namespace vantrelcomposition
