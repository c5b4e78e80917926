/*
 * Loads the service's settings and maps their keys to the fields of Config. Load hands the
 * compiled-in defaults, the chosen file names and the environment aliases to LoadMultiple, which
 * works from the Schema descriptions below. Nested settings are described by their own Schema, so
 * a dotted alias such as api.port names a field inside a section.
 */
#include "internal/config/config.h"

#include "pkg/configutil/configutil.h"
#include "pkg/env/env.h"

namespace config {

// Generated at build time from defaults/*.yml.
const Filesystem& EmbeddedDefaults();

const Filesystem& defaults() { return EmbeddedDefaults(); }

const EnvMapping& EnvAliases() {
  // Built on first use and not freed, so the returned reference stays valid until the process
  // ends.
  static const auto* aliases = new EnvMapping{
      {"LOG_JSON", "logging.json"},
      {"VED2_VTC_HOST", "api.host"},
      {"VED2_VTC_PORT", "api.port"},
      {"MASTERDATA_PATH", "masterdata"},
      {"ENABLE_VED2SUPPORT", "hal.ved2.enabled"},
      {"METRICS_SPOOLDIRECTORY", "metrics.spool_directory"},
      {"METRICS_FLUSHINTERVAL", "metrics.flush_interval"},
  };
  return *aliases;
}

std::pair<Config, util::Error> Load() {
  const auto files = configutil::GetDefaultConfigFiles();
  auto [cfg, err] = LoadMultiple<Config>("vantrel", defaults(), files, EnvAliases());
  if (err) return {Config{}, err};
  // Runs after loading, so it replaces a level set by a file or variable.
  if (env::GetEnvOrDefault("ENV", "") == "development") cfg->Logging.Level = logging::Level::Trace;
  return {std::move(*cfg), {}};
}

void Schema<morvane::MorvaneConfig>::Describe(Fields& f, morvane::MorvaneConfig& c) {
  f.Field("service", c.Service)
      .Field("spool_directory", c.SpoolDirectory)
      .Field("spool_file_name", c.SpoolFileName)
      .Field("flush_interval", c.FlushInterval)
      .Field("aggregation_interval", c.AggregationInterval);
}

void Schema<APIConfig>::Describe(Fields& f, APIConfig& c) { f.Field("host", c.Host).Field("port", c.Port); }

void Schema<HALConfig>::Describe(Fields& f, HALConfig& c) { f.Field("ved2", c.VED2); }

void Schema<StreamsConfig>::Describe(Fields& f, StreamsConfig& c) {
  f.Field("vantrelcomposition", c.VantrelComposition);
}

// These names and the aliases must agree: metrics.spool_directory is found through metrics here
// and spool_directory in its own description.
void Schema<Config>::Describe(Fields& f, Config& c) {
  f.Field("api", c.API)
      .Field("masterdata", c.MasterDataDir)
      .Field("logging", c.Logging)
      .Field("metrics", c.Metrics)
      .Field("hal", c.HAL)
      .Field("streams", c.Streams);
}

}  // namespace config
