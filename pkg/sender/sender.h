/*
 * Sends a piece of state to AMQP destinations through one or more handlers. NewAMQPStateSender
 * makes a handler per options entry and puts them in an EventSender, which passes the state to
 * each in turn under one mutex. Each handler runs its send function inside its own circuit
 * breaker, and that function filters, converts and sends for each destination. Errors are gathered
 * along the way rather than ending the loop. A data type takes part by offering ShouldSendTo and
 * ToProto.
 */
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "pkg/circuitbreaker/circuitbreaker.h"
#include "pkg/logging/logging.h"
#include "pkg/sender/options.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace qoamqp {
// Enough for the shared_ptr below; code that calls the connection needs the full definition and
// belongs in a source file.
class Connection;
}

namespace sender {

// Joined into the errors of a send so that HandlerBase::Run can tell a failed send from a failed
// conversion when it counts.
extern const util::Error ErrSend;     // "error while sending"
extern const util::Error ErrConvert;  // "error while converting"
inline constexpr std::chrono::nanoseconds defaultTTL = std::chrono::minutes(2);

using Payload = std::unique_ptr<google::protobuf::Message>;

// What anything published through a sender offers: whether it goes to an address, and its
// payload for that address. Found by argument-dependent lookup on the data type.
template <typename T>
concept State = requires(T& data, const std::string& address) {
  { ShouldSendTo(data, address) } -> std::convertible_to<bool>;
  { ToProto(data, address) } -> std::same_as<std::pair<Payload, util::Error>>;
};

// Takes the address first, while ShouldSendTo and ToProto take the data first; the generic
// adapters further down swap the two.
template <typename T>
using ShouldSendToFunction = std::function<bool(const std::string&, T&)>;
template <typename T>
using ConversionFunction = std::function<std::pair<Payload, util::Error>(const std::string&, T&)>;
template <typename T>
using SendFunction = std::function<util::Error(const util::ContextPtr&, T&, util::Time)>;

struct AMQPOptions {
  // Not owned. NewHandler copies the pointed-to settings into the handler, so changing them
  // afterwards has no effect on it.
  const HandlerOptions* Handler = nullptr;
  std::shared_ptr<qoamqp::Connection> Connection;
  std::vector<std::string> Destinations;
  std::string Subject;
  // Unset means defaultTTL, two minutes.
  std::optional<std::chrono::nanoseconds> TTL;

  util::Error Validate() const;
};

util::Error ValidateHandlerOptions(const HandlerOptions* options);

struct LoggingOptions {
  // Unset means the process logger.
  std::optional<logging::Entry> Logger;
  std::string Name;
};

// The parts of a handler that do not depend on the data type.
class HandlerBase {
 public:
  // The clock runs the breaker's periods.
  HandlerBase(const HandlerOptions& options, std::shared_ptr<const LoggingOptions> logging_options,
              std::shared_ptr<util::Clock> clock);
  logging::Entry logger() const;

 protected:
  // Runs one send through the breaker and counts its outcome.
  util::Error Run(const std::function<util::Error(const util::ContextPtr&)>& send);

  const HandlerOptions options_;
  std::shared_ptr<const LoggingOptions> logging_options_;
  // One per handler, so it is shared by that handler's destinations: their failures count
  // together, but not with those of another handler.
  std::shared_ptr<circuitbreaker::CircuitBreaker> breaker_;
};

template <typename T>
class Handler : public HandlerBase {
 public:
  Handler(const HandlerOptions& options, std::shared_ptr<const LoggingOptions> logging_options, SendFunction<T> send,
          std::shared_ptr<util::Clock> clock)
      : HandlerBase(options, std::move(logging_options), std::move(clock)), send_(std::move(send)) {}

