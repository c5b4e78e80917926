#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/util/time.h"

namespace ved2 {

// The shortest gap between two requests that is reported.
inline constexpr std::chrono::seconds expiry{90};

// Detects gaps of expiry or more between consecutive updates, on a monotonic clock.
class ExpiryTimer {
 public:
  explicit ExpiryTimer(std::shared_ptr<util::Clock> clock = util::SystemClock());

  // Returns HasAnyEventExpired as this update left it, in the same step, so a concurrent
  // update cannot clear the gap before the caller has seen it.
  bool Update(util::SteadyTime currentTime);
  // True when the latest update came expiry or more after the one before it.
  bool HasAnyEventExpired() const;
  // Starts afresh: the next update counts no gap.
  void Reset();

 private:
  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mu_;
  util::SteadyTime lastMeasurement_{};
  int64_t numberExpired_ = 0;
  bool initialized_ = false;
};

}  // namespace ved2
