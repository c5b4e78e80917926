/*
 * Builds metric objects with checked names and supplies the text pieces from which their spool
 * lines are assembled. The line builder in the class template calls getTypeUnit for the type
 * field, and the getValueString and isZeroValue overloads picked by the metric's value type for
 * value and threshold. Enumeration texts come from tables indexed by the enumerator's number.
 * Counting up is also done here, under the lock that guards the value for readers.
 */
#include "modules/morvane/metric.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "modules/morvane/names.h"

namespace morvane {

const util::Error ErrInvalidTitle = util::Error::New("invalid title, contains spaces or special characters");

namespace {

// The order of this and the following tables must match the enumerator numbers in the header:
// MetricState is 3 and finds "state". A new enumerator needs its text at the same position.
constexpr std::array<std::string_view, 5> metricTypeStrings = {"gauge", "rate", "string", "state", "timestamp"};
constexpr std::array<std::string_view, 12> unitStrings = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                                          "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> unitRateStrings = {"", "/s", "/m", "/h"};
// Entry 0 belongs to NoRate, which is why one minute appears twice.
constexpr std::array<std::chrono::nanoseconds, 4> unitRateDurations = {
    std::chrono::minutes(1), std::chrono::seconds(1), std::chrono::minutes(1), std::chrono::hours(1)};
constexpr std::array<std::string_view, 10> stateValueStrings = {
    "true", "ok", "good", "online", "healthy", "warn", "crit", "started", "running", "stopped"};

template <size_t N>
std::string lookup(const std::array<std::string_view, N>& table, int i) {
  // The enumerations are plain ints, so a cast can bring in any number; this check keeps it from
  // indexing outside the table.
  if (i < 0 || i >= static_cast<int>(N)) return "";
  return std::string(table[i]);
}

template <typename M>
std::pair<std::shared_ptr<M>, util::Error> newMetric(const std::string& check, const std::string& title,
                                                     const std::string& subtitle, MetricType type) {
  // An empty title passes, since IsValidName accepts the empty string.
  if (!IsValidName(title) || (!subtitle.empty() && !IsValidName(subtitle))) return {nullptr, ErrInvalidTitle};
  return {std::make_shared<M>(check, title, subtitle, type), util::Error()};
}

}  // namespace

std::string String(MetricType t) { return lookup(metricTypeStrings, t); }
std::string String(Unit u) { return lookup(unitStrings, u); }
std::string String(UnitRate r) { return lookup(unitRateStrings, r); }
std::string String(StateValue s) { return lookup(stateValueStrings, s); }

std::chrono::nanoseconds Duration(UnitRate r) {
  if (r < 0 || r >= static_cast<int>(unitRateDurations.size())) return std::chrono::minutes(1);
  return unitRateDurations[r];
}

// Spaces separate the fields of a line, so they may not appear inside a value. A run of invalid
// characters becomes one underscore: "a  b!" gives "a_b_".
std::string getValueString(const std::string& v) { return ReplaceInvalidCharacters(v, "_"); }
// Whole seconds, counted down; the zone plays no part.
std::string getValueString(const util::Time& v) { return std::to_string(v.sec); }
// NaN and the infinities are handled first because fmt would spell them differently. Finite values
// get one decimal, so 42.37 becomes "42.4", and the exact tie 0.25 becomes "0.2".
std::string getValueString(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.1f}", v);
}
std::string getValueString(StateValue v) { return ReplaceInvalidCharacters(String(v), "_"); }
std::string getValueString(uint64_t v) { return std::to_string(v); }

bool isZeroValue(const std::string& v) { return v.empty(); }
bool isZeroValue(const util::Time& v) { return v.IsZero(); }
// Negative zero compares equal to 0 and so means no threshold, while NaN does not and is kept as
// one.
bool isZeroValue(double v) { return v == 0; }
// StateTrue is enumerator 0, so it can never act as a threshold.
bool isZeroValue(StateValue v) { return v == StateTrue; }
bool isZeroValue(uint64_t v) { return v == 0; }

std::string getTypeUnit(MetricType t, bool multi, Unit unit, UnitRate rate) {
  std::string out = multi ? "multi," : "";
  out += String(t);
  if (t == MetricGauge || t == MetricRate) {
    // The colon is needed when either part follows it: a rate per minute without a unit gives
    // "rate:/m", one in bytes per second "rate:B/s". A gauge ignores its rate unit.
    if (unit != NoUnit || (t == MetricRate && rate != NoRate)) {
      out += ':';
      out += String(unit);
    }
  }
  if (t == MetricRate && rate != NoRate) out += String(rate);
  return out;
}

uint64_t addWithOverflow(uint64_t a, uint64_t b) {
  // Comparing with max - b avoids forming a sum that has already wrapped. For a = max and b = 1
  // the result is 0.
  if (a > std::numeric_limits<uint64_t>::max() - b) return 0;
  return a + b;
}

void Rate::IncrementBy(int64_t amount) {
  std::lock_guard<std::mutex> g(mu_);
  // Must precede the cast, which would turn -5 into a huge count. A negative amount also leaves
  // valueSet_ alone, so the metric still has no line, whereas an amount of 0 produces one.
  if (amount < 0) return;
  value_ = addWithOverflow(value_, static_cast<uint64_t>(amount));
  valueSet_ = true;
}

// These factories fix which value type goes with which MetricType; the template itself does not
// check the pairing.
std::pair<std::shared_ptr<SimpleMetric<double>>, util::Error> newGauge(const std::string& check,
                                                                       const std::string& title,
                                                                       const std::string& subtitle) {
  return newMetric<SimpleMetric<double>>(check, title, subtitle, MetricGauge);
}
std::pair<std::shared_ptr<Rate>, util::Error> newRate(const std::string& check, const std::string& title,
                                                      const std::string& subtitle) {
  return newMetric<Rate>(check, title, subtitle, MetricRate);
}
std::pair<std::shared_ptr<SimpleMetric<std::string>>, util::Error> newString(const std::string& check,
                                                                             const std::string& title,
                                                                             const std::string& subtitle) {
  return newMetric<SimpleMetric<std::string>>(check, title, subtitle, MetricString);
}
std::pair<std::shared_ptr<SimpleMetric<StateValue>>, util::Error> newState(const std::string& check,
                                                                           const std::string& title,
                                                                           const std::string& subtitle) {
  return newMetric<SimpleMetric<StateValue>>(check, title, subtitle, MetricState);
}
std::pair<std::shared_ptr<SimpleMetric<util::Time>>, util::Error> newTimestamp(const std::string& check,
                                                                               const std::string& title,
                                                                               const std::string& subtitle) {
  return newMetric<SimpleMetric<util::Time>>(check, title, subtitle, MetricTimestamp);
}

}  // namespace morvane
