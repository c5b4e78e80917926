/*
 * Times one outgoing HTTP request and adds the result to a histogram named after the title, the
 * matched path and the status class. A trace is created together with a child context that carries
 * it, so code further down can fetch it from there. The client reports its phases through the
 * setters, or all at once from curl's figures, and End then takes the closing time and records.
 * One mutex guards the time points and the success flag.
 */
#include "modules/morvane/http/trace.h"

#include <fmt/format.h>

#include "modules/morvane/names.h"

namespace morvane::http {

const util::Error ErrInvalidInstance = util::Error::New("invalid wq instance, must not be nil");
const util::Error ErrInvalidTitleName = util::Error::New("invalid title name, contains spaces or special characters");
const util::Error ErrZeroEndTime = util::Error::New("cannot calculate duration from zero end time");
const util::Error ErrZeroStartTime = util::Error::New("cannot calculate duration from zero start time");

namespace {
// Only the address is used, as a context key that no other object can share; the value is never
// read.
const char traceKey = 0;
}  // namespace

HttpClientTrace::HttpClientTrace(std::string title, std::shared_ptr<Morvane> wq,
                                 std::shared_ptr<const PathPatternMatcher> pm, std::shared_ptr<util::Clock> clock)
    : title_(std::move(title)), wq_(std::move(wq)), pm_(std::move(pm)), clock_(std::move(clock)) {}

void HttpClientTrace::SetDNSStart(util::SteadyTime t) {
  std::lock_guard<std::mutex> g(mu_);
  t0_ = t;
}

void HttpClientTrace::SetDNSDone(util::SteadyTime t) {
  std::lock_guard<std::mutex> g(mu_);
  t1_ = t;
}

void HttpClientTrace::SetConnectStart(util::SteadyTime t) {
  std::lock_guard<std::mutex> g(mu_);
  // Keeps the end of a name lookup if there was one; otherwise the connect start takes its place.
  if (!t1_) t1_ = t;
}

void HttpClientTrace::SetConnectDone(util::SteadyTime t) {
  std::lock_guard<std::mutex> g(mu_);
  t2_ = t;
}

void HttpClientTrace::SetGotConn(util::SteadyTime t) {
  std::lock_guard<std::mutex> g(mu_);
  t3_ = t;
}

void HttpClientTrace::SetFromCurlTimes(util::SteadyTime start, std::chrono::microseconds nameLookup,
                                       std::chrono::microseconds connect, std::chrono::microseconds preTransfer,
                                       long numConnects) {
  std::lock_guard<std::mutex> g(mu_);
  // curl counts new connections, so 0 means one was reused: there was no lookup or connect to
  // time, and t3_ alone marks the start.
  if (numConnects == 0) {
    t3_ = start;
    return;
  }
  t0_ = start;
  // curl measures each of these from the start of the transfer, not from the phase before, so they
  // are not summed.
  t1_ = start + nameLookup;
  t2_ = start + connect;
  t3_ = start + preTransfer;
}

std::pair<std::chrono::nanoseconds, util::Error> HttpClientTrace::GetDuration() const {
  std::lock_guard<std::mutex> g(mu_);
  // Only End sets t7_, so asking earlier gives this error.
  if (!t7_) return {std::chrono::nanoseconds::zero(), ErrZeroEndTime};
  util::SteadyTime from;
  // The first of t0_, t1_ and t3_ that is set opens the measurement. With t0_ at 10 ms, t3_ at 40
  // ms and t7_ at 100 ms the result is 90 ms.
  if (t0_) {
    from = *t0_;
  } else if (t1_) {
    from = *t1_;
  } else if (t3_) {
    from = *t3_;
  } else {
    // No phase was seen: timing from the zero time would record a nonsense duration.
    return {std::chrono::nanoseconds::zero(), ErrZeroStartTime};
  }
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(*t7_ - from), {}};
}

bool HttpClientTrace::IsSuccess() const {
  std::lock_guard<std::mutex> g(mu_);
  return success_;
}

std::pair<std::string, util::Error> getTitleSuffix(int statusCode) {
  if (statusCode >= 200 && statusCode <= 299) return {"2xx", {}};
  if (statusCode >= 400 && statusCode <= 499) return {"4xx", {}};
  if (statusCode >= 500 && statusCode <= 599) return {"5xx", {}};
  return {"", util::Error::New(fmt::format("not interested in response code {}", statusCode))};
}

util::Error HttpClientTrace::End(int statusCode, std::string_view requestPath) {
  {
    // The block releases the lock before GetDuration takes it again; std::mutex is not recursive,
    // so holding it would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    t7_ = clock_->SteadyNow();
    // Set ahead of the checks below, so IsSuccess has its answer even if End returns an error.
    success_ = statusCode < 300;
  }
  auto [duration, err] = GetDuration();
  if (err) return err;

  // A title "Out" with the pattern "/v1/:id" and code 204 grows to "Out_v1_id_2xx".
  std::string title = title_;
  if (pm_) {
    auto [pattern, matchErr] = pm_->GetMatch(requestPath);
    if (matchErr) return matchErr;
    std::string part = pathTitlePart(pattern);
    if (!part.empty()) title += "_" + part;
  }
  auto [suffix, suffixErr] = getTitleSuffix(statusCode);
  // Codes such as 301 have no class here, so nothing is recorded for them.
  if (suffixErr) return suffixErr;
  title += "_" + suffix;

  auto h = wq_->Histogram(title);
  // Without a histogram the duration is dropped, and this is not reported as an error.
  if (!h) return {};
  h->WithUnit(UnitMilliseconds);
  h->Append(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  return {};
}

TracedContext WithClientTrace(const util::ContextPtr& ctx, std::shared_ptr<Morvane> wq, const std::string& title,
                              std::shared_ptr<util::Clock> clock) {
  // Without a matcher each path is recorded, and the title has no path part.
  return WithPatternMatchingClientTrace(ctx, std::move(wq), title, nullptr, std::move(clock));
}

TracedContext WithPatternMatchingClientTrace(const util::ContextPtr& ctx, std::shared_ptr<Morvane> wq,
                                             const std::string& title,
                                             std::shared_ptr<const PathPatternMatcher> pm,
                                             std::shared_ptr<util::Clock> clock) {
  // On an error both pointers are null, so the caller must check it before replacing its own
  // context.
  if (!wq) return {nullptr, nullptr, ErrInvalidInstance};
  if (title.empty() || !IsValidName(title)) return {nullptr, nullptr, ErrInvalidTitleName};
  auto trace = std::make_shared<HttpClientTrace>(title, std::move(wq), std::move(pm), std::move(clock));
  auto child = util::WithValue(ctx ? ctx : util::Background(), &traceKey, trace);
  return {child, trace, {}};
}

std::shared_ptr<HttpClientTrace> GetClientTrace(const util::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(&traceKey);
  if (v == nullptr) return nullptr;
  // any_cast compares exact types, so this must name the very shared_ptr type stored above; the
  // pointer form returns null on a mismatch instead of throwing.
  if (const auto* t = std::any_cast<std::shared_ptr<HttpClientTrace>>(v)) return *t;
  return nullptr;
}

}  // namespace morvane::http
