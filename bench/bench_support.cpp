/*
 * Speaks just enough HTTP/1.1 over blocking loopback sockets to time a service, and reads a
 * process's CPU use from /proc. Both ways of exchanging start from a socket made by
 * ConnectLoopback and take the status from the answer's first line, with 0 standing for failure. A
 * kept connection is read answer by answer through a buffer the caller owns; a one-off exchange
 * takes the peer's close as the end of the answer.
 */
#include "bench/bench_support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bench {

namespace {
int StatusOf(const std::string& answer) {
  // The prefix is 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 503" gives 503,
  // anything shorter 0.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}
}  // namespace

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A server whose accept queue is full drops the handshake; connect would retry for minutes.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks in pending before it reads, so an answer that came along with the previous one is returned
// without a recv. Keep one pending per connection and pass it to each call.
int ReadAnswer(int fd, std::string& pending) {
  char buf[4096];
  while (true) {
    // The answer's header, then Content-Length bytes of body.
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = pending.find("Content-Length: ");
      // For "HTTP/1.1 200 OK", "Content-Length: 2" and the blank line, end is 34 and need is 34 +
      // 4 + 2 = 40. A match beyond end belongs to the body or a later answer and is ignored;
      // without a length the body counts as empty.
      const std::size_t need =
          end + 4 + (cl != std::string::npos && cl < end ? std::strtoul(pending.c_str() + cl + 16, nullptr, 10) : 0);
      if (pending.size() >= need) {
        const int status = StatusOf(pending);
        pending.erase(0, need);
        return status;
      }
    }
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // Covers the peer's close as well as an error or the 5 s time-out; a partial answer stays in
    // pending.
    if (got <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(got));
  }
}

int ExchangeOnce(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  std::string answer;
  // After a failed or short send, answer stays empty and the status is 0.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t got;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return StatusOf(answer);
}

const std::string kMeasurement =
    R"({"header":{"vantrelNumber":"93001","messageCreation":"2024-01-26T12:16:54.5+01:00",
 "sequenceNumber":7,"messageType":"vantrelcomposition"},"vantrelComposition":{"source":"VED2",
 "measurementTime":"2024-01-26T12:16:53+01:00","vantrelUnits":[
 {"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","vantrelUnit":"93001"},
 {"sortingNumber":2,"cabA":"A2","cabB":"B2","vantrelUnit":"93002"}]}})";

const std::string& PostRequest(bool keep_alive) {
  auto make = [](const std::string& connection) {
    return "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: 127.0.0.1\r\n" + connection +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(kMeasurement.size()) + "\r\n\r\n" +
           kMeasurement;
  };
  // Built once, on first use, so the returned reference stays valid.
  static const std::string closing = make("Connection: close\r\n");
  static const std::string kept = make("");
  return keep_alive ? kept : closing;
}

double MillisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string ServiceBinary(const char* built) {
  const char* chosen = std::getenv("VANTREL_SERVICE_BINARY");
  // A variable set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

double ProcessorSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields follow the last ")".
  const auto close = stat.rfind(')');
  // An unreadable file leaves stat empty and ends here too.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  // Both are in clock ticks: 250 + 50 at 100 ticks a second gives 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
