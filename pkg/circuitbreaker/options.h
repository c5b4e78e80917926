#pragma once

#include <chrono>
#include <cstdint>

namespace circuitbreaker {

// The settings of one circuit breaker; zero values take the breaker's defaults.
struct Options {
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds CountResetInterval{0};
  uint32_t HalfOpenMaxRequests = 0;
  uint32_t ClosedMaxErrors = 0;
};

}  // namespace circuitbreaker
