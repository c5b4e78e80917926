/*
 * Keeps a process's monitoring entries in two registries, one for metrics and one for stats, and
 * writes them out as two spool files. WithConfig fixes the settings; request calls such as Rate or
 * Stats look an entry up by service name plus titles and register it on a miss; Start runs a
 * detached task that calls flush once per period. A flush builds a temporary file and then moves
 * it to the spool path. Each registry has its own mutex, taken before configMu_ when both are
 * needed, so code that holds configMu_ must not ask for a registry lock.
 */
#include "modules/morvane/morvane.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/util/text.h"

namespace morvane {

const util::Error ErrInvalidServiceName =
    util::Error::New("invalid service name, is empty, contains spaces or special characters");
// Appears just in WithConfig's log line, where an absent directory means falling back to the
// default. The similar ErrSpoolDirectoryDoesNotExist is what Start returns when the directory
// finally in use is absent.
const util::Error ErrSpoolDirNotFound = util::Error::New("spool directory doesn't exist");
const util::Error ErrInvalidSpoolFileName =
    util::Error::New("invalid spool file name, contains spaces or special characters");
const util::Error ErrEmptyTitle = util::Error::New("invalid title, must not be empty");
const util::Error ErrConfigurationNotSet = util::Error::New("configuration not set");
const util::Error ErrWaitGroupNotProvided = util::Error::New("waitgroup not provided");
const util::Error ErrSpoolDirectoryDoesNotExist = util::Error::New("spool directory does not exist");
// The four create and move errors replace the underlying cause: flushSpool returns the fixed
// value, which callers can compare against.
const util::Error ErrCreateMetricsSpoolFile = util::Error::New("failed to create temporary generic metrics spool file");
const util::Error ErrCreateStatsSpoolFile = util::Error::New("failed to create temporary stats spool file");
const util::Error ErrMoveMetricsSpoolFile =
    util::Error::New("failed to move or copy temporary generic metrics spool file to spool directory");
const util::Error ErrMoveStatsSpoolFile =
    util::Error::New("failed to move or copy temporary stats spool file to spool directory");

namespace {

std::mutex instanceMu;
std::shared_ptr<Morvane> instance;
std::shared_ptr<util::Clock> instanceClock;

// Comparing pointers under the lock keeps an old client, whose task ends late or whose Destroy
// runs twice, from dropping the newer instance that Get has made since.
void clearInstance(const Morvane* self) {
  std::lock_guard<std::mutex> g(instanceMu);
  if (instance.get() == self) instance.reset();
}

// Equal titles keep their order of registration. Sorting at each insert means a flush can write
// the list as it stands.
void sortByTitle(std::vector<std::shared_ptr<Identifiable>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->GetTitle() < b->GetTitle(); });
}

// Normalising works on the text alone: "/a//b/" with "x.txt" gives "/a/b/x.txt".
std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Closes and removes a temporary file that was not moved into place.
void discard(int fd, const std::string& path) {
  // A negative fd means the caller has already closed the file and just the removal is left.
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  // An empty path fails with ENOENT and so counts as absent, which is how an empty SpoolDirectory
  // ends up at the default.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::shared_ptr<Morvane> Get() {
  std::lock_guard<std::mutex> g(instanceMu);
  // Creating under the lock gives concurrent first callers the same client. The clock is chosen at
  // this moment, so an existing instance keeps the one it was made with.
  if (!instance) instance = std::make_shared<Morvane>(instanceClock ? instanceClock : util::SystemClock());
  return instance;
}

void SetClock(std::shared_ptr<util::Clock> clock) {
  std::lock_guard<std::mutex> g(instanceMu);
  instanceClock = std::move(clock);
}

