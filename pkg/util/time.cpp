#include "pkg/util/time.h"

#include <iterator>

namespace util {

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(rem), 0};
}

namespace {
class RealClock : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Error WaitUntil(const ContextPtr& ctx, SteadyTime t) const override { return ctx->WaitUntil(t); }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(Time start) : wall_(start), steady_(std::chrono::steady_clock::now()) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> g(mu_);
  return steady_;
}

Error FakeClock::WaitUntil(const ContextPtr& ctx, SteadyTime t) const {
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto wait = waits_.insert(t);
    cv_.notify_all();
    ctx->WaitOn(lk, cv_, [&] { return steady_ >= t; });
    waits_.erase(wait);
  }
  return ctx->Err();
}

std::size_t FakeClock::PendingLocked() const {
  return static_cast<std::size_t>(std::distance(waits_.upper_bound(steady_), waits_.end()));
}

bool FakeClock::BlockUntilWaiting(std::size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return PendingLocked() >= n; });
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> g(mu_);
  steady_ += d;
  int64_t total = wall_.nsec + d.count() % 1000000000;
  wall_.sec += d.count() / 1000000000 + total / 1000000000;
  wall_.nsec = static_cast<int32_t>(total % 1000000000);
  if (wall_.nsec < 0) {
    wall_.nsec += 1000000000;
    wall_.sec -= 1;
  }
  cv_.notify_all();
}

}  // namespace util
