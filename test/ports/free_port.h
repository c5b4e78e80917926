#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago, for a server a test starts by port
// number. It is drawn at random below the kernel's ephemeral range: a port-0 bind or an
// outgoing connection of any other test cannot take it in the meantime, and tests running
// side by side rarely draw the same one.
inline uint16_t FreePort() {
  int ephemeral_low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeral_low;
  if (ephemeral_low < 12000) ephemeral_low = 32768;
  const int low = ephemeral_low > 22000 ? ephemeral_low - 10000 : 10000;
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(low, ephemeral_low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}

// A TCP socket bound to 127.0.0.1:port (0: the kernel picks), never listening; -1 when the
// bind fails. With reuse (SO_REUSEADDR) it binds beside the TIME_WAIT connections of a server
// that has just left the port, and only another SO_REUSEADDR socket bound to that very port
// could join it.
inline int BoundSocket(uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port a socket is bound to; 0 when it has none.
inline uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A port on 127.0.0.1 where nobody listens, for as long as the object lives: a connect to it
// is refused (ECONNREFUSED). A port that was merely free a moment ago may meanwhile carry
// another test's server, which answers; this one stays bound without SO_REUSEADDR, so no
// other socket can bind it, and the kernel gives it to no outgoing connection either.
class ClosedPort {
 public:
  ClosedPort() : fd_(BoundSocket(0, false)), port_(BoundPort(fd_)) {}
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no socket could be bound.
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace testsupport
