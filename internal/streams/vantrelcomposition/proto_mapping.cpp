/*
 * Turns a composition measurement into one of two protobuf messages, chosen by the destination
 * address. ToProto picks the builder; ToProtoBasic and ToProtoShore both work on a cleaned copy,
 * fill the common time, vantrel number and source, and then map the units. Unreadable text does
 * not make a conversion fail: convertVtu falls back to 0 and timeOfMeasurement to the zero time.
 * Copies of a measurement share their units, so a conversion also changes what the caller's
 * measurement holds.
 */
#include "internal/streams/vantrelcomposition/proto_mapping.h"

#include <limits>

#include <google/protobuf/timestamp.pb.h>

#include "pkg/datetimeutil/datetimeutil.h"
#include "pkg/proto/protojson.h"
#include "pkg/util/text.h"

namespace vantrelcomposition {

namespace {

// The time is not checked here: it must already fit a Timestamp, which timeOfMeasurement ensures
// for both callers.
void SetCommon(kel::common::OnVTUCommon* common, const util::Time& t) {
  auto* ts = common->mutable_timeofmeasurement();
  ts->set_seconds(t.sec);
  ts->set_nanos(t.nsec);
}

// A copy that shares the units, cleaned in place.
VTCMeasurement Cleaned(const VTCMeasurement& m) {
  VTCMeasurement copy = m;
  // The units are reached through the shared pointer, so they change for the caller too, although
  // m is const.
  copy.Clean();
  return copy;
}

}  // namespace

bool ShouldSendTo(const VTCMeasurement& /*m*/, const std::string& /*destination*/) { return true; }

std::pair<std::unique_ptr<google::protobuf::Message>, util::Error> ToProto(VTCMeasurement& m,
                                                                           const std::string& destination) {
  std::unique_ptr<google::protobuf::Message> msg;
  // The match is case-sensitive and may sit anywhere: "x-toshore-y" gives the shore message, while
  // "toShore" or an empty destination gives the basic one.
  if (destination.find("toshore") != std::string::npos) {
    msg = ToProtoShore(m);
  } else {
    msg = ToProtoBasic(m);
  }
  return {std::move(msg), util::Error{}};
}

std::unique_ptr<VantrelCompositionBasic> ToProtoBasic(const VTCMeasurement& m) {
  VTCMeasurement c = Cleaned(m);
  auto msg = std::make_unique<VantrelCompositionBasic>();
  SetCommon(msg->mutable_common(), timeOfMeasurement(c.Header.MessageCreation));
  msg->set_vantrelnumber(convertVtu(c.Header.VantrelNumber));
  msg->set_source(c.VantrelComposition.Source);
  *msg->mutable_unitsincomposition() = mapVantrelUnitsOnVtu(UnitsOf(c));
  return msg;
}

std::unique_ptr<VantrelComposition> ToProtoShore(const VTCMeasurement& m) {
  VTCMeasurement c = Cleaned(m);
  auto msg = std::make_unique<VantrelComposition>();
  SetCommon(msg->mutable_common(), timeOfMeasurement(c.Header.MessageCreation));
  msg->set_vantrelnumber(convertVtu(c.Header.VantrelNumber));
  msg->set_source(c.VantrelComposition.Source);
  *msg->mutable_unitsincomposition() = mapVantrelUnitsToShore(UnitsOf(c));
  // Set to true for each shore message, whatever the measurement holds.
  msg->set_isreliable(true);
  return msg;
}

google::protobuf::RepeatedPtrField<VantrelCompositionBasic::UnitsIn> mapVantrelUnitsOnVtu(const Units& units) {
  google::protobuf::RepeatedPtrField<VantrelCompositionBasic::UnitsIn> out;
  out.Reserve(static_cast<int>(units.size()));
  for (const auto& u : units) {
    auto* in = out.Add();
    in->set_vantrelnumber(convertVtu(u.VantrelUnit));
    // Keeps the low 32 bits: 4294967297 becomes 1 and -1 becomes 4294967295.
    in->set_sortingnumber(static_cast<uint32_t>(static_cast<uint64_t>(u.SortingNumber)));
  }
  return out;
}

// Converts both numbers just as mapVantrelUnitsOnVtu does, so a change to either conversion
// belongs in both functions.
google::protobuf::RepeatedPtrField<VantrelComposition::UnitsIn> mapVantrelUnitsToShore(const Units& units) {
  google::protobuf::RepeatedPtrField<VantrelComposition::UnitsIn> out;
  out.Reserve(static_cast<int>(units.size()));
  for (const auto& u : units) {
    auto* in = out.Add();
    in->set_vantrelnumber(convertVtu(u.VantrelUnit));
    in->set_sortingnumber(static_cast<uint32_t>(static_cast<uint64_t>(u.SortingNumber)));
    in->set_caba(u.CabA);
    in->set_cabaoperated(u.CabAOperated);
    in->set_cabb(u.CabB);
    in->set_cabboperated(u.CabBOperated);
  }
  return out;
}

uint32_t convertVtu(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  switch (util::ParseDigits(text, 10, v)) {
    case util::IntStatus::Ok: break;
    // All 64 bits set, so the cast below yields 4294967295 for 18446744073709551616.
    case util::IntStatus::Range: v = std::numeric_limits<uint64_t>::max(); break;
    case util::IntStatus::Syntax: return 0;
  }
  return static_cast<uint32_t>(v);
}

util::Time timeOfMeasurement(const std::string& messageCreation) {
  auto [t, err] = datetimeutil::ParseRFC339Time(messageCreation);
  // Outside a Timestamp's range its JSON form would fail: taken as unreadable.
  if (err || t.Time.sec < proto::kMinTimestampSeconds || t.Time.sec > proto::kMaxTimestampSeconds) {
    // The check is on the UTC instant, not the written date: 0001-01-01T00:59:59.9+01:00 falls
    // just before year 1 and ends up here.
    return util::kZeroTime;
  }
  return t.Time;
}

}  // namespace vantrelcomposition
