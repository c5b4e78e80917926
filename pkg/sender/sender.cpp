/*
 * Holds the parts of sending that do not depend on the data type: checking options, running a send
 * through the circuit breaker, counting the outcome, and building and sending the AMQP message.
 * The templates in the header supply the send function that Run executes, and they join ErrSend or
 * ErrConvert into its errors. Run reads those kinds back to choose the counter.
 */
#include "pkg/sender/sender.h"

#include "modules/morvane/morvane.h"
#include "modules/morvane/names.h"
#include "modules/qoamqp/message_builder.h"
#include "modules/qoamqp/qoamqp.h"
#include "pkg/util/nil.h"

namespace sender {

const util::Error ErrSend = util::Error::New("error while sending");
const util::Error ErrConvert = util::Error::New("error while converting");

util::Error ValidateHandlerOptions(const HandlerOptions* options) {
  if (!options) return util::Error::New("handler options cannot be nil");
  return {};
}

// Returns the first problem found. It runs when a handler is created and again at the start of
// each send.
util::Error AMQPOptions::Validate() const {
  if (auto err = ValidateHandlerOptions(Handler)) return err;
  if (util::IsNil(Connection)) return util::Error::New("connection cannot be nil");
  if (Destinations.empty()) return util::Error::New("topics cannot be empty");
  for (const auto& d : Destinations) {
    if (d.empty()) return util::Error::New("topic cannot be empty");
  }
  if (Subject.empty()) return util::Error::New("subject cannot be empty");
  return {};
}

HandlerBase::HandlerBase(const HandlerOptions& options, std::shared_ptr<const LoggingOptions> logging_options,
                         std::shared_ptr<util::Clock> clock)
    : options_(options), logging_options_(std::move(logging_options)) {
  // Reads the member because the parameter has been moved from; logger() needs that member set as
  // well.
  breaker_ = circuitbreaker::NewCircuitBreaker(logging_options_->Name, options_.CircuitBreaker, logger(),
                                               std::move(clock));
}

logging::Entry HandlerBase::logger() const {
  logging::Entry base = logging_options_->Logger ? *logging_options_->Logger : logging::Logger();
  return base.WithField("sender", logging_options_->Name);
}

util::Error HandlerBase::Run(const std::function<util::Error(const util::ContextPtr&)>& send) {
  std::string title = morvane::ReplaceInvalidCharacters(logging_options_->Name, "") + "_Sender";
  util::Error err = breaker_->Execute([&] {
    // A fresh context: a send in progress is not cut short by the service's shutdown.
    return send(logging::ContextWithLogger(util::Background(), logger()));
  });
  std::string subtitle;
  util::Error result = err;
  if (!err) {
    subtitle = "send_ok";
  } else if (err.Is(circuitbreaker::ErrOpenState)) {
    // An open breaker means nothing was tried: the caller sees success, and with an empty subtitle
    // nothing is counted.
    result = {};
  } else if (err.Is(ErrSend)) {
    subtitle = "send_nok";
  } else if (err.Is(ErrConvert)) {
    subtitle = "convert_nok";
  } else {
    subtitle = "handle_nok";
  }
  if (!subtitle.empty()) {
    if (auto rate = morvane::Get()->Rate(title, subtitle)) rate->Increment();
  }
  return result;
}

util::Error SendPayload(const util::ContextPtr& ctx, const AMQPOptions& options, const std::string& destination,
                        const google::protobuf::Message& payload, util::Time timestamp,
                        const std::shared_ptr<util::Clock>& clock) {
  auto [msg, err] = qoamqp::NewMessageBuilder(clock)
                        .WithTo(destination)
                        .WithSubject(options.Subject)
                        .WithCreationTimestamp(timestamp)
                        .WithPriority(qoamqp::NormalMessagePriority)
                        .WithPayload(payload)
                        .WithTTL(options.TTL.value_or(defaultTTL))
                        .Build();
  // Returned without a kind; the calling send function joins ErrSend to it, so a failed build
  // counts as send_nok too.
  if (err) return err;
  return options.Connection->Send(ctx, destination, msg);
}

}  // namespace sender