  // A missing send function is reported before the breaker and the counters are involved. The
  // lambda holds data and timestamp by reference, so it must have run by the time Run returns.
  util::Error handle(T& data, util::Time timestamp) {
    if (!send_) return util::Error::New("send function is nil, cannot handle message");
    return Run([&](const util::ContextPtr& ctx) { return send_(ctx, data, timestamp); });
  }

 private:
  SendFunction<T> send_;
};

template <typename T>
std::pair<std::shared_ptr<Handler<T>>, util::Error> NewHandler(const HandlerOptions* options,
                                                               std::shared_ptr<const LoggingOptions> logging_options,
                                                               SendFunction<T> send,
                                                               std::shared_ptr<util::Clock> clock) {
  // The null checks come first because the options are copied by dereference and the base
  // constructor reads the name.
  if (!options) return {nullptr, util::Error::New("handler options cannot be nil")};
  if (!logging_options || logging_options->Name.empty()) return {nullptr, util::Error::New("name cannot be empty")};
  if (!send) return {nullptr, util::Error::New("send function cannot be nil")};
  return {std::make_shared<Handler<T>>(*options, std::move(logging_options), std::move(send), std::move(clock)), {}};
}

// Sends one piece of state through every handler in order, one send at a time.
template <typename T>
class EventSender {
 public:
  // The clock stamps what SendNow sends.
  EventSender(std::vector<std::shared_ptr<Handler<T>>> handlers, std::shared_ptr<util::Clock> clock)
      : handlers_(std::move(handlers)), clock_(std::move(clock)) {}

  // Holds the mutex through the sends of every handler, so a slow send makes other callers wait. A
  // failing handler does not stop the ones after it, and null entries are skipped.
  util::Error Send(T& data, util::Time timestamp) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<util::Error> errs;
    for (auto& h : handlers_) {
      if (h) errs.push_back(h->handle(data, timestamp));
    }
    return util::Join(std::move(errs));
  }
  // The time is taken before Send waits for the mutex, so it marks the call and not the actual
  // send.
  util::Error SendNow(T& data) { return Send(data, clock_->Now()); }

  // With these three the sender itself works with std::lock_guard and std::unique_lock, holding
  // off sends while state is changed. The mutex is not recursive: a thread that holds it must not
  // call Send or SendNow.
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  // Counts null entries too, so it can exceed the number of handlers that really send.
  std::size_t Size() const { return handlers_.size(); }

 private:
  std::vector<std::shared_ptr<Handler<T>>> handlers_;
  const std::shared_ptr<util::Clock> clock_;
  std::mutex mu_;
};

template <typename T>
std::pair<std::shared_ptr<EventSender<T>>, util::Error> NewEventSender(
    std::vector<std::shared_ptr<Handler<T>>> handlers, std::shared_ptr<util::Clock> clock) {
  // Refuses an empty list only; null entries inside the list are accepted.
  if (handlers.empty()) return {nullptr, util::Error::New("handlers cannot be empty")};
  return {std::make_shared<EventSender<T>>(std::move(handlers), std::move(clock)), {}};
}

// Sends one payload to one destination: builds the AMQP message on clock and sends it on the
// options' connection. Not generic, so the AMQP details stay out of this header.
util::Error SendPayload(const util::ContextPtr& ctx, const AMQPOptions& options, const std::string& destination,
                        const google::protobuf::Message& payload, util::Time timestamp,
                        const std::shared_ptr<util::Clock>& clock);

