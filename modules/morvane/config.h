#pragma once

#include <chrono>
#include <string>

namespace morvane {

// The monitoring client's settings, filled from the "metrics" section of the configuration.
struct MorvaneConfig {
  std::string Service;
  std::string SpoolDirectory;
  std::string SpoolFileName;
  std::chrono::nanoseconds FlushInterval{0};
  std::chrono::nanoseconds AggregationInterval{0};
};

}  // namespace morvane
