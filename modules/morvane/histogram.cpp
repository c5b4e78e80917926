/*
 * Keeps timed samples in a sliding window and turns them into metric text lines. Append and
 * GetValues both drop expired samples from the front of the deque, which works because samples are
 * added in time order under mu_. getLines reads through the public getters, reduces the window to
 * one gauge per statistic and adds the running count as a rate. That count is separate from the
 * window and does not fall when samples expire.
 */
#include "modules/morvane/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "modules/morvane/logger.h"
#include "modules/morvane/names.h"

namespace morvane {

namespace {

// Indexed by the Aggregate value, so the order must match the enumeration.
constexpr std::array<std::string_view, 5> aggregateStrings = {"Avg", "Median", "P95", "Max", "Count"};

// std::sort needs a strict weak order; NaN breaks operator<, so it goes first.
bool totalLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

// Sorts a copy, so the caller's list keeps its order.
std::vector<double> sorted(const std::vector<double>& values) {
  std::vector<double> s = values;
  std::sort(s.begin(), s.end(), totalLess);
  return s;
}

}  // namespace

std::string String(Aggregate a) {
  // The enumeration has int as its underlying type and can carry any int, so both ends are checked
  // before indexing.
  if (a < 0 || a >= static_cast<int>(aggregateStrings.size())) return "";
  return std::string(aggregateStrings[a]);
}

double aggregate(Aggregate a, const std::vector<double>& values) {
  if (a == AggregateCount) return static_cast<double>(values.size());
  // Keeps the average from dividing by zero and the other cases from reading an element that does
  // not exist.
  if (values.empty()) return 0;
  const size_t n = values.size();
  switch (a) {
    case AggregateAvg: {
      double sum = 0;
      for (double v : values) sum += v;
      return sum / static_cast<double>(n);
    }
    case AggregateMedian: {
      auto s = sorted(values);
      // Five values give s[2]; four give the mean of s[1] and s[2].
      if (n % 2 == 1) return s[n / 2];
      return (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    case AggregateP95: {
      // With one value the rank is 0.95, its floor is 0, and ki - 1 below would wrap around.
      if (n == 1) return values[0];
      auto s = sorted(values);
      double r = (95.0 / 100.0) * static_cast<double>(n);
      double k = std::floor(r);
      auto ki = static_cast<size_t>(k);
      // A whole rank picks one value, otherwise two neighbours are averaged. For n = 20 the rank
      // is 19 and the result s[18]; for n = 10 it is 9.5 and the result is the mean of s[8] and
      // s[9].
      if (r == k) return s[ki - 1];
      return (s[ki - 1] + s[ki]) / 2;
    }
    case AggregateMax: {
      // Starting from the first value instead of 0 gives the right result for all-negative lists:
      // -5 and -2 give -2.
      double m = values[0];
      for (double v : values) {
        if (v > m) m = v;
      }
      return m;
    }
    default:
      return 0;
  }
}

std::string timeText(const util::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // If the time cannot be broken down into a date, the raw seconds and nanoseconds are printed.
  if (localtime_r(&secs, &tm) == nullptr) return fmt::format("{}.{:09d}", t.sec, t.nsec);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    // Strips trailing zeros: 500000000 ns becomes ".5" and 1500 ns ".0000015". The check for
    // non-zero above means a digit is always left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

template <typename T>
void removeExpiredValues(std::deque<TimeValue<T>>& samples, std::chrono::nanoseconds interval,
                         const util::Clock& clock) {
  // The limit itself counts as expired: with a 10s interval at reading 100s, a sample from 90s
  // goes and one from 90.001s stays.
  const util::SteadyTime limit = clock.SteadyNow() - interval;
  // Samples are appended under the owner's lock with the monotonic reading of that moment, so
  // the expired ones are always the oldest: a busy window costs no scan of what it keeps.
  while (!samples.empty() && samples.front().Mono <= limit) {
    auto log = GetLogger();
    // Asking first avoids formatting a date for each dropped sample when trace logging is off.
    if (log.Enabled(logging::Level::Trace)) {
      log.Tracef("Removing expired value measured at {}", timeText(samples.front().Time));
    }
    samples.pop_front();
  }
}

// The template body is in this source file, so other sources can link only to the instantiations
// listed here; a new sample type needs its own line.
template void removeExpiredValues<double>(std::deque<TimeValue<double>>&, std::chrono::nanoseconds,
                                          const util::Clock&);
template void removeExpiredValues<std::monostate>(std::deque<TimeValue<std::monostate>>&,
                                                  std::chrono::nanoseconds, const util::Clock&);

Histogram::Histogram(std::string check, std::string title, std::chrono::nanoseconds interval,
                     std::shared_ptr<util::Clock> clock)
    : check_(std::move(check)), title_(std::move(title)), interval_(interval), clock_(std::move(clock)) {}

Histogram& Histogram::WithUnit(Unit u) {
  std::lock_guard<std::mutex> g(mu_);
  // Passing NoUnit changes nothing and leaves the unit open for a later call.
  if (unit_ == NoUnit) unit_ = u;
  return *this;
}

Unit Histogram::GetUnit() const {
  std::lock_guard<std::mutex> g(mu_);
  return unit_;
}

void Histogram::Append(double v) {
  std::lock_guard<std::mutex> g(mu_);
  // Pruning here too keeps the list bounded when no flush reads it.
  removeExpiredValues(values_, interval_, *clock_);
  values_.push_back(TimeValue<double>{clock_->Now(), clock_->SteadyNow(), v});
  ++count_;
}

// Returns a copy, so the caller can compute on it without holding the lock.
std::vector<double> Histogram::GetValues() {
  std::lock_guard<std::mutex> g(mu_);
  removeExpiredValues(values_, interval_, *clock_);
  std::vector<double> out;
  out.reserve(values_.size());
  for (const auto& s : values_) out.push_back(s.Value);
  return out;
}

uint64_t Histogram::GetCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

// Takes no lock itself: GetUnit, GetValues and GetCount each lock mu_, and a std::mutex must not
// be locked twice by one thread.
std::vector<std::string> Histogram::getLines() {
  std::vector<std::string> lines;
  const Unit unit = GetUnit();
  for (Aggregate a : {AggregateAvg, AggregateMedian, AggregateP95, AggregateMax}) {
    SimpleMetric<double> gauge(check_, title_, String(a), MetricGauge);
    gauge.WithUnit(unit);
    gauge.SetValue(aggregate(a, GetValues()));
    for (auto& l : gauge.getLines()) lines.push_back(std::move(l));
  }
  Rate count(check_, title_, String(AggregateCount), MetricRate);
  count.WithRate(RatePerMinute);
  // This is the total since creation, not the number of samples in the window.
  count.SetValue(GetCount());
  for (auto& l : count.getLines()) lines.push_back(std::move(l));
  return lines;
}

std::pair<std::shared_ptr<Histogram>, util::Error> newHistogram(const std::string& check, const std::string& title,
                                                                std::chrono::nanoseconds interval,
                                                                std::shared_ptr<util::Clock> clock) {
  // The constructor does not check the title, so a histogram with an untested title is avoided by
  // creating it here.
  if (!IsValidName(title)) return {nullptr, ErrInvalidTitle};
  return {std::make_shared<Histogram>(check, title, interval, std::move(clock)), util::Error()};
}

}  // namespace morvane
