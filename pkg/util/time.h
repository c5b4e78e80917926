#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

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
};

// The real clocks.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{1700000000, 0, 0});
  Time Now() const override;
  SteadyTime SteadyNow() const override;
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time wall_;
  SteadyTime steady_;
};

}  // namespace util
