#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "modules/morvane/http/pattern.h"
#include "modules/morvane/http/trace.h"
#include "modules/morvane/morvane.h"
#include "pkg/util/http.h"
#include "pkg/util/time.h"

namespace morvane::http {

// Receives the per-request reports of the middleware and records the durations of requests
// whose path matches an observed pattern into the histogram
// "<service>[_<path>]_<method>_<status class>", in whole milliseconds.
class morvaneRecorder {
 public:
  explicit morvaneRecorder(std::shared_ptr<Morvane> wq) : wq_(std::move(wq)) {}

  void ObserveHTTPRequestDuration(std::string_view service, std::string_view id, std::string_view method,
                                  std::string_view code, std::chrono::nanoseconds duration);
  // Sizes and requests in flight are not measured.
  void ObserveHTTPResponseSize(std::string_view, std::string_view, std::string_view, std::string_view, int64_t) {}
  void AddInflightRequests(std::string_view, std::string_view, int) {}

  util::Error observePath(std::string pattern) { return pm_.AddPattern(std::move(pattern)); }

 private:
  std::shared_ptr<Morvane> wq_;
  PathPatternMatcher pm_;
};

// Times the requests that the service answers.
struct Middleware {
  std::string title;
  std::shared_ptr<morvaneRecorder> recorder;
  std::shared_ptr<util::Clock> clock;

  // Adds a path pattern ("/v1/items/:id" or "/v1/items/{id}") whose requests are timed.
  // Patterns are added while the router is set up, never while requests are served.
  util::Error ObservePath(std::string pattern) const;
  // Records one request answered with status that took as long as took; also one the server
  // answered without a handler.
  void Record(std::string_view path, std::string_view method, int status, std::chrono::nanoseconds took) const;
};

// Errors: ErrInvalidInstance for a null client, ErrInvalidTitleName for an empty or invalid
// title. The clock times the requests.
std::pair<Middleware, util::Error> NewMiddleware(std::shared_ptr<Morvane> wq, const std::string& title,
                                                 std::shared_ptr<util::Clock> clock = util::SystemClock());

// The middleware that times every request by its URL path. The recording never changes the
// answer; a handler that throws is recorded as 5xx unless it had already set a status.
util::Middleware HandlerProvider(const Middleware& m);

// The status class "<hundreds digit>xx"; 0 (nothing written) counts as 200.
std::string statusClass(int status);

}  // namespace morvane::http
