/*
 * Decides whether a request may run, from the outcomes of earlier ones, and builds breakers that
 * log their changes of state. Execute asks BeforeRequest for admission, runs the request without
 * holding mu_, and hands the outcome to AfterRequest. No timer is involved: CurrentState compares
 * the clock with the end of the period whenever the breaker is used. Each period has a generation
 * number, which ties a result to the period that admitted its request.
 */
#include "pkg/circuitbreaker/circuitbreaker.h"

#include <fmt/format.h>

namespace circuitbreaker {

const util::Error ErrOpenState = util::Error::New("circuit breaker is open");
const util::Error ErrTooManyRequests = util::Error::New("too many requests");

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(60);

// Negative durations become zero, which the constructor then reads as no clearing period or as the
// default timeout.
std::chrono::nanoseconds NonNegative(std::chrono::nanoseconds d) {
  return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d;
}

// The fraction of v with prec digits, trailing zeros and a bare dot dropped.
std::string FormatFrac(uint64_t& v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first nonzero digit. v keeps the
  // whole part: 1500000000 with prec 9 returns ".5" and leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::Closed: return "closed";
    case State::HalfOpen: return "half-open";
    case State::Open: return "open";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned keeps the most negative value defined.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // This must be a statement of its own, ahead of the next one, because FormatFrac also reduces
    // u to whole units.
    std::string frac = FormatFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFrac(u, 9);
    // u now holds whole seconds, and larger units are put in front. For 3723, "3s" leaves 62
    // minutes, "2m3s" leaves 1 hour, and the result is "1h2m3s".
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatOptions(const Options& o) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("{{Timeout:{} CountResetInterval:{} HalfOpenMaxRequests:{} ClosedMaxErrors:{}}}",
                     FormatDuration(o.Timeout), FormatDuration(o.CountResetInterval),
                     o.HalfOpenMaxRequests, o.ClosedMaxErrors);
}

CircuitBreaker::CircuitBreaker(Settings s)
    : name_(std::move(s.Name)),
      max_requests_(s.MaxRequests == 0 ? 1 : s.MaxRequests),
      interval_(NonNegative(s.Interval)),
      timeout_(NonNegative(s.Timeout) == std::chrono::nanoseconds::zero() ? kDefaultTimeout : s.Timeout),
      ready_to_trip_(s.ReadyToTrip ? std::move(s.ReadyToTrip)
                                   : [](const Counts& c) { return c.ConsecutiveFailures > 5; }),
      is_successful_(s.IsSuccessful ? std::move(s.IsSuccessful) : [](const util::Error& e) { return e.Empty(); }),
      on_state_change_(std::move(s.OnStateChange)),
      clock_(s.Clock ? std::move(s.Clock) : util::SystemClock()) {
  // Starts generation 1 in the closed state and sets its expiry; OnStateChange isn't called for
  // it.
  NewGeneration(clock_->SteadyNow());
}

// Because mu_ is free while req runs, requests may overlap and req may itself use this breaker. A
// refused request leaves the counts alone and never reaches AfterRequest.
util::Error CircuitBreaker::Execute(const std::function<util::Error()>& req) {
  uint64_t generation = 0;
  if (util::Error refused = BeforeRequest(generation)) return refused;
  util::Error err;
  try {
    err = req();
  } catch (...) {
    // An exception counts as a failure without consulting is_successful_, then goes on to the
    // caller.
    AfterRequest(generation, false);
    throw;
  }
  AfterRequest(generation, is_successful_(err));
  return err;
}

// Not a plain read: an open breaker whose period has passed becomes half-open here, and the
// callback runs.
State CircuitBreaker::GetState() {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t generation = 0;
  return CurrentState(clock_->SteadyNow(), generation);
}

Counts CircuitBreaker::GetCounts() {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t generation = 0;
  // Called for its effect: it ends an expired period, so that stale counts aren't returned.
  CurrentState(clock_->SteadyNow(), generation);
  return counts_;
}

util::Error CircuitBreaker::BeforeRequest(uint64_t& generation) {
  std::lock_guard<std::mutex> g(mu_);
  State s = CurrentState(clock_->SteadyNow(), generation);
  if (s == State::Open) return ErrOpenState;
  // Requests counts the trials admitted in this half-open period, finished or not. With a quota of
  // 1, the second request is refused while the first still runs.
  if (s == State::HalfOpen && counts_.Requests >= max_requests_) return ErrTooManyRequests;
  ++counts_.Requests;
  return {};
}

void CircuitBreaker::AfterRequest(uint64_t before, bool success) {
  std::lock_guard<std::mutex> g(mu_);
  util::SteadyTime now = clock_->SteadyNow();
  uint64_t generation = 0;
  State s = CurrentState(now, generation);
  // The period may have ended while the request ran, or in the CurrentState call above. A late
  // result must not alter the new period's counts or state.
  if (generation != before) return;
  if (success) {
    OnSuccess(s, now);
  } else {
    OnFailure(s, now);
  }
}

// The caller must hold mu_. The comparisons are strict, so a period still holds at the exact
// instant of its expiry. A closed breaker merely starts fresh counts, without a callback; a
// half-open one has no time limit and waits for results.
State CircuitBreaker::CurrentState(util::SteadyTime now, uint64_t& generation) {
  if (state_ == State::Closed) {
    if (has_expiry_ && expiry_ < now) NewGeneration(now);
  } else if (state_ == State::Open) {
    if (expiry_ < now) SetState(State::HalfOpen, now);
  }
  generation = generation_;
  return state_;
}

void CircuitBreaker::OnSuccess(State s, util::SteadyTime now) {
  ++counts_.TotalSuccesses;
  ++counts_.ConsecutiveSuccesses;
  counts_.ConsecutiveFailures = 0;
  // One failure ends the half-open period, so the successes here are unbroken: a quota of 3 closes
  // on the third.
  if (s == State::HalfOpen && counts_.ConsecutiveSuccesses >= max_requests_) SetState(State::Closed, now);
}

void CircuitBreaker::OnFailure(State s, util::SteadyTime now) {
  if (s == State::HalfOpen) {
    // The counts aren't updated first, since the change of state clears them anyway.
    SetState(State::Open, now);
    return;
  }
  ++counts_.TotalFailures;
  ++counts_.ConsecutiveFailures;
  counts_.ConsecutiveSuccesses = 0;
  // The failure is already counted when the predicate sees it. The predicate runs under mu_, so it
  // must not call back into the breaker.
  if (s == State::Closed && ready_to_trip_(counts_)) SetState(State::Open, now);
}

void CircuitBreaker::SetState(State s, util::SteadyTime now) {
  if (state_ == s) return;
  State prev = state_;
  state_ = s;
  // state_ must be set before this call, which picks the new expiry by it.
  NewGeneration(now);
  // Runs with mu_ held, so the callback must not call Execute, GetState or GetCounts on this
  // breaker.
  if (on_state_change_) on_state_change_(name_, prev, s);
}

void CircuitBreaker::NewGeneration(util::SteadyTime now) {
  ++generation_;
  counts_ = Counts{};
  switch (state_) {
    case State::Closed:
      has_expiry_ = interval_ > std::chrono::nanoseconds::zero();
      expiry_ = has_expiry_ ? now + interval_ : util::SteadyTime{};
      break;
    case State::Open:
      has_expiry_ = true;
      expiry_ = now + timeout_;
      break;
    case State::HalfOpen:
      has_expiry_ = false;
      expiry_ = util::SteadyTime{};
      break;
  }
}

StateChangeFunc GetStateChangedFunction(const logging::Entry& logger, logging::Level level) {
  // Captures by value, so the callback can outlive the arguments it was made from.
  return [logger, level](const std::string& name, State from, State to) {
    logging::Entry l = logger.WithField("circuitbreaker", name);
    l.Logf(level, "Current circuit breaker state: {}, previous circuit breaker state: {}", StateName(to),
           StateName(from));
    if (to == State::Open) {
      // Only a trip from closed is an error; a failed trial that reopens the breaker is logged at
      // the routine level.
      l.Log(from == State::Closed ? logging::Level::Error : level,
            "Circuit breaker has opened, backing off communication");
    } else if (to == State::HalfOpen) {
      l.Log(level, "Circuit breaker has half-opened, attempting to communicate");
    } else {
      l.Info("Circuit breaker has closed, resuming communication");
    }
  };
}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(const std::string& name, const Options& options,
                                                  const logging::Entry& logger, std::shared_ptr<util::Clock> clock) {
  logger.Debugf("Creating circuit breaker for {} with options {}", name, FormatOptions(options));
  Settings s;
  s.Name = name;
  s.MaxRequests = options.HalfOpenMaxRequests;
  s.Interval = options.CountResetInterval;
  s.Timeout = options.Timeout;
  uint32_t max_errors = options.ClosedMaxErrors;
  // Consulted only after a failure, when the count is at least 1, so a limit of 0 trips at once.
  // It replaces the constructor's default of more than 5.
  s.ReadyToTrip = [max_errors](const Counts& c) { return c.ConsecutiveFailures >= max_errors; };
  s.IsSuccessful = [](const util::Error& e) { return e.Empty(); };
  s.OnStateChange = GetStateChangedFunction(logger, logging::Level::Trace);
  s.Clock = std::move(clock);
  return std::make_shared<CircuitBreaker>(std::move(s));
}

}  // namespace circuitbreaker
