// The built service under a crowd of large requests held at once, behind a full queue: what it
// holds for them stays bounded while they are held and goes once they leave, probes are
// answered meanwhile, and requests large but allowed are served again afterwards.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/support/crowd.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kEach = 1000;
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
  }
  return out;
}

TEST(Crowd, LargeRequestsHeldAtOnceCostBoundedMemoryAndLeaveNothingBehind) {
  const auto kinds = testsupport::LargeRequestKinds();
  const long crowd_size = kEach * static_cast<long>(kinds.size());
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(static_cast<long>(lim.rlim_cur), crowd_size + 200) << "the test needs a descriptor for each connection";

  // The stream task waits out the YQ client's time-out on every PUT: one measurement a second.
  testsupport::RecordingHttpServer yq;
  yq.SetRecordBodies(false);
  yq.SetResponder([](const testsupport::RecordedRequest&) {
    testsupport::HttpAnswer silent;
    silent.kind = testsupport::HttpAnswer::Kind::Silent;
    return silent;
  });
  testsupport::TempDir spool;
  const int port = testsupport::FreePort();
  auto env = testsupport::ServiceEnv(port, spool.Path());
  env["YQ_VTC_URL"] = yq.URL("/v1/vantrelcompositionmessage");
  env["ASAN_OPTIONS"] = kAsanOptions;
  testsupport::Process service(VANTREL_BINARY, {}, env);
  const auto ready_by = Clock::now() + 20s;
  while (testsupport::HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
    ASSERT_TRUE(service.Running()) << service.Stderr();
    ASSERT_LT(Clock::now(), ready_by) << service.Stderr();
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  const pid_t pid = service.Pid();
  const Figures idle = FiguresOf(pid);

  const testsupport::QueueFill fill(port, testsupport::MeasurementPost(testsupport::ManyUnitMeasurement(0)));
  ASSERT_TRUE(fill.Full()) << fill.Error() << " after " << fill.Answered() << " answered";
  ASSERT_TRUE(testsupport::ResetPeakResident(pid));

  long admitted = 0;  // large measurements that got into the queue
  {
    testsupport::Crowd crowd(port, kinds, kEach);
    // Until every connection has sent its request or ended and the service has read what it
    // was sent, or nothing moved for 5 s.
    const auto start = Clock::now();
    auto progress_at = start;
    std::vector<long long> seen;
    bool gave_up = false;
    while (service.Running() && Clock::now() - progress_at < 5s && Clock::now() - start < 60s) {
      const long long unread = crowd.Settled() ? testsupport::UnreadAt(port) : -1;
      if (unread == 0) break;
      if (MB(testsupport::StatusField(pid, "VmRSS")) - MB(idle.rss_kib) > kGiveUpMB) {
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
    ASSERT_TRUE(service.Running()) << service.Stderr();
    const Figures held = FiguresOf(pid);
    // The kernel updates the peak lazily: it may lag behind what is resident now.
    const long peak_kib = std::max(testsupport::StatusField(pid, "VmHWM"), held.rss_kib);
    const std::string figures =
        fmt::format("idle: {}\nheld after {:.1f} s{}: {}, at the peak {:.1f} MB{}", Describe(idle),
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    gave_up ? " (the crowd gave up: past the bound twice over)" : "", Describe(held), MB(peak_kib),
                    Describe(crowd));
    fmt::print("{}\n", figures);
    EXPECT_LT(MB(peak_kib) - MB(idle.rss_kib), kHeldMB - kIdleMB) << "resident memory above idle at the peak";
    EXPECT_LE(held.threads, idle.threads + 4);
    if (!gave_up) {
      // The last requests read may still be decoded.
      std::this_thread::sleep_for(1s);
      for (int i = 0; i < 20; ++i) {
        const auto asked = Clock::now();
        const int status = testsupport::HttpDo(port, "GET", "/livez", "", {}, 1000).status;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        EXPECT_EQ(status, 200) << "probe " << i;
        EXPECT_LT(took, 100ms) << "probe " << i;
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(service.Running()) << service.Stderr();
    for (const auto& t : crowd.Tallies()) admitted += t.Answered(200);
  }

  // Once the crowd has left, YQ answers again: the queue drains, and what it held of the crowd
  // goes with it. Each measurement answered 200 is put to YQ once.
  const auto left = Clock::now();
  yq.SetAnswer(204);
  const std::size_t queued = static_cast<std::size_t>(fill.Answered() + admitted);
  EXPECT_TRUE(yq.WaitForCount(queued, 60s)) << yq.Count() << " of " << queued << " measurements answered 200 put to YQ";
  const auto drained = Clock::now();
  std::this_thread::sleep_until(std::max(left + 5s, drained + 1s));
  const Figures after = FiguresOf(pid);
  const std::string figures =
      fmt::format("idle: {}\n{:.1f} s after the crowd left, {:.1f} s after the queue drained ({} large measurements "
                  "had got in): {}",
                  Describe(idle), std::chrono::duration<double>(Clock::now() - left).count(),
                  std::chrono::duration<double>(Clock::now() - drained).count(), admitted, Describe(after));
  fmt::print("{}\n", figures);
  EXPECT_LT(MB(after.rss_kib) - MB(idle.rss_kib), kAfterMB - kIdleMB) << "resident memory above idle";
  EXPECT_LE(after.fds, idle.fds + 10);
  for (const auto& r : testsupport::RoomyRequests()) {
    EXPECT_EQ(testsupport::AnswerTo(port, r.request.request), r.status) << r.request.name;
  }
  EXPECT_TRUE(service.Running()) << service.Stderr();
}

}  // namespace
