#pragma once

#include "pkg/circuitbreaker/options.h"

namespace sender {

// The settings of one handler of the state sender.
struct HandlerOptions {
  circuitbreaker::Options CircuitBreaker;
};

}  // namespace sender
