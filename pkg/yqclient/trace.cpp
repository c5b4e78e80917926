#include "yqclient/trace.h"

namespace yqclient {

// TODO(yq): record into the monitoring client's HTTP client trace (title YQRestClient).
void TraceExchange(const HopTimes&, int, const std::string&) {}

}  // namespace yqclient
