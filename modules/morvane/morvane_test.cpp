/*
 * Exercises the client against real files in a throwaway directory, with a fake clock and captured
 * log lines. Failures are produced either on disk, by removing directories, or by swapping single
 * system calls through FileOps. Tests of the periodic task work in step with it: they wait until
 * the task is blocked on the clock, advance the clock by a period, and wait again before looking
 * at files or logs. The last test leaves the fixture aside and lets many threads request the same
 * entries.
 */
#include "modules/morvane/morvane.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/logging.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listDir(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make exact comparisons
  // possible.
  std::sort(out.begin(), out.end());
  return out;
}

// A spool and a temporary directory of its own, captured log lines and a fresh client.
class ClientTest : public ::testing::Test {
 protected:
  fs::path root;
  fs::path spool;
  fs::path tmp;
  // Must stay declared before wq, whose initializer uses it; members are initialized in order of
  // declaration.
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  std::shared_ptr<Morvane> wq = std::make_shared<Morvane>(clock);
  // Flush tasks log from their own threads while the test body reads, so both sides take this
  // lock.
  std::mutex linesMu;
  std::vector<std::string> lines;

  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, which is why it is an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvane-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    spool = root / "spool";
    tmp = root / "tmp";
    fs::create_directories(spool);
    fs::create_directories(tmp);
    // Sends the client's temporary files to a directory of the test's own, where leftovers can be
    // counted.
    setenv("TMPDIR", tmp.c_str(), 1);
    logging::SetLevel(logging::Level::Debug);
    // The callback holds a pointer to this fixture, so TearDown has to reset the output before the
    // object goes away.
    logging::SetOutputForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> g(linesMu);
      lines.emplace_back(l);
    });
  }

  void TearDown() override {
    logging::ResetForTest();
    unsetenv("TMPDIR");
    fs::remove_all(root);
  }

  // Zero intervals and an empty file name select the defaults: a flush every five seconds into
  // "vantrel.txt" and "vantrel_stats.txt".
  MorvaneConfig config(std::chrono::nanoseconds flush = 0s) {
    return MorvaneConfig{"vantrel", spool.string(), "", flush, 0s};
  }

  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> g(linesMu);
    return lines;
  }
  size_t countLogged(const std::string& text) {
    size_t n = 0;
    // Adds one per line that contains the text, however often it occurs in that line.
    for (const auto& l : logged()) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(ClientTest, ConfigurationTakesEffectOnce) {
  wq->WithConfig({"vantrel", spool.string(), "custom", 2s, 3s});
  // Every value differs from the first call, so any setting that slipped through would show below.
  wq->WithConfig({"other", "", "x", 9s, 9s});
  EXPECT_TRUE(wq->IsConfigured());
  EXPECT_EQ(wq->getSpoolDirectory(), spool.string());
  EXPECT_EQ(wq->getFlushInterval(), 2s);
  EXPECT_EQ(wq->getAggregationInterval(), 3s);
  EXPECT_EQ(wq->GetMetricsSpoolFilePath(), (spool / "custom.txt").string());
  EXPECT_EQ(wq->GetStatsSpoolFilePath(), (spool / "custom_stats.txt").string());
}

TEST_F(ClientTest, InvalidServiceNameLeavesClientOpen) {
  for (const char* name : {"", "van trel"}) {
    wq->WithConfig({name, spool.string(), "", 2s, 0s});
    EXPECT_FALSE(wq->IsConfigured()) << name;
  }
  // One line per rejected name: the early return skips the checks of the other settings. The 2s
  // interval is dropped as well, which the default read back below confirms.
  auto got = logged();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], HasSubstr("Cannot set Morvane service name"));
  EXPECT_THAT(got[0], HasSubstr("invalid service name, is empty, contains spaces or special characters"));
  EXPECT_EQ(wq->getFlushInterval(), defaultFlushInterval);
  EXPECT_EQ(wq->getSpoolDirectory(), "/var/lib/check_mk_agent/spool");

  // The capital letter shows that the derived file names are lowercased.
  wq->WithConfig({"Vantrel", spool.string(), "", 2s, 0s});
  EXPECT_TRUE(wq->IsConfigured());
  EXPECT_EQ(wq->getMetricsSpoolFileName(), "vantrel.txt");
  EXPECT_EQ(wq->getStatsSpoolFileName(), "vantrel_stats.txt");
}

