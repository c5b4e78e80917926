#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/circuitbreaker/options.h"
#include "pkg/logging/logging.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace circuitbreaker {

enum class State { Closed, HalfOpen, Open };

// "closed", "half-open", "open".
std::string_view StateName(State s);

// Refusals, told apart from the request's own errors by identity.
extern const util::Error ErrOpenState;        // "circuit breaker is open"
extern const util::Error ErrTooManyRequests;  // "too many requests"

// The counts of the current period.
struct Counts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

using StateChangeFunc = std::function<void(const std::string& name, State from, State to)>;

// The breaker's own settings; zero or negative durations and a zero quota take defaults.
struct Settings {
  std::string Name;
  uint32_t MaxRequests = 0;                    // half-open trial quota; 0 means 1
  std::chrono::nanoseconds Interval{0};        // clearing period while closed; 0 means never
  std::chrono::nanoseconds Timeout{0};         // open period; 0 means 60 seconds
  std::function<bool(const Counts&)> ReadyToTrip;         // default: more than 5 in a row
  std::function<bool(const util::Error&)> IsSuccessful;  // default: no error
  StateChangeFunc OnStateChange;
  std::shared_ptr<util::Clock> Clock;  // default: the system clock
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(Settings s);

  // Runs req unless refused (ErrOpenState, ErrTooManyRequests) and returns its error.
  // A result that comes back after the breaker moved on to a new period counts for nothing.
  util::Error Execute(const std::function<util::Error()>& req);

  const std::string& Name() const { return name_; }
  State GetState();
  Counts GetCounts();

 private:
  util::Error BeforeRequest(uint64_t& generation);
  void AfterRequest(uint64_t generation, bool success);
  State CurrentState(util::SteadyTime now, uint64_t& generation);
  void OnSuccess(State s, util::SteadyTime now);
  void OnFailure(State s, util::SteadyTime now);
  void SetState(State s, util::SteadyTime now);
  void NewGeneration(util::SteadyTime now);

  const std::string name_;
  const uint32_t max_requests_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds timeout_;
  const std::function<bool(const Counts&)> ready_to_trip_;
  const std::function<bool(const util::Error&)> is_successful_;
  const StateChangeFunc on_state_change_;
  const std::shared_ptr<util::Clock> clock_;

  std::mutex mu_;
  State state_ = State::Closed;
  uint64_t generation_ = 0;
  Counts counts_;
  bool has_expiry_ = false;  // no end to the current period
  util::SteadyTime expiry_{};
};

// Go's text form of a duration: "0s", "1m30s", "1.5s", "250ms", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The record with field names: {Timeout:0s CountResetInterval:0s HalfOpenMaxRequests:0 ClosedMaxErrors:0}
std::string FormatOptions(const Options& o);

// The callback that logs every change of state on logger (field circuitbreaker = the
// breaker's name); level is the verbosity of the routine lines.
StateChangeFunc GetStateChangedFunction(const logging::Entry& logger, logging::Level level);

// A closed breaker for one sender handler: trips after ClosedMaxErrors failures in a row
// (the first failure when 0) and logs its changes of state at trace level. Its periods run
// on clock.
std::shared_ptr<CircuitBreaker> NewCircuitBreaker(const std::string& name, const Options& options,
                                                  const logging::Entry& logger, std::shared_ptr<util::Clock> clock);

}  // namespace circuitbreaker
