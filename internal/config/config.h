#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "modules/config/loader.h"
#include "pkg/configutil/configs/configs.h"
#include "pkg/logging/logging.h"
#include "modules/morvane/config.h"
#include "pkg/util/error.h"

// The service's settings: compiled-in YAML defaults chosen by the unit's type, overlaid by
// the environment.
namespace config {

struct APIConfig {
  std::string Host;
  // Kept wide: a port above 65535 must fail to listen rather than wrap.
  uint64_t Port = 0;
};

struct HALConfig {
  configs::ConnectionConfig VED2;
};

struct StreamsConfig {
  configs::ConnectionConfig VantrelComposition;
};

struct Config {
  APIConfig API;
  std::string MasterDataDir;
  logging::Config Logging;
  morvane::MorvaneConfig Metrics;
  HALConfig HAL;
  StreamsConfig Streams;
};

// The compiled-in files, by name ("defaults/defaults.yml", "defaults/defaults-ved2.yml").
const Filesystem& defaults();
// Environment variables that set one key each, over the VANTREL__ variables.
const EnvMapping& EnvAliases();

// Loads the files of configutil::GetDefaultConfigFiles, then VANTREL__ variables, then the
// aliases; ENV=development raises the logging level to trace. Reads ULVO_VTU_TYPE (missing:
// fatal) and the two feature switches (malformed: stop).
std::pair<Config, util::Error> Load();

template <>
struct Schema<morvane::MorvaneConfig> {
  static void Describe(Fields& f, morvane::MorvaneConfig& c);
};
template <>
struct Schema<APIConfig> {
  static void Describe(Fields& f, APIConfig& c);
};
template <>
struct Schema<HALConfig> {
  static void Describe(Fields& f, HALConfig& c);
};
template <>
struct Schema<StreamsConfig> {
  static void Describe(Fields& f, StreamsConfig& c);
};
template <>
struct Schema<Config> {
  static void Describe(Fields& f, Config& c);
};

}  // namespace config
