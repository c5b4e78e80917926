#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "modules/morvane/histogram.h"
#include "modules/morvane/metric.h"
#include "pkg/util/time.h"

namespace morvane {

// Successes and failures of one activity counted within the aggregation window.
class Stats final : public BinaryCounter, public Identifiable, public Lineable {
 public:
  Stats(std::string check, std::string title, std::string subtitle, std::chrono::nanoseconds interval,
        std::shared_ptr<util::Clock> clock);

  std::string GetCheck() const override { return items_[0]; }
  // Check, title and subtitle joined by single blanks.
  std::string GetTitle() const override;
  std::vector<std::string> GetIdentifier() const override { return {items_.begin(), items_.end()}; }

  void IncrementOK() override;
  void IncrementNOK() override;
  // Entries held now: those older than the window count until the next flush prunes them.
  int64_t GetValueOK() const override;
  int64_t GetValueNOK() const override;
  int64_t GetValueTotal() const override;

  // "check title subtitle total ok nok", or nothing while both lists are empty.
  std::vector<std::string> getLines() override;

 private:
  using Entries = std::deque<TimeValue<std::monostate>>;

  const std::array<std::string, 3> items_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<util::Clock> clock_;

  // Lock order: okMu_ before nokMu_.
  mutable std::mutex okMu_;
  Entries ok_;
  mutable std::mutex nokMu_;
  Entries nok_;
};

// Never fails; the name rule does not apply to statistics.
std::shared_ptr<Stats> newStats(const std::string& check, const std::string& title, const std::string& subtitle,
                                std::chrono::nanoseconds interval,
                                std::shared_ptr<util::Clock> clock = util::SystemClock());

}  // namespace morvane
