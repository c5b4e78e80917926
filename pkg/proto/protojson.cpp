/*
 * Turns protobuf messages into single-line JSON, first with a writer built on reflection and,
 * where that gives up, with the runtime's own printer. The direct writer is recursive:
 * WriteMessage walks the set fields and WriteValue appends each value, going back into
 * WriteMessage for nested messages. They share one output string, and a false from anywhere below
 * abandons the whole message, so a half-written string is dropped, not repaired. Encoding errors
 * come from the runtime path alone. A small handler also passes the runtime's log lines to the
 * process logger.
 */
#include "pkg/proto/protojson.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include "pkg/datetimeutil/datetimeutil.h"
#include "pkg/logging/logging.h"

namespace proto {

const util::Error ErrJSONEncoding = util::Error::New("protobuf JSON encoding failed");

namespace {

using google::protobuf::FieldDescriptor;

// Characters the runtime writes as they are; anything else in a string leaves the whole
// message to the runtime and its escaping rules.
bool IsPlain(char c) {
  // Of printable ASCII, the double quote, ampersand, apostrophe, less-than, equals, greater-than
  // and backslash are absent here, so "a=b" goes to the runtime. Control characters and bytes of
  // multi-byte UTF-8 fail too.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" !#$%()*+,-./:;?@[]^_`{|}~").find(c) != std::string_view::npos;
}

// Looks the two fields up by number through reflection, so it works on any Message with that
// layout. The checks come before the first append.
bool WriteTimestamp(const google::protobuf::Message& ts, std::string& out) {
  const auto* d = ts.GetDescriptor();
  const auto* r = ts.GetReflection();
  const auto* sf = d->FindFieldByNumber(1);
  const auto* nf = d->FindFieldByNumber(2);
  // Reflection getters abort on a field of another type, so the types are checked before the reads
  // below.
  if (!sf || !nf || sf->cpp_type() != FieldDescriptor::CPPTYPE_INT64 ||
      nf->cpp_type() != FieldDescriptor::CPPTYPE_INT32) {
    return false;
  }
  const int64_t sec = r->GetInt64(ts, sf);
  const int32_t nanos = r->GetInt32(ts, nf);
  // Out of range: the runtime's error stands.
  if (sec < kMinTimestampSeconds || sec > kMaxTimestampSeconds || nanos < 0 || nanos > 999999999) return false;
  const auto t = datetimeutil::CivilFromSeconds(sec);
  fmt::format_to(std::back_inserter(out), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month,
                 t.date.day, t.hour, t.minute, t.second);
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500, 123456000
  // gives .123456 and 1 gives .000000001. The zero padding matters: 5000000 must become .005, not
  // .5.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  out += "Z\"";
  return true;
}

// Declared ahead because WriteValue and WriteMessage call each other.
bool WriteMessage(const google::protobuf::Message& msg, std::string& out);

// Appends one value; index counts only for repeated fields, and WriteMessage passes -1 for single
// ones. False means the value's kind or content is left to the runtime.
bool WriteValue(const google::protobuf::Message& msg, const FieldDescriptor* f, int index, std::string& out) {
  const auto* r = msg.GetReflection();
  const bool repeated = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? "true" : "false";
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      fmt::format_to(std::back_inserter(out), "{}",
                     repeated ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      return true;
    case FieldDescriptor::CPPTYPE_INT32:
      fmt::format_to(std::back_inserter(out), "{}",
                     repeated ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() != FieldDescriptor::TYPE_STRING) return false;  // bytes are base64
      // Reflection may return a reference to this buffer, so it has to outlive v.
      std::string scratch;
      const std::string& v = repeated ? r->GetRepeatedStringReference(msg, f, index, &scratch)
                                      : r->GetStringReference(msg, f, &scratch);
      if (!std::all_of(v.begin(), v.end(), IsPlain)) return false;
      out += '"';
      out += v;
      out += '"';
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const auto& sub = repeated ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f);
      // Must come before the prefix test below, which matches Timestamp's own file as well.
      if (f->message_type()->full_name() == "google.protobuf.Timestamp") return WriteTimestamp(sub, out);
      if (f->message_type()->file()->name().rfind("google/protobuf/", 0) == 0) return false;  // other well-known types
      return WriteMessage(sub, out);
    }
    default:
      // Enums, 64-bit integers, floating point: the runtime's forms.
      return false;
  }
}

bool WriteMessage(const google::protobuf::Message& msg, std::string& out) {
  const auto* r = msg.GetReflection();
  // Tested again at each nested level that recursion reaches.
  if (!r->GetUnknownFields(msg).empty()) return false;
  // Exactly the fields the runtime prints: the set ones (implicit fields away from their
  // default, present ones, non-empty lists), in the order of their numbers.
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  out += '{';
  bool first = true;
  for (const auto* f : fields) {
    // real_containing_oneof passes over the synthetic oneof behind a proto3 optional field, so
    // optional fields are still written here. The test sees set fields only: an empty map does not
    // force the fallback.
    if (f->is_map() || f->is_extension() || f->real_containing_oneof()) return false;
    if (!first) out += ',';
    first = false;
    out += '"';
    // Declared names are plain identifiers and need no escaping. They match
    // preserve_proto_field_names in the runtime options.
    out += f->name();
    out += "\":";
    if (f->is_repeated()) {
      out += '[';
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        if (!WriteValue(msg, f, i, out)) return false;
      }
      out += ']';
    } else if (!WriteValue(msg, f, -1, out)) {
      return false;
    }
  }
  out += '}';
  return true;
}

}  // namespace

std::optional<std::string> ToProtoJSONDirect(const google::protobuf::Message& msg) {
  std::string out;
  out.reserve(256);
  // On false, out may hold an unfinished object, which goes away with this scope.
  if (!WriteMessage(msg, out)) return std::nullopt;
  return out;
}

std::pair<std::string, util::Error> ToProtoJSONRuntime(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  // These options have to agree with what WriteMessage writes; a change to one side alone makes
  // the text depend on which path a message takes.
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

std::pair<std::string, util::Error> ToProtoJSON(const google::protobuf::Message& msg) {
  // The runtime goes through the binary form and a type description built afresh on every
  // call: ten times the cost of writing our plain messages directly.
  if (auto direct = ToProtoJSONDirect(msg)) return {std::move(*direct), {}};
  return ToProtoJSONRuntime(msg);
}

std::string FullName(const google::protobuf::Message& msg) { return msg.GetDescriptor()->full_name(); }

namespace {

// Warnings and errors become Debug as well; info lines go one step lower, to Trace.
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

// The handler is global to the process and replaces the one set before.
void InstallLogHandler() { google::protobuf::SetLogHandler(&Handle); }

}  // namespace proto
