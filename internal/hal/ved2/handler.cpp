#include "internal/hal/ved2/handler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/env/env.h"
#include "pkg/util/json.h"
#include "pkg/util/text.h"
#include "modules/vantrel/vantrel.h"

namespace ved2 {

const util::Error ErrRateTooLow = util::Error::New("rate of incoming requests from VED2 is too low");
const util::Error ErrBusy = util::Error::New("too many large requests at once");

namespace {

constexpr std::string_view kSource = "VED2";

// The unit number is read at answer time, as it may be set while the service runs.
Response Success() { return Response{"success", "", vantrel::GetVantrelNumber(), std::string(kSource)}; }

// The method and path name the failed request; the body stays out of the answer and the log,
// and all failures of one kind count as repetitions of one message.
std::string ParseErrorText(const util::Request& r, const util::Error& err) {
  return fmt::format("cannot parse [{} {}], error [{}] ", r.method, r.path, err.Text());
}

}  // namespace

logging::Entry logger() { return logging::Logger().WithField("hal", "ved2"); }

bool handlerEnabled(std::string_view vtuType, bool isVED2) {
  const std::string upper = util::ToUpperASCII(vtuType);
  std::string_view t = upper;
  return isVED2 && (t.starts_with("BWL") || t.starts_with("OZRA"));
}

std::shared_ptr<VED2Handler> GetVED2HTTPHandler(std::shared_ptr<MeasurementQueue> measurementChannel,
                                                std::shared_ptr<util::Clock> clock) {
  std::string vtuType = vantrel::GetVantrelVTUType();
  bool isVED2 = env::HasVED2();
  logger().Infof("isVED2? {}", isVED2);
  if (handlerEnabled(vtuType, isVED2)) {
    logger().Info("Registering VED2 HTTP handler for VantrelComposition");
    return newHandler(std::move(measurementChannel), std::move(clock));
  }
  logger().Info("VED2 HAL HTTP handler for VantrelComposition is disabled.");
  return nullptr;
}

std::shared_ptr<VED2Handler> newHandler(std::shared_ptr<MeasurementQueue> outMeasurement,
                                        std::shared_ptr<util::Clock> clock) {
  return std::make_shared<VED2Handler>(std::move(outMeasurement), std::move(clock));
}

util::Handler AsHandler(std::shared_ptr<VED2Handler> h) {
  return [h = std::move(h)](util::ResponseWriter& w, util::Request& r) { h->ServeHTTP(w, r); };
}

VED2Handler::VED2Handler(std::shared_ptr<MeasurementQueue> outMeasurement, std::shared_ptr<util::Clock> clock)
    : outMeasurement_(std::move(outMeasurement)),
      clock_(clock ? std::move(clock) : util::SystemClock()),
      timer_(clock_) {
  // The gap before the first request counts from the handler's creation.
  timer_.Update(clock_->SteadyNow());
}

VED2Handler& VED2Handler::WithBudget(std::shared_ptr<util::MemoryBudget> budget) {
  budget_ = std::move(budget);
  return *this;
}

void VED2Handler::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  if (r.method == "OPTIONS") return;

  if (timer_.Update(clock_->SteadyNow())) {
    ld_.Log(logger().WithError(ErrRateTooLow), failDupliSpec_, "period between requests takes more than 90 seconds");
  }

  if (budget_ && r.body.size() > budget_->Share()) {
    if (auto pending = w.HandOver()) {
      util::Request body_only;
      body_only.method = r.method;
      body_only.target = r.target;
      body_only.path = r.path;
      body_only.body = std::move(r.body);
      decoder_.Post([self = shared_from_this(), pending, req = std::move(body_only)]() mutable {
        util::ResponseWriter& pw = pending->Writer();
        bool answered = true;
        if (pending->Context()->Done()) {
          // Its poster went while it waited to be decoded.
          self->Unavailable(pw, pending->Context()->Err());
        } else {
          answered = self->Take(pw, req);
        }
        // The body goes before the answer, after which the connection gives its room back.
        std::string().swap(req.body);
        if (answered) pending->Finish();
      });
      return;
    }
  }
  Take(w, r);
}

bool VED2Handler::Take(util::ResponseWriter& w, const util::Request& r) {
  // Declared first, so that the measurement is gone before what it held is given back.
  util::Reservation hold(budget_);
  auto [measurement, err] = unmarshal(r, budget_ ? &hold : nullptr);
  if (err) {
    if (err.Is(vantrelcomposition::ErrNoRoom)) {
      Refuse(w);
      return true;
    }
    std::string text = ParseErrorText(r, err);
    respond(w, 400, Response{"bad request", text, "", ""});
    ld_.Log(logger().WithError(err), failDupliSpec_, text);
    return true;
  }

  measurement->Header.VantrelNumber = vantrel::GetVantrelNumber();
  measurement->VantrelComposition.Source = std::string(kSource);

  // A small body can decode into many units: what the measurement holds is counted until the
  // stream task is done with it, wherever it waits meanwhile.
  if (hold.Held() > 0) measurement->Hold = std::make_shared<util::Reservation>(std::move(hold));

  if (outMeasurement_->TryPush(*measurement)) {
    respond(w, 200, Success());
    return true;
  }
  // The queue is full: the request waits for room in the line of waiters. Handed over, it
  // holds no thread while it waits; only the end of its context (its poster gone, or the
  // service shutting down, when the stream task no longer empties the queue) gives up.
  if (auto pending = w.HandOver()) {
    std::weak_ptr<VED2Handler> self = weak_from_this();
    outMeasurement_->PushAsync(pending->Context(), std::move(*measurement), [pending, self](util::Error err) {
      if (err) {
        if (auto h = self.lock()) h->Unavailable(pending->Writer(), err);
      } else {
        respond(pending->Writer(), 200, Success());
      }
      pending->Finish();
    });
    return false;
  }
  util::ContextPtr ctx = r.ctx ? r.ctx : util::Background();
  if (util::Error perr = outMeasurement_->Push(ctx, std::move(*measurement))) {
    Unavailable(w, perr);
    return true;
  }
  respond(w, 200, Success());
  return true;
}

void VED2Handler::Unavailable(util::ResponseWriter& w, const util::Error& err) {
  respond(w, 503, Response{"service unavailable", err.Text(), "", ""});
  ld_.Log(logger().WithError(err), failDupliSpec_, "measurement dropped, service unavailable");
}

void VED2Handler::Refuse(util::ResponseWriter& w) {
  respond(w, 503, Response{"service unavailable", ErrBusy.Text(), "", ""});
  // A crowd meets the spent budget alike: told once until the budget is empty again.
  if (budget_->FirstRefusal()) {
    logger().WithError(ErrBusy).Error("measurement dropped, service unavailable");
  }
}

std::pair<std::optional<vantrelcomposition::VTCMeasurement>, util::Error> unmarshal(const util::Request& req,
                                                                                   util::Reservation* hold) {
  auto [m, err] = vantrelcomposition::Decode(req.body, hold);
  if (err) return {std::nullopt, err};
  return {std::move(m), {}};
}

util::Error respond(util::ResponseWriter& w, int statusCode, const Response& response) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message"] = response.Message;
  if (!response.Error.empty()) j["error"] = response.Error;
  if (!response.VTU.empty()) j["vantrelNumber"] = response.VTU;
  if (!response.Source.empty()) j["source"] = response.Source;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  return w.Write(util::DumpJSON(j) + "\n");
}

}  // namespace ved2
