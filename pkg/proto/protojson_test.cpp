#include "proto/protojson.h"

#include <gtest/gtest.h>
#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/onvtucommon.pb.h"
#include "common/toshorecommon.pb.h"
#include "common/tristate.pb.h"
#include "logging/logging.h"
#include "vantrel/train/onvtu/vantrelcompositionbasic.pb.h"
#include "vantrel/train/toshore/vantrelcomposition.pb.h"

namespace proto {
namespace {

using Basic = kel::vantrelcomposition::train::onvtu::VantrelCompositionBasic;
using Shore = kel::vantrelcomposition::train::toshore::VantrelComposition;

nlohmann::json Encode(const google::protobuf::Message& msg) {
  auto [text, err] = ToProtoJSON(msg);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "not compact: " << text;
  return nlohmann::json::parse(text);
}

TEST(ToProtoJSON, LeavesOutImplicitZeroFields) {
  Basic basic;
  basic.add_unitsincomposition()->set_vantrelnumber(7);
  basic.add_unitsincomposition();
  EXPECT_EQ(Encode(basic), nlohmann::json::parse(R"({"UnitsInComposition":[{"vantrelNumber":7},{}]})"));

  Shore shore;
  shore.set_isreliable(true);
  auto* u = shore.add_unitsincomposition();
  u->set_vantrelnumber(2401);
  u->set_sortingnumber(1);
  EXPECT_EQ(Encode(shore), nlohmann::json::parse(
                               R"({"isReliable":true,"UnitsInComposition":[{"vantrelNumber":2401,"sortingNumber":1}]})"));
  EXPECT_EQ(Encode(Shore{}), nlohmann::json::object());
}

TEST(ToProtoJSON, FullMessageUsesDeclaredNamesAndNumbers) {
  Shore shore;
  shore.mutable_common()->mutable_timeofmeasurement()->set_seconds(1706267814);
  shore.set_vantrelnumber(4294967295u);
  shore.set_source("VED2");
  shore.set_isreliable(true);
  auto* u = shore.add_unitsincomposition();
  u->set_vantrelnumber(2401);
  u->set_sortingnumber(2);
  u->set_caba("A1");
  u->set_cabaoperated(true);
  u->set_cabb("B1");
  u->set_cabboperated(false);
  auto got = Encode(shore);
  EXPECT_EQ(got, nlohmann::json::parse(R"({
    "common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},
    "vantrelNumber":4294967295,"source":"VED2","isReliable":true,
    "UnitsInComposition":[{"vantrelNumber":2401,"sortingNumber":2,"cabA":"A1","cabAOperated":true,"cabB":"B1"}]})"));
  EXPECT_TRUE(got["vantrelNumber"].is_number_unsigned());
}

TEST(ToProtoJSON, ErrorReasonHasExplicitPresence) {
  kel::common::OnVTUCommon common;
  EXPECT_EQ(Encode(common), nlohmann::json::object());
  common.set_errorreason("");
  EXPECT_EQ(Encode(common), nlohmann::json::parse(R"({"ErrorReason":""})"));

  kel::common::ToShoreCommon shore;
  shore.set_vtu(12);
  shore.set_errorreason("");
  EXPECT_EQ(Encode(shore), nlohmann::json::parse(R"({"VTU":12,"ErrorReason":""})"));
}

TEST(ToProtoJSON, TimestampForms) {
  struct Case {
    int64_t sec;
    int32_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {1706267814, 0, "2024-01-26T11:16:54Z"},
      {1706267814, 500000000, "2024-01-26T11:16:54.500Z"},
      {1706267814, 123456000, "2024-01-26T11:16:54.123456Z"},
      {1706267814, 1, "2024-01-26T11:16:54.000000001Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    kel::common::OnVTUCommon common;
    common.mutable_timeofmeasurement()->set_seconds(c.sec);
    common.mutable_timeofmeasurement()->set_nanos(c.nanos);
    EXPECT_EQ(Encode(common)["timeOfMeasurement"], c.want);
  }
}

TEST(ToProtoJSON, TimestampOutsideRangeFailsWithoutText) {
  for (int64_t sec : {int64_t{-62135596801}, int64_t{253402300800}}) {
    Basic basic;
    basic.mutable_common()->mutable_timeofmeasurement()->set_seconds(sec);
    auto [text, err] = ToProtoJSON(basic);
    EXPECT_EQ(text, "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrJSONEncoding));
    EXPECT_NE(err.Text().find(Basic::descriptor()->full_name()), std::string::npos) << err.Text();
  }
}

TEST(FullName, NamesOfTheMessages) {
  EXPECT_EQ(FullName(Basic{}), "kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic");
  EXPECT_EQ(FullName(Shore{}), "kel.vantrelcomposition.train.toshore.VantrelComposition");
  EXPECT_EQ(FullName(Basic::UnitsIn{}), "kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic.UnitsIn");
  EXPECT_EQ(FullName(Shore::UnitsIn{}), "kel.vantrelcomposition.train.toshore.VantrelComposition.UnitsIn");
  EXPECT_EQ(FullName(kel::common::OnVTUCommon{}), "kel.common.OnVTUCommon");
  EXPECT_EQ(FullName(kel::common::ToShoreCommon{}), "kel.common.ToShoreCommon");
}

TEST(Schema, FieldNumbersAndPresence) {
  const auto* common = kel::common::OnVTUCommon::descriptor();
  EXPECT_EQ(common->FindFieldByName("timeOfMeasurement")->number(), 1);
  EXPECT_EQ(common->FindFieldByNumber(2), nullptr);
  const auto* reason = common->FindFieldByName("ErrorReason");
  EXPECT_EQ(reason->number(), 3);
  EXPECT_TRUE(reason->has_presence());
  ASSERT_NE(reason->containing_oneof(), nullptr);
  EXPECT_EQ(reason->containing_oneof()->name(), "_ErrorReason");

  const auto* shore = Shore::descriptor();
  EXPECT_EQ(shore->FindFieldByName("common")->message_type(), common);
  EXPECT_EQ(shore->FindFieldByName("isReliable")->number(), 5);
  EXPECT_EQ(shore->FindFieldByName("UnitsInComposition")->number(), 4);
  EXPECT_FALSE(shore->FindFieldByName("vantrelNumber")->has_presence());
  const auto* unit = Shore::UnitsIn::descriptor();
  const std::vector<std::string> names = {"vantrelNumber", "sortingNumber", "cabA", "cabAOperated", "cabB",
                                          "cabBOperated"};
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    ASSERT_NE(unit->FindFieldByNumber(i + 1), nullptr);
    EXPECT_EQ(unit->FindFieldByNumber(i + 1)->name(), names[i]);
    EXPECT_EQ(unit->FindFieldByNumber(i + 1)->json_name(), names[i]);
  }

  const auto* tristate = kel::common::Tristate_descriptor();
  EXPECT_EQ(tristate->full_name(), "kel.common.Tristate");
  EXPECT_EQ(tristate->FindValueByName("UNSPECIFIED")->number(), 0);
  EXPECT_EQ(tristate->FindValueByName("FALSE")->number(), 1);
  EXPECT_EQ(tristate->FindValueByName("TRUE")->number(), 2);
}

TEST(InstallLogHandler, RuntimeLinesGoThroughTheLogger) {
  std::vector<std::string> lines;
  logging::ResetForTest();
  logging::SetLevel(logging::Level::Debug);
  logging::SetOutputForTest([&](std::string_view line) { lines.emplace_back(line); });
  InstallLogHandler();
  GOOGLE_LOG(WARNING) << "runtime says hello";
  logging::SetOutputForTest(nullptr);
  logging::ResetForTest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("runtime says hello"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("protobuf"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace proto