Morvane::Morvane(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

Morvane& Morvane::WithConfig(MorvaneConfig cfg) {
  std::lock_guard<std::mutex> g(configMu_);
  // The check and the writes below share one hold of the lock, so two concurrent calls can't mix
  // their settings.
  if (isConfigured_) return *this;
  auto log = GetLogger();

  // Emptiness needs its own test because IsValidName accepts an empty string; an empty
  // SpoolFileName passes below for the same reason and is later derived from the service name.
  // Returning here comes before the first write to a setting.
  if (cfg.Service.empty() || !IsValidName(cfg.Service)) {
    log.WithError(ErrInvalidServiceName).Error("Cannot set Morvane service name");
    return *this;
  }
  serviceName_ = cfg.Service;

  if (!pathExists(cfg.SpoolDirectory)) {
    // A rejected setting keeps its empty or zero initial value, and the getters turn that into the
    // default.
    log.WithError(ErrSpoolDirNotFound).Debug("Cannot set Morvane spool directory, using defaults");
  } else {
    spoolDirectory_ = cfg.SpoolDirectory;
  }

  if (!IsValidName(cfg.SpoolFileName)) {
    log.WithError(ErrInvalidSpoolFileName).Debug("Cannot set Morvane spool file name, using defaults");
  } else {
    spoolFileName_ = cfg.SpoolFileName;
  }

  // Storing positive intervals only leaves zero free to mean "not set". With -5s the field stays
  // zero and getFlushInterval answers five seconds.
  if (cfg.FlushInterval > std::chrono::nanoseconds::zero()) {
    flushInterval_ = cfg.FlushInterval;
  } else {
    log.Debug("Using default value for Morvane flush interval");
  }
  if (cfg.AggregationInterval > std::chrono::nanoseconds::zero()) {
    aggregationInterval_ = cfg.AggregationInterval;
  } else {
    log.Debug("Using default value for Morvane aggregation interval");
  }

  isConfigured_ = true;
  return *this;
}

bool Morvane::IsConfigured() const {
  std::lock_guard<std::mutex> g(configMu_);
  return isConfigured_;
}

std::string Morvane::serviceName() const {
  std::lock_guard<std::mutex> g(configMu_);
  return serviceName_;
}

std::string Morvane::getSpoolDirectory() const {
  std::lock_guard<std::mutex> g(configMu_);
  return spoolDirectory_.empty() ? defaultSpoolDirectory : spoolDirectory_;
}

std::string Morvane::getSpoolFileName() const {
  std::lock_guard<std::mutex> g(configMu_);
  // Service "Vantrel" without a file name yields "vantrel", hence "vantrel.txt" and
  // "vantrel_stats.txt".
  return spoolFileName_.empty() ? util::ToLowerASCII(serviceName_) : spoolFileName_;
}

std::chrono::nanoseconds Morvane::getFlushInterval() const {
  std::lock_guard<std::mutex> g(configMu_);
  return flushInterval_ == std::chrono::nanoseconds::zero() ? defaultFlushInterval : flushInterval_;
}

std::chrono::nanoseconds Morvane::getAggregationInterval() const {
  std::lock_guard<std::mutex> g(configMu_);
  return aggregationInterval_ == std::chrono::nanoseconds::zero() ? Duration(defaultRate) : aggregationInterval_;
}

std::string Morvane::getMetricsSpoolFileName() const { return fmt::format("{}.txt", getSpoolFileName()); }
std::string Morvane::getStatsSpoolFileName() const { return fmt::format("{}_stats.txt", getSpoolFileName()); }
std::string Morvane::GetMetricsSpoolFilePath() const {
  return joinPath(getSpoolDirectory(), getMetricsSpoolFileName());
}
std::string Morvane::GetStatsSpoolFilePath() const { return joinPath(getSpoolDirectory(), getStatsSpoolFileName()); }

void Morvane::SetFileOpsForTest(FileOps ops) {
  std::lock_guard<std::mutex> g(configMu_);
  ops_ = std::move(ops);
}

FileOps Morvane::fileOps() const {
  std::lock_guard<std::mutex> g(configMu_);
  return ops_;
}

// ---- registry ----

namespace {

// One text per identity; the lengths keep ("a", "bc") apart from ("ab", "c").
std::string identityKey(const std::vector<std::string>& parts) {
  // ("a", "bc") becomes "1:a2:bc" and ("ab", "c") becomes "2:ab1:c", where plain joining would
  // give "abc" for both.
  std::string key;
  for (const auto& p : parts) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

std::shared_ptr<Identifiable> findByKey(const std::unordered_map<std::string, std::shared_ptr<Identifiable>>& index,
                                        const std::vector<std::string>& identity) {
  auto it = index.find(identityKey(identity));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<Identifiable> Morvane::findMetric(const std::vector<std::string>& titles) const {
  // The caller holds metricsMu_. This key must equal the one addVariable builds from
  // GetIdentifier, or a request would miss its own entry. Empty parts are skipped, so Rate("H",
  // "") and Histogram("H") compete for one key.
  std::vector<std::string> key{serviceName()};
  for (const auto& t : titles) {
    if (!t.empty()) key.push_back(t);
  }
  return findByKey(metricsByKey_, key);
}

std::shared_ptr<Identifiable> Morvane::findStats(const std::vector<std::string>& items) const {
  // The caller holds statsMu_. Unlike in findMetric, empty items stay in the key, so it has a part
  // for an empty subtitle too.
  std::vector<std::string> key{serviceName()};
  key.insert(key.end(), items.begin(), items.end());
  return findByKey(statsByKey_, key);
}

void Morvane::addVariable(std::shared_ptr<Identifiable> entry) {
  // The index takes its copy first because the next line moves the pointer away. emplace leaves an
  // existing key untouched, so callers look the identity up before they add.
  metricsByKey_.emplace(identityKey(entry->GetIdentifier()), entry);
  metrics_.push_back(std::move(entry));
  sortByTitle(metrics_);
}

void Morvane::addStats(std::shared_ptr<Identifiable> entry) {
  statsByKey_.emplace(identityKey(entry->GetIdentifier()), entry);
  stats_.push_back(std::move(entry));
  sortByTitle(stats_);
}

template <typename M>
std::shared_ptr<M> Morvane::findOrRegister(const char* kind, const std::string& title, const std::string& subtitle,
                                           MetricType type,
                                           std::pair<std::shared_ptr<M>, util::Error> (*make)(const std::string&,
                                                                                              const std::string&,
                                                                                              const std::string&)) {
  // Lookup, creation and insertion happen under one lock; otherwise two threads asking for the
  // same new identity could each register an entry and split the counts.
  std::lock_guard<std::mutex> g(metricsMu_);
  // An empty title is left out of the lookup key, so such an entry could never be found
  // again and every request would register another.
  if (title.empty()) {
    GetLogger().WithError(ErrEmptyTitle).Errorf("Cannot add Morvane {} metric", kind);
    return nullptr;
  }
  if (auto found = findMetric({title, subtitle})) {
    auto m = std::dynamic_pointer_cast<M>(found);
    // A different C++ type fails the cast and a different kind fails the comparison. Both end in a
    // null result without a log line.
    if (!m || m->GetMetricType() != type) return nullptr;
    return m;
  }
  auto [m, err] = make(serviceName(), title, subtitle);
  if (err) {
    GetLogger().WithError(err).Errorf("Cannot add Morvane {} metric", kind);
    return nullptr;
  }
  addVariable(m);
  GetLogger().Debugf("Added Morvane {} metric {} for check {}", kind, m->GetTitle(), m->GetCheck());
  return m;
}

std::shared_ptr<SimpleMetric<double>> Morvane::Gauge(const std::string& title, const std::string& subtitle) {
  return findOrRegister<SimpleMetric<double>>("gauge", title, subtitle, MetricGauge, &newGauge);
}

std::shared_ptr<morvane::Rate> Morvane::Rate(const std::string& title, const std::string& subtitle) {
  return findOrRegister<morvane::Rate>("rate", title, subtitle, MetricRate, &newRate);
}

std::shared_ptr<SimpleMetric<std::string>> Morvane::String(const std::string& title, const std::string& subtitle) {
  return findOrRegister<SimpleMetric<std::string>>("string", title, subtitle, MetricString, &newString);
}

std::shared_ptr<SimpleMetric<StateValue>> Morvane::State(const std::string& title, const std::string& subtitle) {
  return findOrRegister<SimpleMetric<StateValue>>("state", title, subtitle, MetricState, &newState);
}

std::shared_ptr<SimpleMetric<util::Time>> Morvane::Timestamp(const std::string& title, const std::string& subtitle) {
  return findOrRegister<SimpleMetric<util::Time>>("timestamp", title, subtitle, MetricTimestamp, &newTimestamp);
}

std::shared_ptr<morvane::Histogram> Morvane::Histogram(const std::string& title) {
  std::lock_guard<std::mutex> g(metricsMu_);
  if (title.empty()) {
    GetLogger().WithError(ErrEmptyTitle).Error("Cannot add Morvane histogram metric");
    return nullptr;
  }
  // The cast doubles as the kind check: it gives null when something other than a histogram holds
  // the identity.
  if (auto found = findMetric({title})) return std::dynamic_pointer_cast<morvane::Histogram>(found);
  // The interval is read once, at creation, so a histogram requested before WithConfig is built
  // with the default interval.
  auto [h, err] = newHistogram(serviceName(), title, getAggregationInterval(), clock_);
  if (err) {
    GetLogger().WithError(err).Error("Cannot add Morvane histogram metric");
    return nullptr;
  }
  addVariable(h);
  GetLogger().Debugf("Added Morvane histogram metric {} for check {}", h->GetTitle(), h->GetCheck());
  return h;
}

std::shared_ptr<BinaryCounter> Morvane::Stats(const std::string& title, const std::string& subtitle) {
  std::lock_guard<std::mutex> g(statsMu_);
  // No check for an empty title is needed here, since findStats keeps empty parts in the key and
  // finds such an entry again.
  if (auto found = findStats({title, subtitle})) return std::dynamic_pointer_cast<morvane::Stats>(found);
  auto s = newStats(serviceName(), title, subtitle, getAggregationInterval(), clock_);
  addStats(s);
  GetLogger().Debugf("Added Morvane stats {}", s->GetTitle());
  return s;
}

std::vector<std::shared_ptr<Identifiable>> Morvane::GetGenericMetrics() const {
  std::lock_guard<std::mutex> g(metricsMu_);
  // The copied pointers share the entries: later updates show through them, later registrations
  // don't.
  return metrics_;
}

std::vector<std::shared_ptr<Identifiable>> Morvane::GetStats() const {
  std::lock_guard<std::mutex> g(statsMu_);
  return stats_;
}

// ---- flushing ----

util::Error Morvane::flush() {
  if (auto err = flushMetrics()) return err;
  return flushStats();
}

// What sets one spool file apart from the other.
struct Morvane::SpoolFile {
  const char* kind;  // the entries as the log lines name them
  std::string (Morvane::*name)() const;
  std::string (Morvane::*path)() const;
  std::vector<const char*> headers;
  std::mutex& mu;
  const std::vector<std::shared_ptr<Identifiable>>& entries;
  std::function<util::Error(int fd, Lineable& entry, const FileOps& ops)> write;
  const util::Error& createFailed;
  const util::Error& moveFailed;
};

util::Error Morvane::flushMetrics() {
  return flushSpool({.kind = "generic metrics",
                     .name = &Morvane::getMetricsSpoolFileName,
                     .path = &Morvane::GetMetricsSpoolFilePath,
                     .headers = {"<<<qo_generic_metrics>>>"},
                     .mu = metricsMu_,
                     .entries = metrics_,
                     .write = [](int fd, Lineable& e, const FileOps& ops) { return writeLines(fd, e, ops); },
                     .createFailed = ErrCreateMetricsSpoolFile,
                     .moveFailed = ErrMoveMetricsSpoolFile});
}

// The lambda reads clock_ once per entry, so lines of one file may carry different times.
util::Error Morvane::flushStats() {
  return flushSpool({.kind = "stats",
                     .name = &Morvane::getStatsSpoolFileName,
                     .path = &Morvane::GetStatsSpoolFilePath,
                     .headers = {"<<<stats>>>", "FORMAT=MLF1"},
                     .mu = statsMu_,
                     .entries = stats_,
                     .write = [this](int fd, Lineable& e,
                                     const FileOps& ops) { return writeLinesWithTime(fd, e, clock_->Now(), ops); },
                     .createFailed = ErrCreateStatsSpoolFile,
                     .moveFailed = ErrMoveStatsSpoolFile});
}

util::Error Morvane::flushSpool(const SpoolFile& f) {
  // One copy serves the whole flush, even if SetFileOpsForTest replaces the calls meanwhile.
  const FileOps ops = fileOps();
  util::Error createErr;
  auto [fd, tmp] = createTempFile((this->*f.name)(), createErr);
  if (fd < 0) return f.createFailed;
  for (const char* header : f.headers) {
    if (auto err = writeLine(fd, header, ops)) {
      discard(fd, tmp);
      return err;
    }
  }

  // Held until the function returns, so the move is covered too: of two concurrent flushes, the
  // one that read the entries later also puts its file in place later. Registrations in this list
  // wait for that long.
  std::lock_guard<std::mutex> g(f.mu);
  auto log = GetLogger();
  log.Tracef("Flushing {} Morvane {} to {}", f.entries.size(), f.kind, tmp);
  for (const auto& e : f.entries) {
    auto* l = dynamic_cast<Lineable*>(e.get());
    // An entry that can't be written as lines is passed over and doesn't fail the flush.
    if (l == nullptr) continue;
    if (auto err = f.write(fd, *l, ops)) {
      discard(fd, tmp);
      return err;
    }
  }
  // close can report a write error that the writes themselves did not, so a failure here must stop
  // the move. The descriptor isn't closed a second time, hence the -1.
  if (::close(fd) != 0) {
    discard(-1, tmp);
    return ErrWriteLine;
  }
  const std::string dst = (this->*f.path)();
  log.Tracef("Moving temporary {} spool file from {} to {}", f.kind, tmp, dst);
  if (moveOrCopyFile(tmp, dst, ops)) {
    discard(-1, tmp);
    return f.moveFailed;
  }
  return {};
}

// ---- lifecycle ----

util::Error Morvane::Start(const util::ContextPtr& ctx, util::WaitGroup* wg) {
  // The refusals come before wg->Add, so a failed Start leaves the wait group's count unchanged.
  if (!IsConfigured()) return ErrConfigurationNotSet;
  if (wg == nullptr) return ErrWaitGroupNotProvided;
  if (!pathExists(getSpoolDirectory())) return ErrSpoolDirectoryDoesNotExist;
  GetLogger().Debug("Starting Morvane client");
  const auto period = getFlushInterval();
  // Counted before the thread exists; if the thread did it, a Wait right after Start could return
  // too early.
  wg->Add(1);
  util::ContextPtr taskCtx = ctx ? ctx : util::Background();
  // The captured pointer keeps the client alive while the task runs, and shared_from_this requires
  // that a shared_ptr owns it. wg is a plain pointer, so the wait group must outlive the task.
  std::thread([self = shared_from_this(), taskCtx, wg, period] { self->flushLoop(taskCtx, wg, period); }).detach();
  return {};
}

void Morvane::flushLoop(util::ContextPtr ctx, util::WaitGroup* wg, std::chrono::nanoseconds period) {
  // Declared first and so destroyed last, after clearInstance: whoever returns from Wait finds the
  // process-wide instance already released.
  util::WaitGroup::Guard done(*wg);
  const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  auto next = clock_->SteadyNow() + tick;
  while (!clock_->WaitUntil(ctx, next)) {
    // A failed flush is logged and the loop goes on, so the next period tries again.
    if (auto err = flush()) GetLogger().WithError(err).Error("Failed to flush Morvane data");
    // Like a ticker with room for one tick: a slow flush gets one immediate follow-up at
    // most, never a pile of them.
    const auto now = clock_->SteadyNow();
    next += tick;
    // Jumps to the latest tick already due. With a period of 5 s and a flush due at 5 that ends at
    // 18, next becomes 10, then 10 + (8 / 5) * 5 = 15; that one runs at once and the following is
    // due at 20.
    if (next <= now) next += ((now - next) / tick) * tick;
  }
  GetLogger().Debug("Stopping Morvane client");
  clearInstance(this);
}

void Morvane::Destroy() { clearInstance(this); }

}  // namespace morvane
