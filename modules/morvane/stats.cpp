/*
 * Keeps successes and failures as time-stamped entries in two lists, each behind its own mutex, so
 * counting one kind does not wait for the other. An increment prunes its list and appends to it,
 * the getters only read sizes, and getLines prunes both lists before it renders them.
 */
#include "modules/morvane/stats.h"

#include <fmt/format.h>

namespace morvane {

// clock must not be null: the increments and a flush with entries dereference it.
Stats::Stats(std::string check, std::string title, std::string subtitle, std::chrono::nanoseconds interval,
             std::shared_ptr<util::Clock> clock)
    : items_{std::move(check), std::move(title), std::move(subtitle)}, interval_(interval), clock_(std::move(clock)) {}

std::string Stats::GetTitle() const { return items_[0] + " " + items_[1] + " " + items_[2]; }

void Stats::IncrementOK() {
  std::lock_guard<std::mutex> g(okMu_);
  // Pruning on every count keeps the list bounded when no flush reads it.
  removeExpiredValues(ok_, interval_, *clock_);
  ok_.push_back({clock_->Now(), clock_->SteadyNow(), {}});
}

void Stats::IncrementNOK() {
  std::lock_guard<std::mutex> g(nokMu_);
  removeExpiredValues(nok_, interval_, *clock_);
  nok_.push_back({clock_->Now(), clock_->SteadyNow(), {}});
}

int64_t Stats::GetValueOK() const {
  std::lock_guard<std::mutex> g(okMu_);
  return static_cast<int64_t>(ok_.size());
}

int64_t Stats::GetValueNOK() const {
  std::lock_guard<std::mutex> g(nokMu_);
  return static_cast<int64_t>(nok_.size());
}

int64_t Stats::GetValueTotal() const {
  // Both locks are held together so that the sum belongs to one moment. Taking them in the
  // opposite order to getLines could deadlock.
  std::lock_guard<std::mutex> g1(okMu_);
  std::lock_guard<std::mutex> g2(nokMu_);
  return static_cast<int64_t>(ok_.size() + nok_.size());
}

std::vector<std::string> Stats::getLines() {
  std::lock_guard<std::mutex> g1(okMu_);
  std::lock_guard<std::mutex> g2(nokMu_);
  // Emptiness is tested before expiry, so the window that just emptied still shows 0 0 0 once.
  if (ok_.empty() && nok_.empty()) return {};
  removeExpiredValues(ok_, interval_, *clock_);
  removeExpiredValues(nok_, interval_, *clock_);
  // With 3 successes and 1 failure left after pruning, the line ends in "4 3 1".
  return {fmt::format("{} {} {} {} {} {}", items_[0], items_[1], items_[2], ok_.size() + nok_.size(), ok_.size(),
                      nok_.size())};
}

std::shared_ptr<Stats> newStats(const std::string& check, const std::string& title, const std::string& subtitle,
                                std::chrono::nanoseconds interval, std::shared_ptr<util::Clock> clock) {
  return std::make_shared<Stats>(check, title, subtitle, interval, std::move(clock));
}

}  // namespace morvane
