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

}  // namespace testsupport
