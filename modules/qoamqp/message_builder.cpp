/*
 * Collects the parts of one AMQP message in message_ and hands it out through Build once the
 * required parts are there. The setters and payload handlers write straight into message_ and
 * raise flags, and Build goes by those flags, not by the message's contents. A successful Build
 * resets the builder for the next message, while a failed one keeps what was set, so the caller
 * can add the missing part and call it again.
 */
#include "modules/qoamqp/message_builder.h"

#include <limits>

#include <proton/binary.hpp>
#include <proton/duration.hpp>
#include <proton/timestamp.hpp>

#include "pkg/proto/protojson.h"
#include "pkg/util/json.h"

namespace qoamqp {

MessageBuilder::MessageBuilder(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = util::SystemClock();
  reset();
}

MessageBuilder NewMessageBuilder(std::shared_ptr<util::Clock> clock) { return MessageBuilder(std::move(clock)); }

void MessageBuilder::reset() {
  message_ = proton::message();
  hasProperties_ = hasSubject_ = hasCreationTime_ = hasBody_ = ttlOutOfRange_ = false;
}

MessageBuilder& MessageBuilder::WithTo(const std::string& to) {
  hasProperties_ = true;
  message_.to(to);
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(const std::string& subject) {
  hasProperties_ = true;
  hasSubject_ = true;
  message_.subject(subject);
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(const util::Time& t) {
  hasProperties_ = true;
  hasCreationTime_ = true;
  // Whole milliseconds; the rest is cut off. With sec 12 and nsec 345678901 this gives 12000 + 345
  // = 12345.
  message_.creation_time(proton::timestamp(t.sec * 1000 + t.nsec / 1000000));
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(std::chrono::system_clock::time_point t) {
  return WithCreationTimestamp(util::Time::FromSystem(t));
}

MessageBuilder& MessageBuilder::WithTTL(std::chrono::nanoseconds ttl) {
  // The cast truncates toward zero, so 1999999 ns counts as 1 ms and -500000 ns as 0, which passes
  // the range check below.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  // The header holds the ttl as an unsigned 32-bit count; a larger one would wrap.
  ttlOutOfRange_ = ms < 0 || ms > std::numeric_limits<uint32_t>::max();
  // The 0 is just a placeholder: Build refuses the message while the flag is up. A later call with
  // a ttl in range clears the flag.
  message_.ttl(proton::duration(ttlOutOfRange_ ? 0 : ms));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(uint8_t priority) {
  message_.priority(priority);
  return *this;
}

void MessageBuilder::handleProtobufPayload(const google::protobuf::Message& payload) {
  hasProperties_ = true;
  message_.content_type("application/json; proto=" + proto::FullName(payload));
  auto [text, err] = proto::ToProtoJSON(payload);
  // A message that does not encode is never sent half-written: Build reports the missing body.
  if (err) {
    // Also drops the body of an earlier payload call, which would otherwise go out under the new
    // content type.
    message_.body(proton::value());
    hasBody_ = false;
    return;
  }
  setBody(proton::value(text));
}

void MessageBuilder::handleDefaultPayload(const nlohmann::json& payload) {
  hasProperties_ = true;
  message_.content_type("application/json");
  setBody(proton::value(util::DumpJSON(payload)));
}

void MessageBuilder::setBody(const proton::value& body) {
  message_.body(body);
  hasBody_ = true;
}

std::pair<MessagePtr, util::Error> MessageBuilder::Build() {
  if (!hasProperties_) return {nullptr, util::Error::New("no message properties set")};
  if (!hasSubject_) return {nullptr, util::Error::New("missing required property Subject")};
  // The time stays set if a check below fails, so a repeated Build keeps it.
  if (!hasCreationTime_) WithCreationTimestamp(clock_->Now());
  if (!hasBody_) return {nullptr, util::Error::New("missing payload")};
  if (ttlOutOfRange_) return {nullptr, util::Error::New("ttl out of range")};
  // Moved, not copied: a copy of a proton::message encodes and decodes it.
  auto msg = std::make_shared<proton::message>(std::move(message_));
  reset();
  return {msg, {}};
}

}  // namespace qoamqp
