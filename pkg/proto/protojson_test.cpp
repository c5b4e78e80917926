/*
 * Tests the JSON encoder in two ways: against fixed expected JSON, and by holding the direct
 * writer against the protobuf runtime on random messages and on each single-byte string. The fixed
 * cases go through Encode, which also checks that the text is compact. Further tests pin the
 * message names, field numbers and presence the JSON relies on, so a schema change shows up here.
 * The last test swaps the process-wide log output and has to put it back.
 */
#include "pkg/proto/protojson.h"

#include <gtest/gtest.h>
#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/type.pb.h>

#include <random>
#include <string>
#include <vector>

#include "common/onvtucommon.pb.h"
#include "common/toshorecommon.pb.h"
#include "common/tristate.pb.h"
#include "pkg/logging/logging.h"
#include "vantrel/train/onvtu/vantrelcompositionbasic.pb.h"
#include "vantrel/train/toshore/vantrelcomposition.pb.h"

namespace proto {
namespace {

using Basic = kel::vantrelcomposition::train::onvtu::VantrelCompositionBasic;
using Shore = kel::vantrelcomposition::train::toshore::VantrelComposition;

// Comparing parsed JSON makes key order irrelevant. The compactness check looks at the whole text,
// so messages passed in must not hold strings with a space or newline.
nlohmann::json Encode(const google::protobuf::Message& msg) {
  auto [text, err] = ToProtoJSON(msg);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "not compact: " << text;
  return nlohmann::json::parse(text);
}

TEST(ToProtoJSON, LeavesOutImplicitZeroFields) {
  Basic basic;
  basic.add_unitsincomposition()->set_vantrelnumber(7);
  // A unit with nothing set still keeps its place in the list, as {}.
  basic.add_unitsincomposition();
  EXPECT_EQ(Encode(basic), nlohmann::json::parse(R"({"UnitsInComposition":[{"vantrelNumber":7},{}]})"));

  Shore shore;
  shore.set_isreliable(true);
  auto* u = shore.add_unitsincomposition();
  u->set_vantrelnumber(2401);
  u->set_sortingnumber(1);
  // The fields are written by number, units (4) before isReliable (5); the expected text may list
  // them the other way round because both sides are parsed.
  EXPECT_EQ(Encode(shore), nlohmann::json::parse(
                               R"({"isReliable":true,"UnitsInComposition":[{"vantrelNumber":2401,"sortingNumber":1}]})"));
  EXPECT_EQ(Encode(Shore{}), nlohmann::json::object());
}

TEST(ToProtoJSON, FullMessageUsesDeclaredNamesAndNumbers) {
  Shore shore;
  shore.mutable_common()->mutable_timeofmeasurement()->set_seconds(1706267814);
  // The largest uint32; a signed conversion on the way would print it as -1.
  shore.set_vantrelnumber(4294967295u);
  shore.set_source("VED2");
  shore.set_isreliable(true);
  auto* u = shore.add_unitsincomposition();
  u->set_vantrelnumber(2401);
  u->set_sortingnumber(2);
  u->set_caba("A1");
  u->set_cabaoperated(true);
  u->set_cabb("B1");
  // Set to its default on a field without presence, so cabBOperated is missing from the expected
  // text.
  u->set_cabboperated(false);
  auto got = Encode(shore);
  EXPECT_EQ(got, nlohmann::json::parse(R"({
    "common":{"timeOfMeasurement":"2024-01-26T11:16:54Z"},
    "vantrelNumber":4294967295,"source":"VED2","isReliable":true,
    "UnitsInComposition":[{"vantrelNumber":2401,"sortingNumber":2,"cabA":"A1","cabAOperated":true,"cabB":"B1"}]})"));
  // Guards against a quoted number, the form the JSON mapping keeps for 64-bit integers.
  EXPECT_TRUE(got["vantrelNumber"].is_number_unsigned());
}

TEST(ToProtoJSON, ErrorReasonHasExplicitPresence) {
  kel::common::OnVTUCommon common;
  EXPECT_EQ(Encode(common), nlohmann::json::object());
  // Setting the empty string is enough to make the key appear, unlike the untouched message above.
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
  // The first and last rows sit exactly on the range limits; the ones between take each fraction
  // width: none, 3, 6 and 9 digits.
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
  // One second beyond each limit. The direct writer declines both, so the error seen here is the
  // runtime's.
  for (int64_t sec : {int64_t{-62135596801}, int64_t{253402300800}}) {
    Basic basic;
    basic.mutable_common()->mutable_timeofmeasurement()->set_seconds(sec);
    auto [text, err] = ToProtoJSON(basic);
    EXPECT_EQ(text, "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrJSONEncoding));
    // The bad timestamp sits two levels down, yet the error names the outermost message, since
    // that is the one ToProtoJSONRuntime was given.
    EXPECT_NE(err.Text().find(Basic::descriptor()->full_name()), std::string::npos) << err.Text();
  }
}

// The direct writer must give the runtime's text byte for byte.
TEST(ToProtoJSON, DirectWriterMatchesTheRuntimeOnRandomMessages) {
  // A fixed seed lets a failing message be produced again with the same standard library.
  std::mt19937_64 rng(20261217);
  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  // Each character here must pass IsPlain; another one would make the direct writer decline and
  // fail the has_value check below.
  const std::string plain = "aZ09 !#$%()*+,-./:;?@[]^_`{|}~";
  auto text = [&] {
    std::string t;
    // Length 0 to 5, so empty strings occur too. n is drawn once, before the loop, not on each
    // turn.
    for (uint64_t i = 0, n = pick(6); i < n; ++i) t += plain[pick(plain.size())];
    return t;
  };
  // Zero, which is left out of the JSON, and the uint32 maximum come up deliberately; otherwise
  // the value is below 100000.
  auto number = [&]() -> uint32_t {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return 4294967295u;
      default: return static_cast<uint32_t>(pick(100000));
    }
  };
  auto timestamp = [&](google::protobuf::Timestamp* ts) {
    const int64_t lo = -62135596800, hi = 253402300799;
    const int64_t within = lo + static_cast<int64_t>(pick(static_cast<uint64_t>(hi - lo)));
    // pick leaves out its upper bound, so within never reaches hi. One time in five an exact limit
    // is used instead, to cover both ends.
    ts->set_seconds(pick(5) == 0 ? (pick(2) ? lo : hi) : within);
    // The factor chooses the fraction width: a draw of 7 gives .007 with 1000000, .000007 with
    // 1000 and .000000007 with 1, while factor 0 gives no fraction. The largest product,
    // 999000000, fits an int32.
    const int32_t forms[] = {0, 1000000, 1000, 1};
    ts->set_nanos(static_cast<int32_t>(pick(1000)) * forms[pick(4)] % 1000000000);
  };
  auto common = [&](kel::common::OnVTUCommon* c) {
    // The timestamp is present two times in three and the reason one in two, possibly as an empty
    // string, so explicit presence is exercised as well.
    if (pick(3)) timestamp(c->mutable_timeofmeasurement());
    if (pick(2)) c->set_errorreason(text());
  };
  for (int i = 0; i < 3000; ++i) {
    Shore shore;
    Basic basic;
    kel::common::ToShoreCommon ts;
    if (pick(4)) common(shore.mutable_common());
    if (pick(4)) common(basic.mutable_common());
    shore.set_vantrelnumber(number());
    basic.set_vantrelnumber(number());
    shore.set_source(text());
    basic.set_source(text());
    shore.set_isreliable(pick(2));
    // 0 to 3 units; with 0 the list has to vanish from the text altogether.
    for (uint64_t u = 0, n = pick(4); u < n; ++u) {
      auto* su = shore.add_unitsincomposition();
      su->set_vantrelnumber(number());
      su->set_sortingnumber(number());
      su->set_caba(text());
      su->set_cabaoperated(pick(2));
      su->set_cabb(text());
      su->set_cabboperated(pick(2));
      auto* bu = basic.add_unitsincomposition();
      bu->set_vantrelnumber(number());
      bu->set_sortingnumber(number());
    }
    if (pick(2)) timestamp(ts.mutable_timeofmeasurement());
    ts.set_vtu(number());
    if (pick(2)) ts.set_errorreason(text());
    // The casts give the braced list a single element type, which range-for needs.
    for (const google::protobuf::Message* m : {static_cast<const google::protobuf::Message*>(&shore),
                                               static_cast<const google::protobuf::Message*>(&basic),
                                               static_cast<const google::protobuf::Message*>(&ts)}) {
      auto direct = ToProtoJSONDirect(*m);
      auto [runtime, err] = ToProtoJSONRuntime(*m);
      ASSERT_FALSE(err) << err.Text();
      // Without this, a direct writer that declined everything would have nothing to compare. The
      // message is built from kinds it handles, so declining counts as a failure.
      ASSERT_TRUE(direct.has_value()) << m->ShortDebugString();
      ASSERT_EQ(*direct, runtime) << m->ShortDebugString();
    }
  }
}

TEST(ToProtoJSON, WhatTheDirectWriterLeavesToTheRuntime) {
  // Every single character: where the direct writer takes it, it writes what the runtime writes.
  int direct_count = 0;
  // Covers control characters and lone bytes from 128 up too. For those, the test asks only that
  // ToProtoJSON gives the same text as the runtime path.
  for (int c = 0; c < 256; ++c) {
    kel::common::OnVTUCommon common;
    common.set_errorreason(std::string(1, static_cast<char>(c)));
    auto direct = ToProtoJSONDirect(common);
    auto runtime = ToProtoJSONRuntime(common);
    EXPECT_EQ(ToProtoJSON(common).first, runtime.first) << c;
    if (direct) {
      ++direct_count;
      EXPECT_EQ(*direct, runtime.first) << c;
    }
  }
  // Keeps the loop from passing with no comparison made. IsPlain accepts 62 letters and digits
  // plus 26 other characters, 88 in all.
  EXPECT_GT(direct_count, 62);  // at least the letters and digits

  // Four messages, each declined for another reason: bytes beyond ASCII, an enum, a 64-bit integer
  // in Duration's seconds, and a timestamp one second too late.
  kel::common::OnVTUCommon unicode;
  unicode.set_errorreason("Z\xc3\xbcrich");
  google::protobuf::Field with_enum;
  with_enum.set_kind(google::protobuf::Field::TYPE_STRING);
  google::protobuf::Duration wide;
  wide.set_seconds(5);
  Basic late;
  late.mutable_common()->mutable_timeofmeasurement()->set_seconds(253402300800);
  for (const google::protobuf::Message* m : {static_cast<const google::protobuf::Message*>(&unicode),
                                             static_cast<const google::protobuf::Message*>(&with_enum),
                                             static_cast<const google::protobuf::Message*>(&wide),
                                             static_cast<const google::protobuf::Message*>(&late)}) {
    EXPECT_FALSE(ToProtoJSONDirect(*m).has_value()) << m->ShortDebugString();
    auto got = ToProtoJSON(*m);
    auto want = ToProtoJSONRuntime(*m);
    EXPECT_EQ(got.first, want.first);
    // For the late timestamp both calls fail, so the error texts have to agree as well as the
    // empty JSON.
    EXPECT_EQ(got.second.Text(), want.second.Text());
  }
  EXPECT_EQ(ToProtoJSON(unicode).first, "{\"ErrorReason\":\"Z\xc3\xbcrich\"}");
  EXPECT_EQ(ToProtoJSON(with_enum).first, "{\"kind\":\"TYPE_STRING\"}");
}

TEST(FullName, NamesOfTheMessages) {
  EXPECT_EQ(FullName(Basic{}), "kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic");
  EXPECT_EQ(FullName(Shore{}), "kel.vantrelcomposition.train.toshore.VantrelComposition");
  // A nested type carries its outer message's name as a prefix, joined with a dot.
  EXPECT_EQ(FullName(Basic::UnitsIn{}), "kel.vantrelcomposition.train.onvtu.VantrelCompositionBasic.UnitsIn");
  EXPECT_EQ(FullName(Shore::UnitsIn{}), "kel.vantrelcomposition.train.toshore.VantrelComposition.UnitsIn");
  EXPECT_EQ(FullName(kel::common::OnVTUCommon{}), "kel.common.OnVTUCommon");
  EXPECT_EQ(FullName(kel::common::ToShoreCommon{}), "kel.common.ToShoreCommon");
}

TEST(Schema, FieldNumbersAndPresence) {
  const auto* common = kel::common::OnVTUCommon::descriptor();
  EXPECT_EQ(common->FindFieldByName("timeOfMeasurement")->number(), 1);
  // Number 2 has no field; giving it one would fail here.
  EXPECT_EQ(common->FindFieldByNumber(2), nullptr);
  const auto* reason = common->FindFieldByName("ErrorReason");
  EXPECT_EQ(reason->number(), 3);
  EXPECT_TRUE(reason->has_presence());
  // A proto3 optional field sits in a synthetic oneof named after it with a leading underscore.
  // The direct writer depends on telling this from a real oneof, which it declines.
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
    // Stops the test before the next lines follow a null pointer. Index 0 belongs to field number
    // 1.
    ASSERT_NE(unit->FindFieldByNumber(i + 1), nullptr);
    EXPECT_EQ(unit->FindFieldByNumber(i + 1)->name(), names[i]);
    // These names hold no underscore, so the derived JSON name equals the declared one.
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
  // The callback refers to the local vector, so the output must be reset before lines goes out of
  // scope.
  logging::SetOutputForTest([&](std::string_view line) { lines.emplace_back(line); });
  InstallLogHandler();
  // A warning is logged at Debug by the handler, which is why the level was lowered to Debug
  // above.
  GOOGLE_LOG(WARNING) << "runtime says hello";
  logging::SetOutputForTest(nullptr);
  logging::ResetForTest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("runtime says hello"), std::string::npos) << lines[0];
  // The word comes from the package field that the handler adds, not from the logged message.
  EXPECT_NE(lines[0].find("protobuf"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace proto
