/*
 * Tells whether the latest update came 90 seconds or more after the one before, with its count,
 * time and first-update flag guarded by one mutex.
 */
#include "internal/hal/ved2/expiry_timer.h"

#include <utility>

namespace ved2 {

ExpiryTimer::ExpiryTimer(std::shared_ptr<util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::SystemClock()) {}

bool ExpiryTimer::Update(util::SteadyTime currentTime) {
  std::lock_guard<std::mutex> g(mu_);
  if (initialized_ && currentTime - lastMeasurement_ >= expiry) {
    ++numberExpired_;
  } else {
    // Reached by a first update and by a timely one: 89 seconds after a gap, the count returns to
    // 0.
    initialized_ = true;
    numberExpired_ = 0;
  }
  lastMeasurement_ = currentTime;
  return numberExpired_ > 0;
}

bool ExpiryTimer::HasAnyEventExpired() const {
  std::lock_guard<std::mutex> g(mu_);
  return numberExpired_ > 0;
}

void ExpiryTimer::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  lastMeasurement_ = clock_->SteadyNow();
  numberExpired_ = 0;
  initialized_ = false;
}

}  // namespace ved2
