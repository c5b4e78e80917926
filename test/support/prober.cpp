/*
 * Measures how quickly a service answers its health endpoint while other work goes on. The
 * prober's thread repeats LivezBy at a fixed pace and files each time and failure under a mutex,
 * until Stop sets the flag, joins the thread and returns a copy. Percentile then condenses the
 * times for Describe.
 */
#include "test/support/prober.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// GET /livez on a connection of its own, the whole exchange bounded by the deadline (a blocking
// client's time-outs bound each call, and a stalled service can take many). The answer's status,
// 0 when none came in time.
int LivezBy(int port, Clock::time_point deadline) {
  // Non-blocking, so that poll is the one place that waits and the deadline bounds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  std::string answer;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!connected && errno != EINPROGRESS) {
    ::close(fd);
    return 0;
  }
  for (;;) {
    // Worked out anew each round and cut to whole milliseconds: with 0.9 ms left it is 0 and the
    // probe is given up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Writability also signals that a pending connect has finished, well or badly; SO_ERROR below
    // tells which.
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (!connected) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) break;
      connected = true;
    }
    if (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
      continue;
    }
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The service closes the connection after its answer.
    ::close(fd);
    // The status starts at index 9: "HTTP/1.1 200" is 12 characters long and atoi reads 200 from
    // it.
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  }
  ::close(fd);
  return 0;
}

}  // namespace

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index: for 4 values and p 50, 0.5 * 3 + 0.5 = 2, the third smallest.
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string LivezProber::Probes::Describe() const {
  return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, slowest {:.2f} ms ({} probes, {} failed)", Percentile(ms, 50),
                     Percentile(ms, 99), Percentile(ms, 100), ms.size(), failed);
}

LivezProber::LivezProber(int port, std::chrono::milliseconds every, std::chrono::milliseconds patience) {
  thread_ = std::thread([this, port, every, patience] {
    while (!stop_) {
      const auto asked = Clock::now();
      const int status = LivezBy(port, asked + patience);
      // Taken before the lock, so waiting for mu_ does not count as answer time.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      {
        std::lock_guard<std::mutex> g(mu_);
        probes_.ms.push_back(ms);
        probes_.failed += status != 200;
      }
      // Counted from the start of the probe: with 100 ms between probes, one that took 30 ms is
      // followed by a sleep of 70. Missed turns are not made up for.
      std::this_thread::sleep_until(asked + every);
    }
  });
}

LivezProber::~LivezProber() { Stop(); }

LivezProber::Probes LivezProber::Stop() {
  stop_ = true;
  // Waits out the current probe and the pause after it. A second call, such as the destructor's,
  // finds nothing to join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  return probes_;
}

}  // namespace testsupport
