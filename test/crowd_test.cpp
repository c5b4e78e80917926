// The built service under crowds of large requests held at once, behind a full queue: what it
// holds for them stays bounded while they are held and goes once they leave, probes are
// answered meanwhile, and it serves as before afterwards.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/support/crowd.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"
#include "test/support/prober.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The release service's figures: under 16 MB idle, under 192 MB while such a crowd is held,
// under 64 MB 5 s after it left. The service under test is built with AddressSanitizer, which
// alone takes about 80 MB idle (half of it the instrumented code): the bounds are held as
// growth over the idle service.
constexpr double kIdleMB = 16;
constexpr double kHeldMB = 192;
constexpr double kAfterMB = 64;
// Growth that fails the bound twice over: the crowd stops there, so that a service without a
// bound does not take the machine's memory and the test's time.
constexpr double kGiveUpMB = 2 * (kHeldMB - kIdleMB);
// Freed memory goes back at once and to the system soon, so that resident memory tells what
// the service holds rather than what the sanitizer keeps.
const char* const kAsanOptions =
    "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100";

double MB(long kib) { return static_cast<double>(kib) * 1.024 / 1000; }

using Figures = testsupport::ProcessFigures;
using testsupport::FiguresOf;

std::string Describe(const Figures& f) {
  return fmt::format("{:.1f} MB resident, {} threads, {} descriptors", MB(f.rss_kib), f.threads, f.fds);
}

std::string Describe(const testsupport::Crowd& crowd) {
  std::string out;
  const auto tallies = crowd.Tallies();
  for (std::size_t k = 0; k < tallies.size(); ++k) {
    const auto& t = tallies[k];
    out += fmt::format("\n  {}: held {}, answered 503 {}, answered otherwise {}, closed {}, not connected {}",
                       crowd.Kinds()[k].name, t.Held(), t.Answered(503), t.AnsweredAll() - t.Answered(503), t.closed,
                       t.refused + t.connecting);
    for (const auto& [status, bodies] : t.bodies) {
      for (const auto& [body, count] : bodies) {
        const std::string shown = body.substr(0, 120);
        out += fmt::format("\n    {} answered {}: {}", count, status, shown.substr(0, shown.find_last_not_of("\r\n") + 1));
      }
    }
  }
  return out;
}