template <typename T>
SendFunction<T> getAMQPSendFunction(const AMQPOptions& options, ConversionFunction<T> convert,
                                    ShouldSendToFunction<T> filter, std::shared_ptr<util::Clock> clock) {
  // Captures copies, so the function can outlive the caller's options, while the connection stays
  // shared.
  return [options, convert, filter, clock](const util::ContextPtr& ctx, T& data, util::Time timestamp) -> util::Error {
    if (auto err = options.Validate()) return err;
    std::vector<util::Error> errs;
    for (const auto& destination : options.Destinations) {
      // An empty filter lets each destination through.
      if (filter && !filter(destination, data)) continue;
      if (!convert) {
        // Noted per destination, and the loop goes on: with two destinations, a failure at the
        // first still leaves the second its turn.
        errs.push_back(util::Join({ErrConvert, util::Error::New("conversion function is nil")}));
        continue;
      }
      auto [payload, cerr] = convert(destination, data);
      // A null payload without an error counts as a failed conversion, since it is dereferenced
      // below.
      if (cerr || !payload) {
        errs.push_back(util::Join({ErrConvert, cerr ? cerr : util::Error::New("conversion gave no payload")}));
        continue;
      }
      // The payload's text form costs more than the send itself; only a trace log pays for it.
      if (auto log = logging::GetContextLogger(ctx); log.Enabled(logging::Level::Trace)) {
        log.WithFields({{"destination", destination},
                        {"subject", options.Subject},
                        {"payload", logging::CutWritten(payload->ShortDebugString(), logging::kPayloadBytes)}})
            .Trace("Publishing data to AMQP");
      }
      if (auto serr = SendPayload(ctx, options, destination, *payload, timestamp, clock)) {
        errs.push_back(util::Join({ErrSend, serr}));
      }
    }
    return util::Join(std::move(errs));
  };
}

// Fits the State type's own function, found by argument-dependent lookup, to the address-first
// signature of the filter.
template <State T>
bool shouldSendToGeneric(const std::string& address, T& data) {
  return ShouldSendTo(data, address);
}

template <State T>
std::pair<Payload, util::Error> toProtoGeneric(const std::string& address, T& data) {
  return ToProto(data, address);
}

template <typename T>
std::pair<std::shared_ptr<Handler<T>>, util::Error> NewAMQPHandler(const AMQPOptions* options,
                                                                   std::shared_ptr<const LoggingOptions> logging_options,
                                                                   ConversionFunction<T> convert,
                                                                   ShouldSendToFunction<T> filter,
                                                                   std::shared_ptr<util::Clock> clock) {
  if (!options) return {nullptr, util::Error::New("AMQP options cannot be nil")};
  // Has to pass before the options are copied; it also ensures that Handler is not null.
  if (auto err = options->Validate()) return {nullptr, err};
  // The clock is copied twice, not moved: the send function builds messages on it and the
  // handler's breaker runs on it.
  return NewHandler<T>(options->Handler, std::move(logging_options),
                       getAMQPSendFunction<T>(*options, std::move(convert), std::move(filter), clock), clock);
}

// A sender with one AMQP handler per options entry; failures are logged, not returned. All
// of it runs on clock.
template <State T>
std::shared_ptr<EventSender<T>> NewAMQPStateSender(const std::string& name, const logging::Entry& logger,
                                                   const std::vector<const AMQPOptions*>& options,
                                                   std::shared_ptr<util::Clock> clock) {
  // One object for all handlers, so they log under the same name and count under the same title:
  // their outcomes add up in one set of counters.
  auto logging_options = std::make_shared<LoggingOptions>(LoggingOptions{logger, "AMQP " + name});
  std::vector<std::shared_ptr<Handler<T>>> handlers;
  for (const AMQPOptions* o : options) {
    auto [h, err] = NewAMQPHandler<T>(o, logging_options, toProtoGeneric<T>, shouldSendToGeneric<T>, clock);
    if (err) logger.WithError(err).Warnf("Cannot initialize AMQP handler {}", name);
    // A handler that failed to initialize is kept as null, which Send passes over. The sender
    // therefore exists even if some entries are faulty.
    handlers.push_back(h);
  }
  auto [s, err] = NewEventSender<T>(std::move(handlers), clock);
  if (err) {
    logger.WithError(err).Warnf("Cannot initialize AMQP sender {}", name);
    // Reached when options is empty, so callers have to check for null.
    return nullptr;
  }
  return s;
}

}  // namespace sender
