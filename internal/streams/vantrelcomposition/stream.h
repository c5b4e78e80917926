#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/configutil/configs/configs.h"
#include "pkg/logging/logging.h"
#include "pkg/sender/sender.h"
#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/context.h"
#include "pkg/util/queue.h"
#include "pkg/util/time.h"

namespace vantrelcomposition {

using MeasurementQueue = util::BoundedQueue<VTCMeasurement>;

inline const std::vector<std::string> vtuTopics = {"pubsub/ulvo/onvtu/kel/dovka1/vantrelcomposition/basic"};
inline constexpr std::chrono::nanoseconds amqpTTL = std::chrono::hours(24);

// The single consumer of the measurement queue: validates each measurement, publishes it to
// the on-board and to-shore topics and PUTs it to YQ. Returns when ctx ends. Every time it
// stamps or keeps comes from clock.
void VantrelCompositionFlow(const util::ContextPtr& ctx, const configs::ConnectionConfig& cfg,
                            const std::shared_ptr<MeasurementQueue>& measurements,
                            const std::shared_ptr<qoamqp::Connection>& amqpConnection,
                            const std::shared_ptr<util::Clock>& clock);

std::vector<sender::AMQPOptions> createAmqpHandlersVantrelComposition(
    const configs::ConnectionConfig& cfg, const std::shared_ptr<qoamqp::Connection>& amqpConnection);
std::vector<std::string> getAmqpTopicsShore();
logging::Entry loggerVantrel();

}  // namespace vantrelcomposition