// The built service behind a YQ system that never answers: the stream task waits out the YQ
// client's time-out on every PUT, so it takes one measurement a second.
class Crowd : public testing::Test {
 protected:
  void SetUp() override {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    descriptors_ = static_cast<long>(lim.rlim_cur);

    yq_.SetRecordBodies(false);
    yq_.SetResponder([](const testsupport::RecordedRequest&) {
      testsupport::HttpAnswer silent;
      silent.kind = testsupport::HttpAnswer::Kind::Silent;
      return silent;
    });
    auto env = testsupport::ServiceEnv(port_, spool_.Path());
    env["YQ_VTC_URL"] = yq_.URL("/v1/vantrelcompositionmessage");
    env["ASAN_OPTIONS"] = kAsanOptions;
    service_ = std::make_unique<testsupport::Process>(VANTREL_BINARY, std::vector<std::string>{}, env);
    const auto ready_by = Clock::now() + 20s;
    while (testsupport::HttpDo(port_, "GET", "/livez", "", {}, 1000).status != 200) {
      ASSERT_TRUE(service_->Running()) << service_->Stderr();
      ASSERT_LT(Clock::now(), ready_by) << service_->Stderr();
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    pid_ = service_->Pid();
    idle_ = FiguresOf(pid_);
  }

  struct Held {
    Figures figures;
    long peak_kib;      // resident at the peak since it was last reset
    long peak_threads;  // since the crowd came
    double secs;        // since the crowd came
    bool gave_up;       // past kGiveUpMB: the crowd was closed
  };

  // Until every connection of the crowd has sent its request or ended and the service has read
  // what it was sent, or nothing moved for 5 s; then the crowd is held for `hold` more.
  Held Settle(testsupport::Crowd& crowd, std::chrono::milliseconds hold = 0ms) {
    const auto start = Clock::now();
    auto progress_at = start;
    std::vector<long long> seen;
    long peak_threads = idle_.threads;
    bool gave_up = false;
    while (service_->Running() && Clock::now() - progress_at < 5s && Clock::now() - start < 60s) {
      peak_threads = std::max(peak_threads, testsupport::StatusField(pid_, "Threads"));
      const long long unread = crowd.Settled() ? testsupport::UnreadAt(port_) : -1;
      if (unread == 0) break;
      if (MB(testsupport::StatusField(pid_, "VmRSS")) - MB(idle_.rss_kib) > kGiveUpMB) {
        gave_up = true;
        crowd.Close();
        break;
      }
      std::vector<long long> now{crowd.BytesSent(), unread};
      for (const auto& t : crowd.Tallies()) now.push_back(t.AnsweredAll() + t.closed + t.refused);
      if (now != seen) progress_at = Clock::now();
      seen = now;
      std::this_thread::sleep_for(50ms);
    }
    for (const auto until = Clock::now() + hold; !gave_up && Clock::now() < until && service_->Running();) {
      peak_threads = std::max(peak_threads, testsupport::StatusField(pid_, "Threads"));
      std::this_thread::sleep_for(50ms);
    }
    const Figures held = FiguresOf(pid_);
    // The kernel updates the peak lazily: it may lag behind what is resident now.
    return {held, std::max(testsupport::StatusField(pid_, "VmHWM"), held.rss_kib),
            std::max(peak_threads, held.threads), std::chrono::duration<double>(Clock::now() - start).count(),
            gave_up};
  }

  // Prints what the service holds with the crowd and checks it against the bounds.
  void ExpectBoundedWhileHeld(const Held& held, const testsupport::Crowd& crowd, const std::string& more = "") {
    fmt::print("idle: {}\nheld after {:.1f} s{}: {}, at the peak {:.1f} MB, at most {} threads{}{}\n", Describe(idle_),
               held.secs, held.gave_up ? " (the crowd gave up: past the bound twice over)" : "",
               Describe(held.figures), MB(held.peak_kib), held.peak_threads, Describe(crowd), more);
    EXPECT_LT(MB(held.peak_kib) - MB(idle_.rss_kib), kHeldMB - kIdleMB) << "resident memory above idle at the peak";
    EXPECT_LE(held.peak_threads, idle_.threads + 4);
  }

  // Once the crowd has left (at `left`), YQ answers again: the queue drains, and what it held of
  // the crowd goes with it. Each of the `queued` measurements is put to YQ once; `admitted` of the
  // crowd got into the queue.
  void ExpectNothingLeftBehind(std::size_t queued, Clock::time_point left, long admitted) {
    yq_.SetAnswer(204);
    EXPECT_TRUE(yq_.WaitForCount(queued, 60s)) << yq_.Count() << " of " << queued << " measurements answered 200 put to YQ";
    const auto drained = Clock::now();
    std::this_thread::sleep_until(std::max(left + 5s, drained + 1s));
    const Figures after = FiguresOf(pid_);
    fmt::print("idle: {}\n{:.1f} s after the crowd left, {:.1f} s after the queue drained ({} measurements of the "
               "crowd had got in): {}\n",
               Describe(idle_), std::chrono::duration<double>(Clock::now() - left).count(),
               std::chrono::duration<double>(Clock::now() - drained).count(), admitted, Describe(after));
    EXPECT_LT(MB(after.rss_kib) - MB(idle_.rss_kib), kAfterMB - kIdleMB) << "resident memory above idle";
    EXPECT_LE(after.fds, idle_.fds + 10);
  }

  testsupport::RecordingHttpServer yq_;
  testsupport::TempDir spool_;
  const int port_ = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> service_;
  pid_t pid_ = -1;
  Figures idle_{};
  long descriptors_ = 0;  // this process's limit, which the service inherits
};

TEST_F(Crowd, LargeRequestsHeldAtOnceCostBoundedMemoryAndLeaveNothingBehind) {
  constexpr long kEach = 1000;
  const auto kinds = testsupport::LargeRequestKinds();
  ASSERT_GE(descriptors_, kEach * static_cast<long>(kinds.size()) + 200)
      << "the test needs a descriptor for each connection";

  const testsupport::QueueFill fill(port_, testsupport::MeasurementPost(testsupport::ManyUnitMeasurement(0)));
  ASSERT_TRUE(fill.Full()) << fill.Error() << " after " << fill.Answered() << " answered";
  ASSERT_TRUE(testsupport::ResetPeakResident(pid_));

  long admitted = 0;  // large measurements that got into the queue
  {
    testsupport::Crowd crowd(port_, kinds, kEach);
    const Held held = Settle(crowd);
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
    ExpectBoundedWhileHeld(held, crowd);
    if (!held.gave_up) {
      // The last requests read may still be decoded.
      std::this_thread::sleep_for(1s);
      for (int i = 0; i < 20; ++i) {
        const auto asked = Clock::now();
        const int status = testsupport::HttpDo(port_, "GET", "/livez", "", {}, 1000).status;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        EXPECT_EQ(status, 200) << "probe " << i;
        EXPECT_LT(took, 100ms) << "probe " << i;
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
    for (const auto& t : crowd.Tallies()) admitted += t.Answered(200);
  }

  ExpectNothingLeftBehind(static_cast<std::size_t>(fill.Answered() + admitted), Clock::now(), admitted);
  for (const auto& r : testsupport::RoomyRequests()) {
    EXPECT_EQ(testsupport::AnswerTo(port_, r.request.request), r.status) << r.request.name;
  }
  EXPECT_TRUE(service_->Running()) << service_->Stderr();
}

// Small bodies that decode into far more: each body is within what a connection may send, but
// all of them decoded at once would hold gigabytes. They are refused for the budget, and
// neither their decoding nor their refusal holds up the probes.
TEST_F(Crowd, BodiesOfEmptyUnitsHeldAtOnceAreRefusedWithinBoundedMemoryWhileProbesAreAnswered) {
  constexpr long kCrowd = 2000;
  // Ordinary POSTs that wait in line ahead of the crowd: the stream task takes one a second, so
  // none of the crowd can get into the queue while it is held.
  constexpr long kLine = 180;
  // A probe slower than this counts as failed; one slower than 100 ms fails the test all the same.
  constexpr auto kPatience = 3000ms;
  ASSERT_GE(descriptors_, kCrowd + kLine + 200) << "the test needs a descriptor for each connection";

  const std::string ordinary = testsupport::MeasurementPost(testsupport::ManyUnitMeasurement(0));
  const testsupport::QueueFill fill(port_, ordinary);
  ASSERT_TRUE(fill.Full()) << fill.Error() << " after " << fill.Answered() << " answered";
  testsupport::Crowd line(port_, {{"ordinary POST waiting in line", ordinary}}, kLine);
  const auto line_by = Clock::now() + 10s;
  while (!(line.Settled() && testsupport::UnreadAt(port_) == 0) && Clock::now() < line_by) {
    std::this_thread::sleep_for(20ms);
  }
  {
    const auto t = line.Tallies()[0];
    ASSERT_EQ(t.waiting + t.Answered(200), kLine) << Describe(line);
  }
  // What has been read may not have joined the line yet.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(testsupport::ResetPeakResident(pid_));

  long admitted = 0;  // measurements of the crowd that got into the queue
  {
    testsupport::LivezProber prober(port_, 25ms, kPatience);
    testsupport::Crowd crowd(port_, {testsupport::EmptyUnitsKind()}, kCrowd);
    const Held held = Settle(crowd, 2s);
    const auto probes = prober.Stop();
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
    const auto in_line = line.Tallies()[0];
    ExpectBoundedWhileHeld(held, crowd,
                           fmt::format("\n  /livez meanwhile: {}\n  the line: {} still waiting, {} answered 200",
                                       probes.Describe(), in_line.waiting, in_line.Answered(200)));

    EXPECT_FALSE(probes.ms.empty());
    EXPECT_EQ(probes.failed, 0) << "probes not answered 200 within " << kPatience.count() << " ms";
    // The release service answers every probe within 100 ms here (conn_bench empty-units); the
    // service under test is built with AddressSanitizer, which alone makes its slowest probe
    // several times slower (0.3 to 0.75 s on a quiet machine, up to 1.1 s beside four busy
    // loops). The bound catches probes held up behind the decoding, which took many seconds, or
    // never came, before it moved off the server's threads.
    EXPECT_LT(testsupport::Percentile(probes.ms, 100), 2000) << "the slowest probe, in ms";

    const auto t = crowd.Tallies()[0];
    EXPECT_EQ(t.AnsweredAll(), t.Answered(503)) << "answered otherwise than 503";
    EXPECT_EQ(t.Carrying(503, "too many large requests at once"), t.Answered(503))
        << "answered 503 for another reason";
    EXPECT_EQ(t.closed, 0) << "closed by the service without an answer";
    EXPECT_EQ(t.waiting + t.Answered(503), kCrowd) << "neither waiting nor refused";
    // Else a measurement of the crowd may have got into the queue, and the figures are not those
    // of a crowd held.
    ASSERT_GT(in_line.waiting, 0) << "the line ran out while the crowd was held";
    admitted = t.Answered(200);
  }

  // Any of the crowd that got into the queue has no header: the stream task drops it unsent.
  ExpectNothingLeftBehind(static_cast<std::size_t>(fill.Answered() + kLine), Clock::now(), admitted);
  EXPECT_TRUE(line.WaitEnded(10s));
  EXPECT_EQ(line.Tallies()[0].Answered(200), kLine) << Describe(line);
  EXPECT_EQ(testsupport::AnswerTo(port_, ordinary), 200);
  EXPECT_TRUE(service_->Running()) << service_->Stderr();
}

}  // namespace
