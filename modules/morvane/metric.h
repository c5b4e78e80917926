#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace morvane {

enum MetricType : int {
  MetricGauge = 0,
  MetricRate = 1,
  MetricString = 2,
  MetricState = 3,
  MetricTimestamp = 4,
};

enum Unit : int {
  NoUnit = 0,
  UnitBit = 1,
  UnitByte = 2,
  UnitKilobit = 3,
  UnitKilobyte = 4,
  UnitMegabit = 5,
  UnitMegabyte = 6,
  UnitGigabit = 7,
  UnitGigabyte = 8,
  UnitSeconds = 9,
  UnitMilliseconds = 10,
  UnitMinutes = 11,
};

enum UnitRate : int {
  NoRate = 0,
  RatePerSecond = 1,
  RatePerMinute = 2,
  RatePerHour = 3,
};

enum StateValue : int {
  StateTrue = 0,
  StateOK = 1,
  StateGood = 2,
  StateOnline = 3,
  StateHealthy = 4,
  StateWarning = 5,
  StateCritical = 6,
  StateApplicationStarted = 7,
  StateApplicationRunning = 8,
  StateApplicationStopped = 9,
};

// The member's text; "" for a value outside the enumeration.
std::string String(MetricType t);
std::string String(Unit u);
std::string String(UnitRate r);
std::string String(StateValue s);
// The period of a rate unit; NoRate (and anything unknown) counts as one minute.
std::chrono::nanoseconds Duration(UnitRate r);

// The rate unit whose period is the default aggregation window.
inline constexpr UnitRate defaultRate = RatePerMinute;

extern const util::Error ErrInvalidTitle;  // "invalid title, contains spaces or special characters"

// Identity and title of an entry of the client's lists.
class Identifiable {
 public:
  virtual ~Identifiable() = default;
  virtual std::string GetCheck() const = 0;
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual std::string GetTitle() const = 0;
};

// The spool lines of an entry, without line ends.
class Lineable {
 public:
  virtual ~Lineable() = default;
  virtual std::vector<std::string> getLines() = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(int64_t amount) = 0;
};

class BinaryCounter {
 public:
  virtual ~BinaryCounter() = default;
  virtual int64_t GetValueNOK() const = 0;
  virtual int64_t GetValueOK() const = 0;
  virtual int64_t GetValueTotal() const = 0;
  virtual void IncrementNOK() = 0;
  virtual void IncrementOK() = 0;
};

template <typename T>
class Metric : public Identifiable, public Lineable {
 public:
  virtual T GetValue() const = 0;
  virtual void SetValue(T v) = 0;
};

template <typename T>
class CompositeMetric : public Identifiable, public Lineable {
 public:
  virtual void Append(T v) = 0;
  virtual std::vector<T> GetValues() = 0;
};

// Value texts of the spool lines.
std::string getValueString(const std::string& v);
std::string getValueString(const util::Time& v);
std::string getValueString(double v);
std::string getValueString(StateValue v);
std::string getValueString(uint64_t v);

// Whether a threshold holds the zero value of its type, which stands for "no threshold".
bool isZeroValue(const std::string& v);
bool isZeroValue(const util::Time& v);
bool isZeroValue(double v);
bool isZeroValue(StateValue v);
bool isZeroValue(uint64_t v);

// The type text of a line ("multi," for a subtitle, the kind, unit and rate unit).
std::string getTypeUnit(MetricType t, bool multi, Unit unit, UnitRate rate);

// The core of every metric kind: names, one-time settings and the value under the metric's
// own lock. Names never change after construction and are read without the lock.
template <typename T>
class GenericMetric : public Metric<T> {
 public:
  GenericMetric(std::string check, std::string title, std::string subtitle, MetricType type)
      : check_(std::move(check)), title_(std::move(title)), subtitle_(std::move(subtitle)), type_(type) {}

  std::string GetCheck() const override { return check_; }
  std::string GetTitle() const override { return subtitle_.empty() ? title_ : title_ + "," + subtitle_; }
  std::vector<std::string> GetIdentifier() const override {
    std::vector<std::string> id{check_, title_};
    if (!subtitle_.empty()) id.push_back(subtitle_);
    return id;
  }
  bool IsMulti() const { return !subtitle_.empty(); }
  MetricType GetMetricType() const { return type_; }

