// Holds many connections against the release service, as any client on the same network
// could: connections that send nothing, requests whose header never ends, and requests whose
// body never ends. Reports what each costs the service while held: the latency and the rate
// of GET /livez, its threads, resident memory and open descriptors, and whether it stays alive.
// With "waiting", holds complete POSTs instead, waiting for a place in the full queue behind a
// YQ system that never answers, and reports what they cost the service while they wait.
// With "large", holds a crowd of large requests at once behind that full queue: headers that
// never end, bodies that stop short and complete large measurements; reports what the crowd
// costs while held and once it has left, and whether requests large but allowed are served again.
// With "empty-units", holds a crowd of small bodies that decode into far more (1,000,000 bytes of
// empty units each) behind that full queue, probing /livez from the crowd's start to its end.
// The service run is the built one, or the one VANTREL_SERVICE_BINARY names.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "test/broker/broker_process.h"
#include "test/support/crowd.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"
#include "test/support/prober.h"

using namespace std::chrono_literals;
using bench::Clock;

namespace {

const std::string kLivez = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr int kLatencySamples = 500;
constexpr auto kRateTime = 2s;
constexpr int kRateClients = 4;
// The queue's places and the measurement the stream task holds.
constexpr long kTakenAtOnce = 101;

// Keeps n connections open on a thread of its own, each having sent prefix. One that the
// service closes (at its read-header time-out, say) is opened again at once, as a client bent
// on holding them would; with once, each of the n is opened once only, so an answered request
// is not sent again.
class Holder {
 public:
  Holder(int port, long n, std::string prefix, bool once = false)
      : port_(port), n_(n), prefix_(std::move(prefix)), once_(once), thread_([this] { Run(); }) {}
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  long Open() const { return open_; }
  long Opened() const { return opened_; }
  long ClosedByService() const { return closed_by_service_; }
  // Of those, the ones that had an answer first.
  long Answered() const { return answered_; }

 private:
  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_set<int> fds;
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      const bool full = (once_ ? opened_.load() : static_cast<long>(fds.size())) >= n_;
      const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), full ? 100 : 0);
      for (int i = 0; i < k; ++i) {
        const int fd = events[i].data.fd;
        // A first byte tells an answer from a close without one.
        char first;
        answered_ += ::recv(fd, &first, 1, MSG_DONTWAIT) > 0;
        ::close(fd);
        fds.erase(fd);
        ++closed_by_service_;
      }
      if (!full) {
        const int fd = bench::ConnectLoopback(port_);
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (!prefix_.empty()) ::send(fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.insert(fd);
        ++opened_;
      }
      open_ = static_cast<long>(fds.size());
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
  }

  const int port_;
  const long n_;
  const std::string prefix_;
  const bool once_;
  std::atomic<bool> stop_{false};
  std::atomic<long> open_{0}, opened_{0}, closed_by_service_{0}, answered_{0};
  std::thread thread_;
};

using Look = testsupport::ProcessFigures;

std::string Describe(const Look& l) {
  return fmt::format("{} threads, {:.1f} MiB resident, {} descriptors", l.threads,
                     static_cast<double>(l.rss_kib) / 1024, l.fds);
}

// GET /livez on a new connection each, one every 10 ms, until ten in a row have failed.
std::string LivezLatency(int port) {
  std::vector<double> ms;
  int failed = 0, in_a_row = 0;
  for (int i = 0; i < kLatencySamples && in_a_row < 10; ++i) {
    const auto start = Clock::now();
    if (bench::ExchangeOnce(port, kLivez) == 200) {
      ms.push_back(bench::MillisBetween(start, Clock::now()));
      in_a_row = 0;
    } else {
      ++failed;
      ++in_a_row;
    }
    std::this_thread::sleep_until(start + 10ms);
  }
  if (ms.empty()) return fmt::format("no answer ({} tries)", failed);
  return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} answered, {} failed)", bench::Percentile(ms, 50),
                     bench::Percentile(ms, 99), bench::Percentile(ms, 100), ms.size(), failed);
}

// GET /livez on a new connection each, from several clients at once as fast as answered.
double LivezRate(int port) {
  std::atomic<long> ok{0};
  const auto end = Clock::now() + kRateTime;
  std::vector<std::thread> ts;
  for (int c = 0; c < kRateClients; ++c) {
    ts.emplace_back([&] {
      while (Clock::now() < end) ok += bench::ExchangeOnce(port, kLivez) == 200;
    });
  }
  for (auto& t : ts) t.join();
  return static_cast<double>(ok) / std::chrono::duration<double>(kRateTime).count();
}