TEST_F(ClientTest, DefaultsForUnusableSettings) {
  struct Case {
    MorvaneConfig cfg;
    std::vector<std::string> messages;
  };
  // Messages are listed in the order in which WithConfig checks the settings. The first case
  // expects three and none about the file name, because an empty one is valid and just means
  // "derive it".
  const Case cases[] = {
      {{"vantrel", "", "", 0s, -1s},
       {"Cannot set Morvane spool directory, using defaults", "Using default value for Morvane flush interval",
        "Using default value for Morvane aggregation interval"}},
      {{"vantrel", (spool / "missing").string(), "bad name", 1s, 1s},
       {"Cannot set Morvane spool directory, using defaults", "Cannot set Morvane spool file name, using defaults"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    Morvane m(clock);
    m.WithConfig(c.cfg);
    EXPECT_TRUE(m.IsConfigured());
    EXPECT_EQ(m.getSpoolDirectory(), "/var/lib/check_mk_agent/spool");
    EXPECT_EQ(m.getMetricsSpoolFileName(), "vantrel.txt");
    auto got = logged();
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], HasSubstr(c.messages[i]));
  }
  Morvane m(clock);
  m.WithConfig({"vantrel", "", "", -5s, 0s});
  EXPECT_EQ(m.getFlushInterval(), 5s);
  EXPECT_EQ(m.getAggregationInterval(), 1min);
}

TEST_F(ClientTest, SpoolDirectoryThatIsAFileIsKept) {
  // Only a missing path falls back; anything else is taken as given.
  std::ofstream(root / "file") << "x";
  wq->WithConfig({"vantrel", (root / "file").string(), "", 0s, 0s});
  EXPECT_EQ(wq->getSpoolDirectory(), (root / "file").string());
}

TEST_F(ClientTest, ProcessWideInstance) {
  auto a = Get();
  EXPECT_EQ(a, Get());
  a->WithConfig(config());
  a->Rate("T", "");
  a->Destroy();
  // a still holds the old client, so its address can't be reused and the inequality below is
  // meaningful.
  auto b = Get();
  EXPECT_NE(a, b);
  EXPECT_FALSE(b->IsConfigured());
  EXPECT_TRUE(b->GetGenericMetrics().empty());
  // An old client's Destroy does not take the new one away.
  a->Destroy();
  EXPECT_EQ(Get(), b);
  // Leaves no process-wide client behind for the tests that follow.
  b->Destroy();
}

TEST_F(ClientTest, LoggerIsReplaceable) {
  SetLogger(logging::ProcessLogger().WithField("package", "morvane"));
  // An empty service name logs exactly one line. Its message and error text spell the name with a
  // capital, so the lowercase match points to the added field.
  wq->WithConfig({"", "", "", 0s, 0s});
  SetLogger(logging::ProcessLogger());
  auto got = logged();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("morvane"));
}

TEST_F(ClientTest, RegistryFindsByIdentity) {
  wq->WithConfig(config());
  auto r1 = wq->Rate("T", "x");
  auto r2 = wq->Rate("T", "x");
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(countLogged("Added Morvane rate metric T,x for check vantrel"), 1u);

  ASSERT_NE(wq->Histogram("H"), nullptr);
  // Starts from an empty log to show that a conflict of kinds is refused without a message, unlike
  // a bad title.
  lines.clear();
  EXPECT_EQ(wq->Rate("H", ""), nullptr);    // the histogram holds that identity
  EXPECT_EQ(wq->Gauge("T", "x"), nullptr);  // the rate holds that identity
  EXPECT_TRUE(logged().empty());
  EXPECT_NE(wq->Rate("H", "y"), nullptr);   // a subtitle makes another identity
  // The lookup keys differ: "7:vantrel1:T" here against "7:vantrel1:T1:x" for the rate, so both
  // can exist.
  EXPECT_NE(wq->Histogram("T"), nullptr);
  auto s1 = wq->String("S", "");
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(wq->State("S", ""), nullptr);
  EXPECT_EQ(wq->Timestamp("S", ""), nullptr);
  EXPECT_EQ(wq->Gauge("S", ""), nullptr);
  EXPECT_EQ(wq->String("S", ""), s1);
}

