#pragma once

// Assembles one AMQP message (header, properties, body) and checks it before it is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>
#include <proton/message.hpp>
#include <proton/codec/vector.hpp>
#include <proton/value.hpp>

#include "modules/qoamqp/qoamqp.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace qoamqp {

// The AMQP default priority.
inline constexpr uint8_t NormalMessagePriority = 4;

class MessageBuilder {
 public:
  explicit MessageBuilder(std::shared_ptr<util::Clock> clock);

  MessageBuilder& WithTo(const std::string& to);
  MessageBuilder& WithSubject(const std::string& subject);
  MessageBuilder& WithCreationTimestamp(const util::Time& t);
  MessageBuilder& WithCreationTimestamp(std::chrono::system_clock::time_point t);
  MessageBuilder& WithTTL(std::chrono::nanoseconds ttl);
  MessageBuilder& WithPriority(uint8_t priority);

  // A protobuf message: its JSON text as an AMQP string, content type naming its type.
  // A record with a JSON form: its JSON text, content type "application/json".
  // A list: the list itself (bytes as AMQP binary). Anything else: a list of that one value.
  template <typename T>
  MessageBuilder& WithPayload(const T& payload) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<google::protobuf::Message, U>) {
      handleProtobufPayload(payload);
    } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, proton::binary>) {
      setBody(proton::binary(std::vector<uint8_t>(payload.begin(), payload.end())));
    } else if constexpr (std::is_same_v<U, nlohmann::json> || IsRecord<U>()) {
      handleDefaultPayload(nlohmann::json(payload));
    } else if constexpr (IsList<U>::value) {
      std::vector<proton::value> list;
      for (const auto& v : payload) list.emplace_back(v);
      setBody(proton::value(list));
    } else {
      setBody(proton::value(std::vector<proton::value>{proton::value(payload)}));
    }
    return *this;
  }

  // The message, or the first check it fails: "no message properties set", "missing
  // required property Subject", "missing payload". A missing creation time is set to now.
  std::pair<MessagePtr, util::Error> Build();

 private:
  template <typename U>
  static constexpr bool IsRecord() {
    if constexpr (std::is_class_v<U> && !std::is_convertible_v<U, std::string>) {
      return requires(nlohmann::json& j, const U& u) { to_json(j, u); };
    }
    return false;
  }
  template <typename U>
  struct IsList : std::false_type {};
  template <typename E, typename A>
  struct IsList<std::vector<E, A>> : std::true_type {};

  void handleProtobufPayload(const google::protobuf::Message& payload);
  void handleDefaultPayload(const nlohmann::json& payload);
  void setBody(const proton::value& body);
  void reset();

  std::shared_ptr<util::Clock> clock_;
  proton::message message_;
  // proton::message cannot tell an absent section or field from an empty one.
  bool hasProperties_ = false;
  bool hasSubject_ = false;
  bool hasCreationTime_ = false;
  bool hasBody_ = false;
  bool ttlOutOfRange_ = false;
};

// A builder around a new, empty message. The clock gives the creation time Build fills in.
MessageBuilder NewMessageBuilder(std::shared_ptr<util::Clock> clock = util::SystemClock());

}  // namespace qoamqp
