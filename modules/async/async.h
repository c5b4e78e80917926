#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/http.h"
#include "pkg/util/waitgroup.h"

namespace async {

inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
inline constexpr std::chrono::seconds kShutdownTimeout{10};
// Request line plus headers, and body, each bounded separately.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

struct ServerOptions {
  // Every request's context derives from it; the shutdown function also cancels the
  // requests' contexts before it waits for them. Empty means Background().
  util::ContextPtr ctx;
  std::chrono::nanoseconds read_header_timeout = kReadHeaderTimeout;
  std::chrono::nanoseconds shutdown_timeout = kShutdownTimeout;
};

// Starts an HTTP server on host:port on a thread of its own and returns at once with the
// shutdown function, which the caller calls exactly once. wg counts the server until the
// shutdown function has finished. A failure to listen is only logged.
//
// Connections are read and written by a small fixed set of threads, which also run the
// handlers: a handler must not block. One that has to wait for something hands its answer
// over (util::ResponseWriter::HandOver) and returns; the request then holds no thread, and
// gives up (its hand-over's context ends) when its client goes away or the server shuts down.
std::function<void()> StartServer(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                  util::Handler h);
std::function<void()> StartServer(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                  util::Handler h, ServerOptions opts);

}  // namespace async
