#pragma once

// The bridge between caller threads and one Proton container running on its own thread.
// Callers hold only numeric ids; every Proton object lives on the container thread and is
// reached through posted jobs whose results are awaited under the caller's context. Jobs go
// to the container's work queue, except sends, which go to their connection's own work queue
// (thread-safe by design, reached under a lock that its connection's end also takes).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <proton/connection_options.hpp>
#include <proton/message.hpp>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace qoamqp::detail {

// A result set once; unlike util::OneShot the setter learns whether it won, so a value
// that arrives after the waiter gave up is never lost silently.
template <typename T>
class Slot {
 public:
  // Callers keep the slot alive for the call, so the notify may follow the unlock: the woken
  // waiter then does not run straight into the held lock.
  bool TrySet(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> Wait(const util::ContextPtr& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ctx->WaitOn(lk, cv_, [&] { return value_.has_value(); })) return value_;
    return std::nullopt;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(mu_);
    return value_.has_value();
  }
  T Get() {
    std::lock_guard<std::mutex> g(mu_);
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

using MessagePtr = std::shared_ptr<proton::message>;

// An open link as callers hold it. The flag is set on the client's thread once the link is
// gone (ended by the peer, by its session or connection, or by the client), so a caller can
// tell without asking the client's thread.
struct LinkHandle {
  uint64_t id = 0;
  uint64_t conn = 0;  // the connection the link belongs to
  std::shared_ptr<const std::atomic<bool>> ended;
  bool Ended() const { return !ended || ended->load(std::memory_order_acquire); }
};

class ProtonBridge {
 public:
  // onConnectionLost runs on the client's thread when the transport of a dialled connection
  // closes or fails, with that connection's id; it must not wait for the bridge.
  explicit ProtonBridge(std::function<void(uint64_t)> onConnectionLost = nullptr);
  ~ProtonBridge();
  ProtonBridge(const ProtonBridge&) = delete;
  ProtonBridge& operator=(const ProtonBridge&) = delete;

  // Stops the container and joins its thread; every open thing is dropped. Idempotent.
  void Shutdown();

  // Opens a connection (protocol header, SASL, open) and waits for the peer's open.
  std::pair<uint64_t, util::Error> Dial(const util::ContextPtr& ctx, const std::string& url,
                                        const proton::connection_options& opts);
  std::pair<uint64_t, util::Error> OpenSession(const util::ContextPtr& ctx, uint64_t conn);
  // A sender link whose source carries the capability "topic" when topic is set.
  std::pair<LinkHandle, util::Error> OpenSender(const util::ContextPtr& ctx, uint64_t session,
                                                const std::string& address, bool topic);
  std::pair<LinkHandle, util::Error> OpenReceiver(const util::ContextPtr& ctx, uint64_t session,
                                                  const std::string& address, bool topic, int credit);
  // Sends unsettled and waits for the outcome; rejected is an error, any other outcome is not.
  // The message is encoded on the calling thread before the call hands over, so the caller
  // may change or drop it as soon as the call returns.
  util::Error Send(const util::ContextPtr& ctx, const LinkHandle& link, const proton::message& msg);
  // The next message that arrived on the receiver link.
  std::pair<MessagePtr, util::Error> Receive(const util::ContextPtr& ctx, uint64_t link);
  // Accepts a message that Receive returned on this link.
  util::Error Accept(const util::ContextPtr& ctx, uint64_t link, const MessagePtr& msg);
  // Closing something that is already gone is no error.
  util::Error CloseLink(const util::ContextPtr& ctx, uint64_t link);
  util::Error CloseSession(const util::ContextPtr& ctx, uint64_t session);
  util::Error CloseConnection(const util::ContextPtr& ctx, uint64_t conn);

 private:
  class Handler;
  // Runs job on the client's thread; false once the client has stopped.
  template <typename F>
  bool Post(F&& job);

  std::unique_ptr<Handler> handler_;
  std::mutex mu_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qoamqp::detail
