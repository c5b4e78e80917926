#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace util {

// A wall-clock instant: seconds since 1970 (UTC) and nanoseconds, with the UTC offset it
// was written in. Unlike system_clock it holds the zero time 0001-01-01T00:00:00Z.
struct Time {
  int64_t sec = kZeroSec;
  int32_t nsec = 0;
  int32_t offset_sec = 0;  // offset of the text it came from; does not change the instant

  static constexpr int64_t kZeroSec = -62135596800;

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Same instant, compared without the offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec != b.sec) return a.sec <=> b.sec;
    return a.nsec <=> b.nsec;
  }
};

inline constexpr Time kZeroTime{};

using SteadyTime = std::chrono::steady_clock::time_point;

// Clocks are injected so tests can control time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Blocks until this clock's monotonic time reaches t or ctx ends; returns ctx's error,
  // empty when t came first.
  virtual Error WaitUntil(const ContextPtr& ctx, SteadyTime t) const = 0;
  Error WaitFor(const ContextPtr& ctx, std::chrono::nanoseconds d) const { return WaitUntil(ctx, SteadyNow() + d); }
};

// The real clocks.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{1700000000, 0, 0});
  Time Now() const override;
  SteadyTime SteadyNow() const override;
  Error WaitUntil(const ContextPtr& ctx, SteadyTime t) const override;
  // Moves both times on and wakes the waits that are due.
  void Advance(std::chrono::nanoseconds d);
  // Blocks, for at most limit of real time, until n waits on this clock are still to come
  // due. A test advances only then, or a wait would begin after the time it was meant to
  // span; a wait that Advance made due no longer counts, even before its caller wakes.
  bool BlockUntilWaiting(std::size_t n, std::chrono::nanoseconds limit) const;

 private:
  std::size_t PendingLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::multiset<SteadyTime> waits_;
  Time wall_;
  SteadyTime steady_;
};

}  // namespace util