TEST_F(ClientTest, RegistryRefusesBadTitles) {
  wq->WithConfig(config());
  lines.clear();
  EXPECT_EQ(wq->Gauge("a b", ""), nullptr);
  EXPECT_EQ(wq->Gauge("ok", "a b"), nullptr);
  EXPECT_EQ(wq->Histogram("a/b"), nullptr);
  // The subtitle doesn't help: an empty title is refused before the metric is built, with its own
  // error text.
  EXPECT_EQ(wq->Rate("", "x"), nullptr);
  EXPECT_EQ(wq->Histogram(""), nullptr);
  EXPECT_TRUE(wq->GetGenericMetrics().empty());
  auto got = logged();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(got[0], HasSubstr("Cannot add Morvane gauge metric"));
  EXPECT_THAT(got[0], HasSubstr("invalid title, contains spaces or special characters"));
  EXPECT_THAT(got[2], HasSubstr("Cannot add Morvane histogram metric"));
  EXPECT_THAT(got[3], HasSubstr("Cannot add Morvane rate metric"));
  EXPECT_THAT(got[3], HasSubstr("invalid title, must not be empty"));
}

TEST_F(ClientTest, ListsSortedByTitleStably) {
  wq->WithConfig(config());
  wq->Rate("b", "");
  wq->Rate("a", "x");
  wq->Gauge("a", "");
  wq->Histogram("a-1");
  wq->Rate("a_", "");
  std::vector<std::string> titles;
  for (const auto& e : wq->GetGenericMetrics()) titles.push_back(e->GetTitle());
  // Plain byte order: "a" comes first as a prefix of the others, then ',' sorts before '-', and
  // '-' before '_'.
  EXPECT_THAT(titles, ElementsAre("a", "a,x", "a-1", "a_", "b"));

  auto s1 = wq->Stats("t t", "");
  auto s2 = wq->Stats("t t", "");
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, nullptr);
  wq->Stats("a", "z");
  std::vector<std::string> stats;
  for (const auto& e : wq->GetStats()) stats.push_back(e->GetTitle());
  // Stats titles may contain spaces, and the empty subtitle still leaves its separator, hence the
  // trailing space.
  EXPECT_THAT(stats, ElementsAre("vantrel a z", "vantrel t t "));
  EXPECT_EQ(countLogged("Added Morvane stats vantrel t t "), 1u);
}

TEST_F(ClientTest, EntriesMadeBeforeTheServiceNameAreNotFoundAfter) {
  auto early = wq->Rate("T", "");
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->GetCheck(), "");
  wq->WithConfig(config());
  // The service name is part of the identity: the first request looked up "0:1:T", this one
  // "7:vantrel1:T". The early entry stays registered next to the new one.
  auto late = wq->Rate("T", "");
  EXPECT_NE(early, late);
  EXPECT_EQ(late->GetCheck(), "vantrel");
}

