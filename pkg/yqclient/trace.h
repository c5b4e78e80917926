#pragma once

#include <optional>
#include <string>

#include "util/time.h"

namespace yqclient {

// The moments of an exchange's last hop, rebuilt from curl's timing figures.
struct HopTimes {
  util::SteadyTime lookup_started;               // the hop began
  std::optional<util::SteadyTime> lookup_done;   // unset on a reused connection
  std::optional<util::SteadyTime> connected;     // unset on a reused connection
  util::SteadyTime obtained;                     // connection ready for the request
  util::SteadyTime ended;                        // answer's headers in
  bool reused = false;
};

// Times one answered exchange into the monitoring client under the title YQRestClient.
void TraceExchange(const HopTimes& times, int status, const std::string& url);

}  // namespace yqclient
