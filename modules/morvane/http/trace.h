#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "modules/morvane/http/pattern.h"
#include "modules/morvane/morvane.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace morvane::http {

extern const util::Error ErrInvalidInstance;     // "invalid wq instance, must not be nil"
extern const util::Error ErrInvalidTitleName;    // "invalid title name, contains spaces or special characters"
extern const util::Error ErrZeroEndTime;         // "cannot calculate duration from zero end time"
extern const util::Error ErrZeroStartTime;       // "cannot calculate duration from zero start time"

// Times one outgoing HTTP exchange into the histogram "<title>[_<path>]_<2xx|4xx|5xx>" of the
// monitoring client, in whole milliseconds.
//
// The phases are stamped either by hooks as they happen (the *Now calls) or afterwards from
// explicit monotonic time points. With libcurl, after curl_easy_perform of the final hop:
//
//   auto start = clock->SteadyNow();                          // the trace's clock, just before perform
//   ... curl_easy_perform(h) ...
//   curl_off_t lookup, connect, pretransfer; long connects;
//   curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);   // microseconds
//   curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
//   curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
//   curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
//   trace->SetFromCurlTimes(start, std::chrono::microseconds(lookup), std::chrono::microseconds(connect),
//                           std::chrono::microseconds(pretransfer), connects);
//   trace->End(status, request_path);   // only when an answer came; its error may be ignored
//
// A trace belongs to one request; its times are guarded, so hooks may fire on other threads.
class HttpClientTrace {
 public:
  HttpClientTrace(std::string title, std::shared_ptr<Morvane> wq, std::shared_ptr<const PathPatternMatcher> pm,
                  std::shared_ptr<util::Clock> clock);

  // Hooks, stamping the clock's monotonic time now.
  void DNSStartNow() { SetDNSStart(clock_->SteadyNow()); }
  void DNSDoneNow() { SetDNSDone(clock_->SteadyNow()); }
  void ConnectStartNow() { SetConnectStart(clock_->SteadyNow()); }
  void ConnectDoneNow() { SetConnectDone(clock_->SteadyNow()); }
  void GotConnNow() { SetGotConn(clock_->SteadyNow()); }

  // The same from explicit time points. A later call overwrites its field, except that the
  // start of connecting only counts while the name lookup end is unset.
  void SetDNSStart(util::SteadyTime t);    // t0: name lookup started
  void SetDNSDone(util::SteadyTime t);     // t1: name lookup done
  void SetConnectStart(util::SteadyTime t);  // t1, only while unset
  void SetConnectDone(util::SteadyTime t);   // t2: connection established
  void SetGotConn(util::SteadyTime t);       // t3: connection obtained, new or reused

  // Rebuilds the phases from libcurl's figures, each counted from start: a new connection
  // (numConnects > 0) gets t0 = start, t1 = start + nameLookup, t2 = start + connect and
  // t3 = start + preTransfer; a reused one (numConnects == 0) only t3 = start.
  void SetFromCurlTimes(util::SteadyTime start, std::chrono::microseconds nameLookup,
                        std::chrono::microseconds connect, std::chrono::microseconds preTransfer, long numConnects);

  // Records the answer: stamps the end, notes success (status below 300), and appends the
  // duration to the histogram. Errors: ErrZeroStartTime when no phase was stamped; the matcher's error;
  // `not interested in response code <status>` outside 2xx, 4xx and 5xx. requestPath is the
  // path of the request URL, used only with a matcher.
  util::Error End(int statusCode, std::string_view requestPath = "");

  // End minus the first phase that is set (t0, else t1, else t3); ErrZeroEndTime before End,
  // ErrZeroStartTime when none is set.
  std::pair<std::chrono::nanoseconds, util::Error> GetDuration() const;
  bool IsSuccess() const;

 private:
  const std::string title_;
  const std::shared_ptr<Morvane> wq_;
  const std::shared_ptr<const PathPatternMatcher> pm_;
  const std::shared_ptr<util::Clock> clock_;

  mutable std::mutex mu_;
  std::optional<util::SteadyTime> t0_, t1_, t2_, t3_, t7_;
  bool success_ = false;
};

// The status class "2xx", "4xx" or "5xx"; an error for any other code.
std::pair<std::string, util::Error> getTitleSuffix(int statusCode);

struct TracedContext {
  util::ContextPtr ctx;                    // carries the trace; send the request with it
  std::shared_ptr<HttpClientTrace> trace;  // null on error
  util::Error err;
};

// Attaches a new trace to a child of ctx. Errors: ErrInvalidInstance for a null client,
// ErrInvalidTitleName for an empty or invalid title.
TracedContext WithClientTrace(const util::ContextPtr& ctx, std::shared_ptr<Morvane> wq, const std::string& title,
                              std::shared_ptr<util::Clock> clock = util::SystemClock());
TracedContext WithPatternMatchingClientTrace(const util::ContextPtr& ctx, std::shared_ptr<Morvane> wq,
                                             const std::string& title,
                                             std::shared_ptr<const PathPatternMatcher> pm,
                                             std::shared_ptr<util::Clock> clock = util::SystemClock());

// The trace a context carries, or null.
std::shared_ptr<HttpClientTrace> GetClientTrace(const util::ContextPtr& ctx);

}  // namespace morvane::http