TEST_F(ClientTest, FlushWritesBothFiles) {
  wq->WithConfig(config());
  // An empty error converts to false, so EXPECT_FALSE means success. Without entries the files
  // still appear, with their headers alone.
  EXPECT_FALSE(wq->flush());
  EXPECT_EQ(readFile(spool / "vantrel.txt"), "<<<qo_generic_metrics>>>\n");
  EXPECT_EQ(readFile(spool / "vantrel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");

  wq->Rate("b", "")->Increment();
  // A rate that was not incremented is registered but yields no line in the expected text.
  wq->Rate("never", "");
  auto h = wq->Histogram("a");
  h->WithUnit(UnitMilliseconds);
  // With a single sample the average, median, percentile and maximum all equal 4.0 and the count
  // is 1.
  h->Append(4);
  wq->Stats("t", "s")->IncrementOK();
  EXPECT_FALSE(wq->flush());
  EXPECT_EQ(readFile(spool / "vantrel.txt"),
            "<<<qo_generic_metrics>>>\n"
            "vantrel multi,gauge:ms a,Avg 4.0\n"
            "vantrel multi,gauge:ms a,Median 4.0\n"
            "vantrel multi,gauge:ms a,P95 4.0\n"
            "vantrel multi,gauge:ms a,Max 4.0\n"
            "vantrel multi,rate:/m a,Count 1\n"
            "vantrel rate b 1\n");
  EXPECT_EQ(readFile(spool / "vantrel_stats.txt"),
            "<<<stats>>>\nFORMAT=MLF1\n" + getMorvaneTimestamp(clock->Now()) + " vantrel t s 1 1 0\n");
  struct stat st {};
  ASSERT_EQ(::stat((spool / "vantrel.txt").c_str(), &st), 0);
  // The temporary file itself was renamed into place and brings its owner-only mode along; the
  // copy fallback further down gives other modes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(ClientTest, MissingSpoolDirectoryFailsAndLeavesNoTemporaryFile) {
  wq->WithConfig(config());
  // Removed after WithConfig, which would otherwise have fallen back to the default directory.
  fs::remove_all(spool);
  EXPECT_EQ(wq->flush(), ErrMoveMetricsSpoolFile);
  EXPECT_EQ(ErrMoveMetricsSpoolFile.Text(),
            "failed to move or copy temporary generic metrics spool file to spool directory");
  EXPECT_TRUE(listDir(tmp).empty());
  EXPECT_FALSE(fs::exists(spool));
  fs::create_directories(spool);
  // The same client recovers once the directory is back; a failed flush leaves nothing that blocks
  // the next one.
  EXPECT_FALSE(wq->flush());
  EXPECT_THAT(listDir(spool), ElementsAre("vantrel.txt", "vantrel_stats.txt"));
}

TEST_F(ClientTest, TemporaryDirectoryUnusable) {
  wq->WithConfig(config());
  // Changed after configuration and still effective, since the directory is looked up when a flush
  // creates its file.
  setenv("TMPDIR", (root / "nowhere").c_str(), 1);
  EXPECT_EQ(wq->flush().Text(), "failed to create temporary generic metrics spool file");
  EXPECT_TRUE(listDir(spool).empty());
}

TEST_F(ClientTest, FailedWriteKeepsTheOldSpoolFile) {
  wq->WithConfig(config());
  wq->Rate("r", "")->Increment();
  ASSERT_FALSE(wq->flush());
  const std::string before = readFile(spool / "vantrel.txt");
  wq->Rate("r", "")->Increment();

  // The disk fills up after the header.
  int calls = 0;
  auto ops = FileOps::Default();
  auto realWrite = ops.write;
  ops.write = [&calls, realWrite](int fd, const void* b, size_t n) -> ssize_t {
    // The first call writes the metrics header and passes through; from the second on, the entry
    // lines fail.
    if (++calls > 1) {
      errno = ENOSPC;
      return -1;
    }
    return realWrite(fd, b, n);
  };
  wq->SetFileOpsForTest(ops);
  EXPECT_EQ(wq->flush(), ErrWriteLine);
  EXPECT_EQ(readFile(spool / "vantrel.txt"), before);
  EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(ClientTest, RenameFailureFallsBackToCopy) {
  wq->WithConfig(config());
  // Longer than the new content, so any old bytes left behind by the copy would break the
  // comparison.
  std::ofstream(spool / "vantrel.txt") << "old content that is longer than the new one\n";
  ASSERT_EQ(::chmod((spool / "vantrel.txt").c_str(), 0640), 0);
  auto ops = FileOps::Default();
  ops.rename = [](const char*, const char*) {
    // EXDEV is what rename reports across file systems, the usual reason for needing a copy.
    errno = EXDEV;
    return -1;
  };
  wq->SetFileOpsForTest(ops);
  wq->Rate("r", "")->Increment();
  ASSERT_FALSE(wq->flush());
  EXPECT_EQ(readFile(spool / "vantrel.txt"), "<<<qo_generic_metrics>>>\nvantrel rate r 1\n");
  struct stat st {};
  ASSERT_EQ(::stat((spool / "vantrel.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing spool file keeps its mode
  ASSERT_EQ(::stat((spool / "vantrel_stats.txt").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);  // a new one gets 0666 less the mask
  EXPECT_TRUE(listDir(tmp).empty());
  EXPECT_THAT(listDir(spool), ElementsAre("vantrel.txt", "vantrel_stats.txt"));  // no staging file left
}

TEST_F(ClientTest, FailedCopyKeepsDestinationAndLeavesNoStagingFile) {
  const fs::path src = tmp / "src";
  std::ofstream(src) << "new\n";
  std::ofstream(spool / "dst") << "old\n";
  auto ops = FileOps::Default();
  ops.write = [](int, const void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // Called directly here: on failure the source stays for the caller, while on success further
  // down copyFileInto removes it.
  EXPECT_TRUE(copyFileInto(src.string(), (spool / "dst").string(), ops));
  EXPECT_EQ(readFile(spool / "dst"), "old\n");
  EXPECT_THAT(listDir(spool), ElementsAre("dst"));
  EXPECT_TRUE(fs::exists(src));  // the caller removes it

  EXPECT_FALSE(copyFileInto(src.string(), (spool / "dst").string()));
  EXPECT_EQ(readFile(spool / "dst"), "new\n");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(copyFileInto((tmp / "absent").string(), (spool / "dst").string()));
}

TEST(SpoolTest, WriteLineReportsAFullDevice) {
  // Opening this device works, but writes to it fail as if the disk were full.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(writeLine(fd, "vantrel rate r 1"), ErrWriteLine);
  EXPECT_EQ(ErrWriteLine.Text(), "failed to write line to spool file");
  ::close(fd);
}

TEST(SpoolTest, TimestampInLocalTimeWithoutZone) {
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // In TZ strings a positive offset lies west of Greenwich. CET-1 is an hour ahead of UTC, so its
  // instant is 3600 s smaller; EST5 is five hours behind, so its instant is 18000 s larger. All
  // three show the same local time.
  for (auto [tz, sec] : {std::pair<const char*, int64_t>{"UTC0", 1709456707}, {"CET-1", 1709453107},
                         {"EST5", 1709474707}}) {
    setenv("TZ", tz, 1);
    tzset();
    // The 999 ms are cut off, not rounded up to the next second.
    EXPECT_EQ(getMorvaneTimestamp(util::Time{sec, 999000000, 0}), "2024-03-03 09:05:07") << tz;
    EXPECT_EQ(timestampLine("vantrel t s 1 1 0", util::Time{sec, 0, 0}), "2024-03-03 09:05:07 vantrel t s 1 1 0");
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ClientTest, StartRefusals) {
  util::WaitGroup wg;
  EXPECT_EQ(wq->Start(util::Background(), &wg).Text(), "configuration not set");
  wq->WithConfig(config());
  EXPECT_EQ(wq->Start(util::Background(), nullptr).Text(), "waitgroup not provided");
  // A client on the stack is enough because Start refuses before it reaches shared_from_this. That
  // holds just where the default directory is absent, hence the condition below.
  Morvane defaults(clock);
  defaults.WithConfig({"vantrel", "", "", 0s, 0s});
  if (!fs::exists("/var/lib/check_mk_agent/spool")) {
    EXPECT_EQ(defaults.Start(util::Background(), &wg).Text(), "spool directory does not exist");
  }
  // Nothing was counted in the wait group.
  auto waited = std::async(std::launch::async, [&] { wg.Wait(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

TEST_F(ClientTest, FlushTaskWritesPeriodicallyAndStopsOnCancel) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  // The process-wide client, on the clock set for it.
  Get()->Destroy();
  SetClock(clock);
  auto client = Get();
  // Affects clients made from here on; the one just obtained keeps the fake clock.
  SetClock(nullptr);
  client->WithConfig(config(20ms));
  client->Rate("r", "")->IncrementBy(3);
  ASSERT_FALSE(client->Start(ctx, &wg));
  // A second Start adds a second task on the same client, so two waiters are expected below and
  // the wait group counts two.
  ASSERT_FALSE(client->Start(ctx, &wg));
  client->Rate("r", "")->Increment();
  // Each task flushes once a period of the clock, and waits again once it is done.
  ASSERT_TRUE(clock->BlockUntilWaiting(2, 10s));
  EXPECT_TRUE(listDir(spool).empty());
  clock->Advance(20ms);
  ASSERT_TRUE(clock->BlockUntilWaiting(2, 10s));
  const auto file = spool / "vantrel.txt";
  // The total is 3 + 1 = 4: the increment made after Start still lands in the first flush.
  EXPECT_EQ(readFile(file), "<<<qo_generic_metrics>>>\nvantrel rate r 4\n");
  EXPECT_TRUE(fs::exists(spool / "vantrel_stats.txt"));
  cancel();
  auto waited = std::async(std::launch::async, [&] { wg.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(countLogged("Starting Morvane client"), 2u);
  EXPECT_EQ(countLogged("Stopping Morvane client"), 2u);
  // The ended task let go of the process-wide instance.
  EXPECT_NE(Get(), client);
  Get()->Destroy();
}

TEST_F(ClientTest, NoFlushBeforeOnePeriodNorAtTheEnd) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  // The clock is not advanced here, so cancelling is the one thing that can end the hour-long
  // wait.
  wq->WithConfig(config(1h));
  ASSERT_FALSE(wq->Start(ctx, &wg));
  cancel();
  auto waited = std::async(std::launch::async, [&] { wg.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(listDir(spool).empty());
}

TEST_F(ClientTest, FailedFlushIsLoggedAndRetried) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  wq->WithConfig(config(10ms));
  ASSERT_FALSE(wq->Start(ctx, &wg));
  // Must follow Start, which refuses to run when the spool directory is absent.
  fs::remove_all(spool);
  // One period of the client's clock, one flush; the task waits again once it is done.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock->BlockUntilWaiting(1, 10s));
    clock->Advance(10ms);
  }
  ASSERT_TRUE(clock->BlockUntilWaiting(1, 10s));
  EXPECT_EQ(countLogged("Failed to flush Morvane data"), 2u);
  EXPECT_GE(countLogged("failed to move or copy temporary generic metrics spool file to spool directory"), 2u);
  EXPECT_FALSE(fs::exists(spool));
  fs::create_directories(spool);
  clock->Advance(10ms);
  ASSERT_TRUE(clock->BlockUntilWaiting(1, 10s));
  // The stats file is written after the metrics file has succeeded, so its presence stands for
  // both.
  EXPECT_TRUE(fs::exists(spool / "vantrel_stats.txt"));
  EXPECT_EQ(countLogged("Failed to flush Morvane data"), 2u);
  cancel();
  wg.Wait();
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(RegistryConcurrencyTest, SameIdentityFromManyTasksIsOneEntry) {
  auto wq = std::make_shared<Morvane>();
  // Nothing is started or flushed in this test, so the default spool directory that the empty path
  // selects is not written to.
  wq->WithConfig({"vantrel", "", "", std::chrono::seconds(0), std::chrono::seconds(0)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Threads race for the first registration. If two entries came out of it, the increments
        // would be divided between them and the total below would fall short.
        wq->Rate("T", "x")->Increment();
        wq->Histogram("H")->Append(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wq->GetGenericMetrics().size(), 2u);
  // 8 threads times 500 rounds make 4000 for the rate and for the histogram's samples.
  EXPECT_EQ(wq->Rate("T", "x")->GetValue(), 4000u);
  EXPECT_EQ(wq->Histogram("H")->GetCount(), 4000u);
}

}  // namespace
}  // namespace morvane
