#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"
#include "vantrel/train/onvtu/vantrelcompositionbasic.pb.h"
#include "vantrel/train/toshore/vantrelcomposition.pb.h"

namespace vantrelcomposition {

using VantrelCompositionBasic = kel::vantrelcomposition::train::onvtu::VantrelCompositionBasic;
using VantrelComposition = kel::vantrelcomposition::train::toshore::VantrelComposition;

// A measurement goes to every destination.
bool ShouldSendTo(const VTCMeasurement& m, const std::string& destination);

// A VantrelComposition for a destination containing "toshore", else a
// VantrelCompositionBasic. The error is always empty.
std::pair<std::unique_ptr<google::protobuf::Message>, util::Error> ToProto(VTCMeasurement& m,
                                                                           const std::string& destination);

// Both clean the measurement's shared units first (once for all copies), then build a
// new message from it.
std::unique_ptr<VantrelCompositionBasic> ToProtoBasic(const VTCMeasurement& m);
std::unique_ptr<VantrelComposition> ToProtoShore(const VTCMeasurement& m);

google::protobuf::RepeatedPtrField<VantrelCompositionBasic::UnitsIn> mapVantrelUnitsOnVtu(const Units& units);
google::protobuf::RepeatedPtrField<VantrelComposition::UnitsIn> mapVantrelUnitsToShore(const Units& units);

// An unsigned decimal text as a uint32 field value: anything but digits gives 0, a number
// beyond 64 bits saturates, and the low 32 bits are kept.
uint32_t convertVtu(std::string_view text);

// MessageCreation as an instant a protobuf Timestamp can hold; the zero time when it
// cannot be read or lies outside 0001-01-01 to 9999-12-31 in UTC.
util::Time timeOfMeasurement(const std::string& messageCreation);

}  // namespace vantrelcomposition