void ReportLivez(int port, pid_t pid) {
  fmt::print("  /livez latency: {}\n", LivezLatency(port));
  fmt::print("  /livez rate:    {:.0f}/s on a new connection each ({} clients)\n", LivezRate(port), kRateClients);
  fmt::print("  service:        {}\n", Describe(testsupport::FiguresOf(pid)));
}

// The lines of the service's standard error that say why it ended, else its last line.
std::string LastWords(const testsupport::Process& service) {
  std::istringstream in(service.Stderr());
  std::string line, last, words;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last = line;
    if (line.find("terminate") != std::string::npos || line.find("what()") != std::string::npos) words += line + " ";
  }
  return words.empty() ? last : words;
}

// Until the service answers /livez, and a second more for it to settle; false when it ended or
// did not answer within 30 s.
bool Started(int port, testsupport::Process& service) {
  const auto ready_by = Clock::now() + 30s;
  while (testsupport::HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
    if (!service.Running() || Clock::now() > ready_by) {
      fmt::print(stderr, "service did not start: {}\n", LastWords(service));
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  return true;
}

// Asks the service to end; returns whether it had stayed alive.
bool Stop(testsupport::Process& service) {
  const bool alive = service.Running();
  if (alive) service.Signal(SIGTERM);
  const int status = service.Wait(30s).value_or(-1);
  if (alive) {
    fmt::print("  stayed alive; exit status {} after SIGTERM\n", status);
  } else {
    fmt::print("  service ENDED with status {}: {}\n", status, LastWords(service));
  }
  return alive;
}

int HeldConnections(long n) {
  struct Kind {
    const char* name;
    std::string prefix;
  };
  const Kind kinds[] = {
      {"idle connections (nothing sent)", ""},
      {"half-sent requests (request line and a header, the header never ended)",
       "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"requests whose body never ends (10 of 100 bytes sent)",
       "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{\"header\":"},
  };
  bool all_alive = true;
  bool first = true;
  for (const Kind& kind : kinds) {
    testsupport::TempDir spool;
    const int port = testsupport::FreePort();
    testsupport::Process service(bench::ServiceBinary(VANTREL_BINARY), {}, testsupport::ServiceEnv(port, spool.Path()));
    if (!Started(port, service)) return 1;
    if (first) {
      fmt::print("nothing held:\n");
      ReportLivez(port, service.Pid());
      first = false;
    }

    fmt::print("{} {}:\n", n, kind.name);
    const auto start = Clock::now();
    {
      Holder holder(port, n, kind.prefix);
      // Until all are open, the service has ended, or no more could be opened for 10 s.
      Look peak{};
      long seen_open = 0;
      auto progress_at = start;
      while (holder.Open() < n && service.Running() && Clock::now() - progress_at < 10s) {
        const Look now = testsupport::FiguresOf(service.Pid());
        peak = {std::max(peak.threads, now.threads), std::max(peak.rss_kib, now.rss_kib), std::max(peak.fds, now.fds)};
        if (holder.Open() > seen_open) progress_at = Clock::now();
        seen_open = holder.Open();
        std::this_thread::sleep_for(100ms);
      }
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (!service.Running()) {
        fmt::print("  ended with {} open; at most {}\n", seen_open, Describe(peak));
      } else {
        if (holder.Open() >= n) {
          fmt::print("  all open after {:.1f} s\n", took);
        } else {
          fmt::print("  only {} open after {:.1f} s: no more for 10 s\n", holder.Open(), took);
        }
        ReportLivez(port, service.Pid());
        fmt::print("  held meanwhile: {} at the end; closed by the service (and opened again): {}\n", holder.Open(),
                   holder.ClosedByService());
      }
    }
    if (service.Running()) {
      std::this_thread::sleep_for(3s);
      const int status = testsupport::HttpDo(port, "GET", "/livez", "", {}, 2000).status;
      fmt::print("  3 s after they closed: {}, /livez {}\n", Describe(testsupport::FiguresOf(service.Pid())), status);
    }
    all_alive = Stop(service) && all_alive;
  }
  return all_alive ? 0 : 1;
}

// The service with the AMQP test broker behind a YQ system that never answers: the stream
// task waits out the YQ client's time-out on every PUT, so it takes one measurement a second.
struct SilentYqService {
  testbroker::BrokerProcess broker;
  testsupport::RecordingHttpServer yq;
  testsupport::TempDir spool;
  const int port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> service;

  // False when the broker or the service did not start.
  bool Start() {
    if (auto err = broker.Start(); !err.empty()) {
      fmt::print(stderr, "broker: {}\n", err);
      return false;
    }
    yq.SetRecordBodies(false);
    yq.SetResponder([](const testsupport::RecordedRequest&) {
      testsupport::HttpAnswer silent;
      silent.kind = testsupport::HttpAnswer::Kind::Silent;
      return silent;
    });
    auto env = testsupport::ServiceEnv(port, spool.Path());
    env["AMQP_URL"] = broker.URL();
    env["YQ_VTC_URL"] = yq.URL("/v1/vantrelcompositionmessage");
    service = std::make_unique<testsupport::Process>(bench::ServiceBinary(VANTREL_BINARY), std::vector<std::string>{},
                                                     env);
    return Started(port, *service);
  }
};

// Threads, resident memory and descriptors against idle, and /livez latency, with their targets.
void PrintAgainstTargets(const Look& now, const Look& idle, int resident_target_mb, const std::string& latency,
                         const std::string& latency_target = "p99 under 20 ms") {
  fmt::print("  threads:        {} (idle {}; target: within 4 of idle)\n", now.threads, idle.threads);
  fmt::print("  resident:       {:.1f} MiB = {:.1f} MB (idle {:.1f} MiB; target: under {} MB)\n",
             static_cast<double>(now.rss_kib) / 1024, static_cast<double>(now.rss_kib) * 1.024 / 1000,
             static_cast<double>(idle.rss_kib) / 1024, resident_target_mb);
  fmt::print("  descriptors:    {} (idle {})\n", now.fds, idle.fds);
  fmt::print("  /livez latency: {} (target: {})\n", latency, latency_target);
}

// n complete POSTs, each on a connection of its own, waiting for a place in the full queue
// while the stream task waits out the YQ client's time-out on every PUT.
int WaitingPosts(long n) {
  SilentYqService behind;
  if (!behind.Start()) return 1;
  const int port = behind.port;
  testsupport::Process& service = *behind.service;
  testsupport::RecordingHttpServer& yq = behind.yq;
  const Look idle = testsupport::FiguresOf(service.Pid());
  fmt::print("nothing waiting:\n");
  fmt::print("  /livez latency: {}\n", LivezLatency(port));
  fmt::print("  service:        {}\n", Describe(idle));

  fmt::print("{} POSTs waiting on the full queue, YQ never answering:\n", n);
  const auto start = Clock::now();
  {
    Holder holder(port, n, bench::PostRequest(true), true);
    // Until all are sent and the queue is full, the service has ended, or nothing moved for 10 s.
    Look peak{};
    long seen = 0;
    auto progress_at = start;
    while ((holder.Opened() < n || holder.Answered() < kTakenAtOnce) && service.Running() &&
           Clock::now() - progress_at < 10s) {
      const Look now = testsupport::FiguresOf(service.Pid());
      peak = {std::max(peak.threads, now.threads), std::max(peak.rss_kib, now.rss_kib), std::max(peak.fds, now.fds)};
      const long moved = holder.Opened() + holder.Answered();
      if (moved > seen) progress_at = Clock::now();
      seen = moved;
      std::this_thread::sleep_for(100ms);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!service.Running()) {
      fmt::print("  ended with {} sent; at most {}\n", holder.Opened(), Describe(peak));
    } else {
      fmt::print("  {} sent and {} answered after {:.1f} s{}\n", holder.Opened(), holder.Answered(), took,
                 holder.Opened() >= n && holder.Answered() >= kTakenAtOnce ? "" : ": nothing more for 10 s");
      // Until the service has taken the last of them from its accept queue: its descriptors stop
      // growing (30 s at most).
      const auto sent_at = Clock::now();
      for (long fds = testsupport::FiguresOf(service.Pid()).fds; Clock::now() - sent_at < 30s && service.Running();) {
        std::this_thread::sleep_for(500ms);
        const long now = testsupport::FiguresOf(service.Pid()).fds;
        if (now <= fds) break;
        fds = now;
      }
      fmt::print("  taken in by the service {:.1f} s later\n",
                 std::chrono::duration<double>(Clock::now() - sent_at).count());
      const long answered_before = holder.Answered();
      const std::size_t puts_before = yq.Count();
      const auto from = Clock::now();
      const Look waiting = testsupport::FiguresOf(service.Pid());
      const std::string latency = LivezLatency(port);
      const double secs = std::chrono::duration<double>(Clock::now() - from).count();
      const long answered = holder.Answered() - answered_before;
      PrintAgainstTargets(waiting, idle, 64, latency);
      fmt::print("  answered while waiting: {} in {:.1f} s ({:.2f}/s); PUTs that reached YQ meanwhile: {}\n", answered,
                 secs, static_cast<double>(answered) / secs, yq.Count() - puts_before);
    }
  }
  if (service.Running()) {
    std::this_thread::sleep_for(1s);
    const Look after = testsupport::FiguresOf(service.Pid());
    const int status = testsupport::HttpDo(port, "GET", "/livez", "", {}, 2000).status;
    fmt::print("  1 s after they closed: {} (idle {} descriptors), /livez {}\n", Describe(after), idle.fds, status);
  }
  return Stop(service) ? 0 : 1;
}

// What a 503 for the spent request budget says.
constexpr std::string_view kBudgetSpent = "too many large requests at once";

void PrintTallies(const testsupport::Crowd& crowd) {
  const auto tallies = crowd.Tallies();
  for (std::size_t k = 0; k < tallies.size(); ++k) {
    const auto& t = tallies[k];
    std::string others;
    for (const auto& [status, count] : t.answered) {
      if (status != 503) others += fmt::format(" {}: {},", status, count);
    }
    fmt::print("    {}: held {} ({} still sending), answered 503: {} ({} for the budget),{} closed without answer: "
               "{}, not connected: {}{}\n",
               crowd.Kinds()[k].name, t.Held(), t.sending, t.Answered(503), t.Carrying(503, kBudgetSpent), others,
               t.closed, t.refused, t.connecting ? fmt::format(", still connecting: {}", t.connecting) : "");
  }
}

// Until every connection of the crowd has sent its request or ended and the service has read what
// it was sent, the service has ended, or nothing moved for 10 s. Returns the most the service
// held meanwhile, resident memory aside (its peak is the kernel's), and what ended the wait.
Look Settle(testsupport::Crowd& crowd, int port, testsupport::Process& service, std::string& why) {
  const auto start = Clock::now();
  std::vector<long long> seen;
  auto progress_at = start;
  long long unread = 0;
  Look peak{};
  while (!(crowd.Settled() && (unread = testsupport::UnreadAt(port)) == 0) && service.Running() &&
         Clock::now() - progress_at < 10s) {
    const Look now = testsupport::FiguresOf(service.Pid());
    peak = {std::max(peak.threads, now.threads), 0, std::max(peak.fds, now.fds)};
    std::vector<long long> moved{crowd.BytesSent(), unread};
    for (const auto& t : crowd.Tallies()) moved.push_back(t.AnsweredAll() + t.closed + t.refused);
    if (moved != seen) progress_at = Clock::now();
    seen = moved;
    std::this_thread::sleep_for(100ms);
  }
  why = fmt::format("{} after {:.1f} s ({:.0f} MB sent, {:.0f} MB of it not read by the service)",
                    crowd.Settled() && unread == 0 ? "all sent and read, or ended" : "nothing moved for 10 s",
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    static_cast<double>(crowd.BytesSent()) / 1e6, static_cast<double>(unread) / 1e6);
  return peak;
}

// Fills the queue behind the silent YQ system; false when it did not fill.
bool FillQueue(const SilentYqService& behind, std::unique_ptr<testsupport::QueueFill>& fill) {
  fill = std::make_unique<testsupport::QueueFill>(behind.port, bench::PostRequest());
  if (!fill->Full()) {
    fmt::print(stderr, "the queue did not fill: {}\n", fill->Error());
    return false;
  }
  fmt::print("queue filled: {} POSTs answered at once, the next one waits\n", fill->Answered());
  return true;
}

// Once a crowd closed, YQ answers again: the queue drains until `queued` measurements have been put
// to YQ, and what it held of the crowd goes with it. Reports what the service holds 5 s after they
// closed (1 s after the queue drained, if later) against its targets.
void ReportAfterClosed(SilentYqService& behind, std::size_t queued, long admitted, const Look& idle) {
  const auto left = Clock::now();
  behind.yq.SetAnswer(204);
  const bool drained = behind.yq.WaitForCount(queued, 60s);
  const auto drained_at = Clock::now();
  std::this_thread::sleep_until(std::max(left + 5s, drained_at + 1s));
  fmt::print("{:.1f} s after they closed, {}; {} measurements of the crowd had got into it:\n",
             std::chrono::duration<double>(Clock::now() - left).count(),
             drained ? fmt::format("{:.1f} s after the queue drained",
                                   std::chrono::duration<double>(Clock::now() - drained_at).count())
                     : fmt::format("the queue NOT drained ({} of {} put to YQ)", behind.yq.Count(), queued),
             admitted);
  const Look after = testsupport::FiguresOf(behind.service->Pid());
  PrintAgainstTargets(after, idle, 64, LivezLatency(behind.port));
}

// Starts the service behind a YQ that never answers, reads its idle figures and fills its
// queue; false, with the service stopped, when it cannot.
bool StartBehindFullQueue(SilentYqService& behind, Look& idle, std::unique_ptr<testsupport::QueueFill>& fill) {
  if (!behind.Start()) return false;
  idle = testsupport::FiguresOf(behind.service->Pid());
  fmt::print("nothing held:\n");
  fmt::print("  /livez latency: {}\n", LivezLatency(behind.port));
  fmt::print("  service:        {}\n", Describe(idle));
  if (!FillQueue(behind, fill)) {
    Stop(*behind.service);
    return false;
  }
  return true;
}

// n connections of each kind of large request at once, behind the full queue: what they cost
// the service while held, what is left 5 s after they closed, and whether requests large but
// allowed are served again.
int LargeRequests(long n) {
  SilentYqService behind;
  Look idle;
  std::unique_ptr<testsupport::QueueFill> fill;
  if (!StartBehindFullQueue(behind, idle, fill)) return 1;
  const int port = behind.port;
  testsupport::Process& service = *behind.service;

  const auto kinds = testsupport::LargeRequestKinds();
  fmt::print("{} connections of each kind at once, {} in all:\n", n, n * static_cast<long>(kinds.size()));
  for (const auto& kind : kinds) fmt::print("    {}: {} bytes sent\n", kind.name, kind.request.size());
  testsupport::ResetPeakResident(service.Pid());
  const auto start = Clock::now();
  long admitted = 0;  // large measurements that got into the queue
  {
    testsupport::Crowd crowd(port, kinds, n);
    std::string why;
    Settle(crowd, port, service, why);
    const long peak_kib = testsupport::StatusField(service.Pid(), "VmHWM");
    if (!service.Running()) {
      fmt::print("  service ENDED after {:.1f} s; {:.1f} MiB resident at its peak\n",
                 std::chrono::duration<double>(Clock::now() - start).count(), static_cast<double>(peak_kib) / 1024);
      PrintTallies(crowd);
    } else {
      fmt::print("  {}:\n", why);
      PrintTallies(crowd);
      const Look held = testsupport::FiguresOf(service.Pid());
      const std::string latency = LivezLatency(port);
      PrintAgainstTargets(held, idle, 192, latency);
      fmt::print("  resident at its peak since the crowd came: {:.1f} MiB = {:.1f} MB\n",
                 static_cast<double>(peak_kib) / 1024, static_cast<double>(peak_kib) * 1.024 / 1000);
      fmt::print("  after the probes, {:.1f} s after the crowd came:\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
      PrintTallies(crowd);
    }
    for (const auto& t : crowd.Tallies()) admitted += t.Answered(200);
  }
  if (service.Running()) {
    ReportAfterClosed(behind, static_cast<std::size_t>(fill->Answered() + admitted), admitted, idle);
    for (const auto& r : testsupport::RoomyRequests()) {
      const int status = testsupport::AnswerTo(port, r.request.request);
      fmt::print("  {}: {} ({})\n", r.request.name, status == 0 ? "no answer" : std::to_string(status),
                 status == r.status ? "served" : fmt::format("NOT served as before, which answers {}", r.status));
    }
  }
  return Stop(service) ? 0 : 1;
}

// n complete POSTs at once, each a body of 1,000,000 bytes of empty units, behind the full queue:
// what they cost the service while they arrive and are held, with /livez asked every 25 ms all
// the while, and what is left 5 s after they closed.
int EmptyUnits(long n) {
  SilentYqService behind;
  Look idle;
  std::unique_ptr<testsupport::QueueFill> fill;
  if (!StartBehindFullQueue(behind, idle, fill)) return 1;
  const int port = behind.port;
  testsupport::Process& service = *behind.service;

  const auto kind = testsupport::EmptyUnitsKind();
  fmt::print("{} connections at once, each {} ({} bytes sent):\n", n, kind.name, kind.request.size());
  testsupport::ResetPeakResident(service.Pid());
  const auto start = Clock::now();
  long admitted = 0;  // measurements of the crowd that got into the queue
  {
    testsupport::LivezProber prober(port, 25ms, 3000ms);
    testsupport::Crowd crowd(port, {kind}, n);
    std::string why;
    Look peak = Settle(crowd, port, service, why);
    // Held a while: what was read last may still be decoded.
    for (const auto until = Clock::now() + 3s; Clock::now() < until && service.Running();) {
      const Look now = testsupport::FiguresOf(service.Pid());
      peak = {std::max(peak.threads, now.threads), 0, std::max(peak.fds, now.fds)};
      std::this_thread::sleep_for(100ms);
    }
    const auto probes = prober.Stop();
    const long peak_kib = testsupport::StatusField(service.Pid(), "VmHWM");
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!service.Running()) {
      fmt::print("  service ENDED after {:.1f} s; {:.1f} MiB resident at its peak\n", secs,
                 static_cast<double>(peak_kib) / 1024);
      fmt::print("  /livez meanwhile: {}\n", probes.Describe());
      PrintTallies(crowd);
    } else {
      fmt::print("  {}; held until {:.1f} s after the crowd came:\n", why, secs);
      const auto t = crowd.Tallies()[0];
      std::string others;
      for (const auto& [status, count] : t.answered) {
        if (status != 503) others += fmt::format(" ({}: {})", status, count);
      }
      fmt::print("  answered 503: {} (for the budget: {}), answered otherwise: {}{}, closed without answer: {}, "
                 "still held: {} ({} still sending), not connected: {}\n",
                 t.Answered(503), t.Carrying(503, kBudgetSpent), t.AnsweredAll() - t.Answered(503), others, t.closed,
                 t.Held(), t.sending, t.refused + t.connecting);
      const Look held = testsupport::FiguresOf(service.Pid());
      fmt::print("  resident at its peak since the crowd came: {:.1f} MiB = {:.1f} MB (target: under 192 MB)\n",
                 static_cast<double>(peak_kib) / 1024, static_cast<double>(peak_kib) * 1.024 / 1000);
      fmt::print("  at most {} threads and {} descriptors while they arrived and were held\n", peak.threads,
                 peak.fds);
      PrintAgainstTargets(held, idle, 192, probes.Describe() + ", asked every 25 ms from the crowd's start",
                          "slowest under 100 ms");
      admitted = t.Answered(200);
    }
  }
  // Those of the crowd that got into the queue have no header: the stream task drops them unsent.
  if (service.Running()) ReportAfterClosed(behind, static_cast<std::size_t>(fill->Answered()), admitted, idle);
  return Stop(service) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // "waiting", "large" or "empty-units" picks a case other than the held connections; then comes
  // the count.
  const std::string first = argc > 1 ? argv[1] : "";
  const std::string which = first == "waiting" || first == "large" || first == "empty-units" ? first : "held";
  if (which != "held") {
    --argc;
    ++argv;
  }
  const long n = argc > 1                 ? std::stol(argv[1])
                 : which == "waiting"     ? 7000
                 : which == "large"       ? 1000
                 : which == "empty-units" ? 2000
                                          : 10000;
  // Every held connection costs this process a descriptor; the service inherits the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  fmt::print("service: {}\n", bench::ServiceBinary(VANTREL_BINARY));
  fmt::print("descriptor limit: {} (the benchmark's and the service's)\n", lim.rlim_cur);
  const long held = which == "large" ? 3 * n : n;
  if (static_cast<long>(lim.rlim_cur) < held + 100) fmt::print(stderr, "the limit is too low to hold {}\n", held);
  if (which == "waiting") return WaitingPosts(n);
  if (which == "large") return LargeRequests(n);
  if (which == "empty-units") return EmptyUnits(n);
  return HeldConnections(n);
}
