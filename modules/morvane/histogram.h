#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/morvane/metric.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace morvane {

// A sample: when it was recorded (wall clock for the log, monotonic reading for expiry)
// and its value.
template <typename T>
struct TimeValue {
  util::Time Time;
  util::SteadyTime Mono;
  T Value;
};

enum Aggregate : int {
  AggregateAvg = 0,
  AggregateMedian = 1,
  AggregateP95 = 2,
  AggregateMax = 3,
  AggregateCount = 4,
};

// "Avg", "Median", "P95", "Max", "Count"; "" for a value outside the enumeration.
std::string String(Aggregate a);

// The statistic over values in the order given; 0 for an empty list or an unknown member.
// NaN sorts first, so the statistics stay defined with NaN samples.
double aggregate(Aggregate a, const std::vector<double>& values);

// The full text form of a recording time for the expiry log line: local date and time with
// fractions of a second, offset and zone name.
std::string timeText(const util::Time& t);

// Drops the samples not strictly later than now minus interval, by the monotonic readings;
// each dropped sample is logged at trace level. Samples must be in the order they were taken.
template <typename T>
void removeExpiredValues(std::deque<TimeValue<T>>& samples, std::chrono::nanoseconds interval,
                         const util::Clock& clock);

// Timed values aggregated over a window into average, median, 95th percentile and maximum,
// plus the number of values recorded since creation.
class Histogram final : public CompositeMetric<double> {
 public:
  Histogram(std::string check, std::string title, std::chrono::nanoseconds interval,
            std::shared_ptr<util::Clock> clock);

  std::string GetCheck() const override { return check_; }
  std::string GetTitle() const override { return title_; }
  std::vector<std::string> GetIdentifier() const override { return {check_, title_}; }

  // Only the first non-zero unit given is kept.
  Histogram& WithUnit(Unit u);
  Unit GetUnit() const;
  // Every value is taken, NaN and negatives included.
  void Append(double v) override;
  // The values inside the window, oldest first; expired samples are dropped.
  std::vector<double> GetValues() override;
  uint64_t GetCount() const;
  // Avg, Median, P95, Max (gauges) and Count (a rate per minute).
  std::vector<std::string> getLines() override;

 private:
  const std::string check_;
  const std::string title_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<util::Clock> clock_;

  mutable std::mutex mu_;
  Unit unit_ = NoUnit;
  std::deque<TimeValue<double>> values_;
  uint64_t count_ = 0;
};

// The histogram and no error, or no histogram and ErrInvalidTitle.
std::pair<std::shared_ptr<Histogram>, util::Error> newHistogram(const std::string& check, const std::string& title,
                                                                std::chrono::nanoseconds interval,
                                                                std::shared_ptr<util::Clock> clock =
                                                                    util::SystemClock());

}  // namespace morvane
