#pragma once

#include <chrono>
#include <string>

#include "pkg/circuitbreaker/options.h"
#include "modules/config/loader.h"
#include "pkg/sender/options.h"

namespace configs {

// The settings of one stream or hardware interface. Only Handler takes effect today.
struct ConnectionConfig {
  bool Enabled = false;
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
  std::string Address;
  sender::HandlerOptions Handler;
};

}  // namespace configs

namespace config {

template <>
struct Schema<circuitbreaker::Options> {
  static void Describe(Fields& f, circuitbreaker::Options& o);
};

template <>
struct Schema<sender::HandlerOptions> {
  static void Describe(Fields& f, sender::HandlerOptions& o);
};

template <>
struct Schema<configs::ConnectionConfig> {
  static void Describe(Fields& f, configs::ConnectionConfig& c);
};

}  // namespace config
