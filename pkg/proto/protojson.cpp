#include "proto/protojson.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include "logging/logging.h"

namespace proto {

const util::Error ErrJSONEncoding = util::Error::New("protobuf JSON encoding failed");

std::pair<std::string, util::Error> ToProtoJSON(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, opts);
  if (!status.ok()) {
    // The runtime leaves a partial text behind; it must never be sent.
    return {"", util::Wrap(ErrJSONEncoding,
                           util::Error::Wrapf(FullName(msg) + ": " + std::string(status.message()), {}))};
  }
  return {std::move(out), {}};
}

std::string FullName(const google::protobuf::Message& msg) { return msg.GetDescriptor()->full_name(); }

namespace {

logging::Level LevelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return logging::Level::Trace;
    default:
      return logging::Level::Debug;
  }
}

void Handle(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  logging::ProcessLogger()
      .WithFields({{"package", "protobuf"}, {"file", filename ? filename : ""}, {"line", line}})
      .Log(LevelOf(level), message);
}

}  // namespace

void InstallLogHandler() { google::protobuf::SetLogHandler(&Handle); }

}  // namespace proto
