#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "pkg/util/error.h"

namespace proto {

// Fixed kind of every encoding failure; the cause is the runtime's status text.
extern const util::Error ErrJSONEncoding;

// The message in the proto3 JSON mapping on one line: keys are the field names as
// declared, fields at their default value are left out (an explicitly present field
// that is set is written even when empty), timestamps are UTC texts with 0, 3, 6 or 9
// fraction digits. On error the text is empty.
std::pair<std::string, util::Error> ToProtoJSON(const google::protobuf::Message& msg);

// The two ways ToProtoJSON takes, open to tests that hold one against the other: the
// direct writer gives nothing for a message it leaves to the runtime (strings beyond plain
// ASCII, enums, 64-bit and floating point numbers, timestamps out of range, other kinds).
std::optional<std::string> ToProtoJSONDirect(const google::protobuf::Message& msg);
std::pair<std::string, util::Error> ToProtoJSONRuntime(const google::protobuf::Message& msg);

// The seconds a protobuf Timestamp can hold: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// The message type's full name, e.g. "kel.common.OnVTUCommon".
std::string FullName(const google::protobuf::Message& msg);

// Routes the protobuf runtime's own log lines into the process logger at debug level,
// so it never writes to standard error by itself. Call once at start-up.
void InstallLogHandler();

}  // namespace proto
