#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/util/budget.h"
#include "pkg/util/context.h"
#include "pkg/util/http.h"
#include "pkg/util/waitgroup.h"

namespace async {

inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
inline constexpr std::chrono::seconds kShutdownTimeout{10};
// Request line plus headers, and body, each bounded separately.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
// What a connection may hold for an ordinary request (its read buffer, header fields and body)
// outside the budget: probes and VED2's own posts are never refused for memory.
inline constexpr std::size_t kRequestShareBytes = std::size_t{16} << 10;
// What all connections together may hold beyond their shares. A request that needs more finds
// the budget spent and is answered 503.
inline constexpr std::size_t kRequestBudgetBytes = std::size_t{64} << 20;

struct ServerOptions {
  // Every request's context derives from it; the shutdown function also cancels the
  // requests' contexts before it waits for them. Empty means Background().
  util::ContextPtr ctx;
  std::chrono::nanoseconds read_header_timeout = kReadHeaderTimeout;
  std::chrono::nanoseconds shutdown_timeout = kShutdownTimeout;
  // What requests hold beyond their shares; handlers may count what their waiting requests keep
  // in it too. Empty means one of NewRequestBudget's own.
  std::shared_ptr<util::MemoryBudget> budget;
  // Told of each request the server refuses by itself because the budget is spent.
  util::AnswerObserver on_refusal;
};

// A budget of kRequestBudgetBytes beyond shares of kRequestShareBytes. Once a crowd that used it
// heavily has gone, the memory the process kept for it is handed back to the system.
std::shared_ptr<util::MemoryBudget> NewRequestBudget();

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