  T GetThreshold() const {
    std::lock_guard<std::mutex> g(mu_);
    return threshold_;
  }
  Unit GetUnit() const {
    std::lock_guard<std::mutex> g(mu_);
    return unit_;
  }
  UnitRate GetRate() const {
    std::lock_guard<std::mutex> g(mu_);
    return rate_;
  }

  // One-time settings: only the first non-zero value given is kept.
  GenericMetric& WithUnit(Unit u) {
    std::lock_guard<std::mutex> g(mu_);
    if (unit_ == NoUnit) unit_ = u;
    return *this;
  }
  GenericMetric& WithThreshold(T t) {
    std::lock_guard<std::mutex> g(mu_);
    if (isZeroValue(threshold_)) threshold_ = std::move(t);
    return *this;
  }

  T GetValue() const override {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  void SetValue(T v) override {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(v);
    valueSet_ = true;
  }

  // No line until a value was stored; then exactly one.
  std::vector<std::string> getLines() override {
    std::unique_lock<std::mutex> g(mu_);
    if (!valueSet_) return {};
    T value = value_;
    T threshold = threshold_;
    Unit unit = unit_;
    UnitRate rate = rate_;
    g.unlock();
    std::string line =
        fmt::format("{} {} {} {}", check_, getTypeUnit(type_, IsMulti(), unit, rate), GetTitle(), getValueString(value));
    if (!isZeroValue(threshold)) {
      line += ' ';
      line += getValueString(threshold);
    }
    return {line};
  }

 protected:
  const std::string check_;
  const std::string title_;
  const std::string subtitle_;
  const MetricType type_;

  mutable std::mutex mu_;
  T threshold_{};
  Unit unit_ = NoUnit;
  UnitRate rate_ = NoRate;
  T value_{};
  bool valueSet_ = false;
};

// A plain value holder: gauge (double), string, state and timestamp metrics.
template <typename T>
class SimpleMetric final : public GenericMetric<T> {
 public:
  using GenericMetric<T>::GenericMetric;
};

// A counter that only counts up; an overflow restarts it at 0.
class Rate final : public GenericMetric<uint64_t>, public Counter {
 public:
  using GenericMetric<uint64_t>::GenericMetric;

  void Increment() override { IncrementBy(1); }
  void IncrementBy(int64_t amount) override;

  Rate& WithUnit(Unit u) {
    GenericMetric::WithUnit(u);
    return *this;
  }
  Rate& WithThreshold(uint64_t t) {
    GenericMetric::WithThreshold(t);
    return *this;
  }
  Rate& WithRate(UnitRate r) {
    std::lock_guard<std::mutex> g(mu_);
    if (rate_ == NoRate) rate_ = r;
    return *this;
  }
};

// The sum, or 0 when it does not fit into 64 bits.
uint64_t addWithOverflow(uint64_t a, uint64_t b);

// Constructors: the object and no error, or no object and ErrInvalidTitle when the title or
// a non-empty subtitle breaks the name rule.
std::pair<std::shared_ptr<SimpleMetric<double>>, util::Error> newGauge(const std::string& check,
                                                                       const std::string& title,
                                                                       const std::string& subtitle);
std::pair<std::shared_ptr<Rate>, util::Error> newRate(const std::string& check, const std::string& title,
                                                      const std::string& subtitle);
std::pair<std::shared_ptr<SimpleMetric<std::string>>, util::Error> newString(const std::string& check,
                                                                             const std::string& title,
                                                                             const std::string& subtitle);
std::pair<std::shared_ptr<SimpleMetric<StateValue>>, util::Error> newState(const std::string& check,
                                                                           const std::string& title,
                                                                           const std::string& subtitle);
std::pair<std::shared_ptr<SimpleMetric<util::Time>>, util::Error> newTimestamp(const std::string& check,
                                                                               const std::string& title,
                                                                               const std::string& subtitle);

}  // namespace morvane
