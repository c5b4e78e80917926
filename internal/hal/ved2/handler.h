#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/hal/ved2/expiry_timer.h"
#include "pkg/logging/dedup.h"
#include "pkg/logging/logging.h"
#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/budget.h"
#include "pkg/util/error.h"
#include "pkg/util/http.h"
#include "pkg/util/queue.h"
#include "pkg/util/time.h"
#include "pkg/util/worker.h"

namespace ved2 {

using MeasurementQueue = util::BoundedQueue<vantrelcomposition::VTCMeasurement>;

extern const util::Error ErrRateTooLow;    // "rate of incoming requests from VED2 is too low"
extern const util::Error ErrBusy;          // "too many large requests at once"

// The JSON answer to the poster; empty fields other than Message are left out.
struct Response {
  std::string Message;
  std::string Error;
  std::string VTU;
  std::string Source;
};

// Takes composition measurements posted by the VED2 service and hands them to the stream
// task through the measurement queue. Serves any number of requests at once; one that finds
// the queue full waits in line, handing its answer over when its writer can.
class VED2Handler : public std::enable_shared_from_this<VED2Handler> {
 public:
  VED2Handler(std::shared_ptr<MeasurementQueue> outMeasurement, std::shared_ptr<util::Clock> clock);
  VED2Handler(const VED2Handler&) = delete;
  VED2Handler& operator=(const VED2Handler&) = delete;

  void ServeHTTP(util::ResponseWriter& w, util::Request& r);
  void operator()(util::ResponseWriter& w, util::Request& r) { ServeHTTP(w, r); }

  // Counts what each measurement holds beyond an ordinary one's share in budget, as it is
  // decoded and until the stream task is done with it; one that finds no room is answered 503.
  // A body past the share is decoded on a thread of the handler's own, since it may decode into
  // far more than it is and the server's threads also answer probes. Set before the handler
  // serves.
  VED2Handler& WithBudget(std::shared_ptr<util::MemoryBudget> budget);

 private:
  // Decodes the request's body and hands the measurement over, answering through w. False when
  // the answer was handed over to wait in line for room in the queue.
  bool Take(util::ResponseWriter& w, const util::Request& r);
  // The answer to a measurement that cannot be queued (the service is shutting down, or its
  // poster has gone).
  void Unavailable(util::ResponseWriter& w, const util::Error& err);
  // The answer to a measurement for which the budget has no room.
  void Refuse(util::ResponseWriter& w);

  std::shared_ptr<MeasurementQueue> outMeasurement_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<util::MemoryBudget> budget_;
  util::Worker decoder_;
  ExpiryTimer timer_;
  logging::LogDeduplicator ld_;
  const logging::DupliSpec failDupliSpec_{"fail", logging::Level::Error, logging::Level::Warn};
};

// The handler when this unit takes VED2 measurements (the VED2 switch is on and the unit
// type begins with BWL or OZRA), else null.
std::shared_ptr<VED2Handler> GetVED2HTTPHandler(std::shared_ptr<MeasurementQueue> measurementChannel,
                                                std::shared_ptr<util::Clock> clock = util::SystemClock());
// The decision of GetVED2HTTPHandler for a unit type and the VED2 switch.
bool handlerEnabled(std::string_view vtuType, bool isVED2);
// A handler whose gap timer starts now.
std::shared_ptr<VED2Handler> newHandler(std::shared_ptr<MeasurementQueue> outMeasurement,
                                        std::shared_ptr<util::Clock> clock = util::SystemClock());
// A util::Handler that serves through h.
util::Handler AsHandler(std::shared_ptr<VED2Handler> h);

// Decodes the request's body into a new measurement; with hold, what it holds is covered by
// hold as it is decoded (vantrelcomposition::Decode).
std::pair<std::optional<vantrelcomposition::VTCMeasurement>, util::Error> unmarshal(const util::Request& req,
                                                                                   util::Reservation* hold = nullptr);
// Writes the answer as one JSON object and a newline.
util::Error respond(util::ResponseWriter& w, int statusCode, const Response& response);

// The package logger: the service logger with hal=ved2.
logging::Entry logger();

}  // namespace ved2
