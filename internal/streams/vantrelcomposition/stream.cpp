/*
 * Takes measurements from a queue, sends the valid ones to AMQP and then passes them to the YQ
 * step. VantrelCompositionFlow runs this loop until the queue yields nothing, with one sender
 * built up front for two sets of topics. Failures are logged through a deduplicator that lives as
 * long as the loop, and none of them ends it.
 */
#include "internal/streams/vantrelcomposition/stream.h"

#include <fmt/format.h>

#include "pkg/logging/dedup.h"
#include "internal/streams/vantrelcomposition/proto_mapping.h"
#include "internal/streams/vantrelcomposition/yq_form.h"
#include "modules/vantrel/vantrel.h"

namespace vantrelcomposition {

namespace {
const logging::DupliSpec kErrorSpec{"", logging::Level::Error, logging::Level::Warn};
const logging::DupliSpec kInfoSpec{"", logging::Level::Info, logging::Level::Info};
}  // namespace

// The "toshore" in the topic is what makes ToProto choose the full message. The number is read at
// the time of the call, and the flow calls this once, before its loop.
std::vector<std::string> getAmqpTopicsShore() {
  return {fmt::format("pubsub/ulvo/toshore/{}/kel/full/vantrelcomposition", vantrel::GetVantrelNumber())};
}

logging::Entry loggerVantrel() { return logging::Logger().WithField("sensor", "vantrel"); }

// The options point into cfg, so cfg must outlive them.
std::vector<sender::AMQPOptions> createAmqpHandlersVantrelComposition(
    const configs::ConnectionConfig& cfg, const std::shared_ptr<qoamqp::Connection>& amqpConnection) {
  return {
      sender::AMQPOptions{&cfg.Handler, amqpConnection, vtuTopics, "vantrelcomposition.v1.0.0", amqpTTL},
      sender::AMQPOptions{&cfg.Handler, amqpConnection, getAmqpTopicsShore(), "vantrelcompositionFull.v1.0.0",
                          amqpTTL},
  };
}

void VantrelCompositionFlow(const util::ContextPtr& ctx, const configs::ConnectionConfig& cfg,
                            const std::shared_ptr<MeasurementQueue>& measurements,
                            const std::shared_ptr<qoamqp::Connection>& amqpConnection,
                            const std::shared_ptr<util::Clock>& clock) {
  logging::Entry log = loggerVantrel();
  logging::LogDeduplicator ld;
  // The sender gets pointers to these elements, so the vector is declared before it and must not
  // be resized afterwards.
  std::vector<sender::AMQPOptions> options = createAmqpHandlersVantrelComposition(cfg, amqpConnection);
  auto stateSender =
      sender::NewAMQPStateSender<VTCMeasurement>("VantrelComposition", log, {&options[0], &options[1]}, clock);

  while (true) {
    auto next = measurements->Pop(ctx);
    if (!next) return;
    VTCMeasurement& m = *next;

    // The measurement's text is long: it is formatted only for lines that are written.
    auto with_measurement = [&](const util::Error& err) {
      // err is copied because the parameter is gone once the outer lambda returns; m is held by
      // reference, so the inner one must run within this pass.
      return [&log, &m, err] {
        if (!err) return log.WithField("measurement", FormatMeasurementNamedForLog(m));
        return log.WithFields({{"measurement", FormatMeasurementNamedForLog(m)}, {"error", err}});
      };
    };
    if (auto err = m.Validate()) {
      ld.LogWith(with_measurement(err), kErrorSpec, "invalid vantrelcomposition message, no publish to amqp");
      // An invalid measurement skips the YQ step as well as AMQP.
      continue;
    }
    util::Time created = clock->Now();
    ld.LogWith(with_measurement({}), kInfoSpec, "resumed delivery of vantrelcomposition message to amqp");
    // Arguments are evaluated before the call, so without this check the text would be built even
    // with debug off.
    if (logger().Enabled(logging::Level::Debug)) {
      logger().Debugf("measurement: {}", FormatMeasurementNamedForLog(m));
    }

    // Without a sender, or after a failed send, the YQ step below still runs.
    if (stateSender) {
      if (auto err = stateSender->Send(m, created)) {
        ld.LogWith(with_measurement(err), kErrorSpec, "Failed to send VantrelComposition to AMQP.");
      }
    }

    auto step = postVTCDataToYQ(ld, clock);
    if (auto err = step(m)) ld.Log(log.WithError(err), kErrorSpec, err.Text());
  }
}

}  // namespace vantrelcomposition
