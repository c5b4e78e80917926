#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/morvane/config.h"
#include "modules/morvane/histogram.h"
#include "modules/morvane/logger.h"
#include "modules/morvane/metric.h"
#include "modules/morvane/names.h"
#include "modules/morvane/spool.h"
#include "modules/morvane/stats.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"
#include "pkg/util/waitgroup.h"

namespace morvane {

extern const util::Error ErrInvalidServiceName;    // "invalid service name, is empty, contains spaces or special characters"
extern const util::Error ErrSpoolDirNotFound;      // "spool directory doesn't exist"
extern const util::Error ErrInvalidSpoolFileName;  // "invalid spool file name, contains spaces or special characters"
extern const util::Error ErrEmptyTitle;            // "invalid title, must not be empty"
extern const util::Error ErrConfigurationNotSet;   // "configuration not set"
extern const util::Error ErrWaitGroupNotProvided;  // "waitgroup not provided"
extern const util::Error ErrSpoolDirectoryDoesNotExist;  // "spool directory does not exist"
extern const util::Error ErrCreateMetricsSpoolFile;      // "failed to create temporary generic metrics spool file"
extern const util::Error ErrCreateStatsSpoolFile;        // "failed to create temporary stats spool file"
extern const util::Error ErrMoveMetricsSpoolFile;  // "failed to move or copy temporary generic metrics spool file to spool directory"
extern const util::Error ErrMoveStatsSpoolFile;    // "failed to move or copy temporary stats spool file to spool directory"

inline constexpr std::chrono::nanoseconds defaultFlushInterval = std::chrono::seconds(5);
inline constexpr const char* defaultSpoolDirectory = "/var/lib/check_mk_agent/spool";

// The monitoring client: every metric of the process, written on a timer into the two
// Checkmk spool files. Components reach the process-wide one through Get.
class Morvane : public std::enable_shared_from_this<Morvane> {
 public:
  // A standalone client, not the process-wide one (tests make their own). The clock stamps
  // samples and drives the aggregation windows.
  explicit Morvane(std::shared_ptr<util::Clock> clock = util::SystemClock());
  Morvane(const Morvane&) = delete;
  Morvane& operator=(const Morvane&) = delete;

  // Applies the settings once: a call on a configured client changes nothing. An invalid
  // service name leaves the client unconfigured, so a later call may configure it.
  Morvane& WithConfig(MorvaneConfig cfg);
  bool IsConfigured() const;

  // Starts one flush task that joins wg, flushes once per flush interval (the first one
  // period from now, none at the end) and ends when ctx does.
  util::Error Start(const util::ContextPtr& ctx, util::WaitGroup* wg);
  // Lets go of the process-wide instance when it is this client; the next Get makes a new one.
  // Flush tasks already running keep flushing this client.
  void Destroy();

  // Find-or-register by identity. Nothing when the title is empty or breaks the name rule,
  // or when an entry of another kind holds the identity; callers test the result.
  std::shared_ptr<SimpleMetric<double>> Gauge(const std::string& title, const std::string& subtitle);
  std::shared_ptr<morvane::Rate> Rate(const std::string& title, const std::string& subtitle);
  std::shared_ptr<SimpleMetric<std::string>> String(const std::string& title, const std::string& subtitle);
  std::shared_ptr<SimpleMetric<StateValue>> State(const std::string& title, const std::string& subtitle);
  std::shared_ptr<SimpleMetric<util::Time>> Timestamp(const std::string& title, const std::string& subtitle);
  std::shared_ptr<morvane::Histogram> Histogram(const std::string& title);
  // Any title and subtitle; never nothing.
  std::shared_ptr<BinaryCounter> Stats(const std::string& title, const std::string& subtitle);

  // Copies of the lists, in list order (ascending titles).
  std::vector<std::shared_ptr<Identifiable>> GetGenericMetrics() const;
  std::vector<std::shared_ptr<Identifiable>> GetStats() const;

  std::string GetMetricsSpoolFilePath() const;
  std::string GetStatsSpoolFilePath() const;

  // Writes both spool files; the statistics file only after the metrics file succeeded.
  // On any failure the temporary file is removed and the old spool file stays.
  util::Error flush();
  util::Error flushMetrics();
  util::Error flushStats();

  std::string getSpoolDirectory() const;
  std::string getSpoolFileName() const;
  std::chrono::nanoseconds getFlushInterval() const;
  std::chrono::nanoseconds getAggregationInterval() const;
  std::string getMetricsSpoolFileName() const;
  std::string getStatsSpoolFileName() const;

  // Tests: replace the system calls of the spool writing.
  void SetFileOpsForTest(FileOps ops);

 private:
  template <typename M>
  std::shared_ptr<M> findOrRegister(const char* kind, const std::string& title, const std::string& subtitle,
                                    MetricType type,
                                    std::pair<std::shared_ptr<M>, util::Error> (*make)(const std::string&,
                                                                                       const std::string&,
                                                                                       const std::string&));
  std::shared_ptr<Identifiable> findMetric(const std::vector<std::string>& titles) const;
  std::shared_ptr<Identifiable> findStats(const std::vector<std::string>& items) const;
  void addVariable(std::shared_ptr<Identifiable> entry);
  void addStats(std::shared_ptr<Identifiable> entry);
  std::string serviceName() const;
  FileOps fileOps() const;
  struct SpoolFile;
  util::Error flushSpool(const SpoolFile& f);
  void flushLoop(util::ContextPtr ctx, util::WaitGroup* wg, std::chrono::nanoseconds period);

  const std::shared_ptr<util::Clock> clock_;

  // Written by WithConfig; the lock only keeps concurrent readers well defined.
  mutable std::mutex configMu_;
  std::string serviceName_;
  std::string spoolDirectory_;
  std::string spoolFileName_;
  std::chrono::nanoseconds flushInterval_{0};
  std::chrono::nanoseconds aggregationInterval_{0};
  bool isConfigured_ = false;
  FileOps ops_ = FileOps::Default();

  // Each list in its kept order, and the same entries by identity: every request and every
  // send looks its entries up, and a scan would build every entry's identity each time.
  mutable std::mutex metricsMu_;
  std::vector<std::shared_ptr<Identifiable>> metrics_;
  std::unordered_map<std::string, std::shared_ptr<Identifiable>> metricsByKey_;
  mutable std::mutex statsMu_;
  std::vector<std::shared_ptr<Identifiable>> stats_;
  std::unordered_map<std::string, std::shared_ptr<Identifiable>> statsByKey_;
};

// The process-wide client, made on first use.
std::shared_ptr<Morvane> Get();
// The clock of the process-wide clients that Get makes from now on; null for the system clock.
void SetClock(std::shared_ptr<util::Clock> clock);

// Whether a path exists: only "no such file or directory" counts as missing.
bool pathExists(const std::string& path);

}  // namespace morvane
