// Holds many connections against the release service, as any client on the same network
// could: connections that send nothing, requests whose header never ends, and requests whose
// body never ends. Reports what each costs the service while held: the latency and the rate
// of GET /livez, its threads, resident memory and open descriptors, and whether it stays alive.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "http_client.h"
#include "process.h"

using namespace std::chrono_literals;
using bench::Clock;

namespace {

const std::string kLivez = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr int kLatencySamples = 500;
constexpr auto kRateTime = 2s;
constexpr int kRateClients = 4;

// Keeps n connections open on a thread of its own, each having sent prefix. One that the
// service closes (at its read-header time-out, say) is opened again at once, as a client bent
// on holding them would.
class Holder {
 public:
  Holder(int port, long n, std::string prefix)
      : port_(port), n_(n), prefix_(std::move(prefix)), thread_([this] { Run(); }) {}
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  long Open() const { return open_; }
  long ClosedByService() const { return closed_by_service_; }

 private:
  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_set<int> fds;
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      const bool full = static_cast<long>(fds.size()) >= n_;
      const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), full ? 100 : 0);
      for (int i = 0; i < k; ++i) {
        ::close(events[i].data.fd);
        fds.erase(events[i].data.fd);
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
      }
      open_ = static_cast<long>(fds.size());
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
  }

  const int port_;
  const long n_;
  const std::string prefix_;
  std::atomic<bool> stop_{false};
  std::atomic<long> open_{0}, closed_by_service_{0};
  std::thread thread_;
};

struct Look {
  long threads, rss_kib, fds;
};

Look LookAt(pid_t pid) {
  return {bench::StatusField(pid, "Threads"), bench::StatusField(pid, "VmRSS"), bench::OpenDescriptors(pid)};
}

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
  fmt::print("  service:        {}\n", Describe(LookAt(pid)));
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

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::stol(argv[1]) : 10000;
  // Every held connection costs this process a descriptor; the service inherits the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  fmt::print("descriptor limit: {} (the benchmark's and the service's)\n", lim.rlim_cur);
  if (static_cast<long>(lim.rlim_cur) < n + 100) fmt::print(stderr, "the limit is too low to hold {}\n", n);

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
    testsupport::Process service(VANTREL_BINARY, {}, testsupport::ServiceEnv(port, spool.Path()));
    const auto ready_by = Clock::now() + 30s;
    while (testsupport::HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
      if (!service.Running() || Clock::now() > ready_by) {
        fmt::print(stderr, "service did not start: {}\n", LastWords(service));
        return 1;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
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
        const Look now = LookAt(service.Pid());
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
      fmt::print("  3 s after they closed: {}, /livez {}\n", Describe(LookAt(service.Pid())), status);
    }
    const bool alive = service.Running();
    all_alive = all_alive && alive;
    if (alive) service.Signal(SIGTERM);
    const int status = service.Wait(30s).value_or(-1);
    if (alive) {
      fmt::print("  stayed alive; exit status {} after SIGTERM\n", status);
    } else {
      fmt::print("  service ENDED with status {}: {}\n", status, LastWords(service));
    }
  }
  return all_alive ? 0 : 1;
}
