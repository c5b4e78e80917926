#pragma once

// The bridge between caller threads and one Proton container running on its own thread.
// Callers hold only numeric ids; every Proton object lives on the container thread and is
// reached through posted jobs whose results are awaited under the caller's context. Jobs go
// to the container's work queue, except sends, which go to their connection's own work queue
// (thread-safe by design, reached under a lock that its connection's end also takes).

#include <atomic>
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
#include "pkg/util/oneshot.h"

namespace qoamqp::detail {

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
  // Posts body(result) and waits for result under ctx. On time-out a late result is dropped
  // and onTimeout, if any, is posted.
  template <typename T>
  T Await(const util::ContextPtr& ctx, std::function<void(const util::OneShot<T>&)> body,
          std::function<void()> onTimeout = nullptr);
  // A receiver with that credit, or a sender without one.
  std::pair<LinkHandle, util::Error> OpenLink(const util::ContextPtr& ctx, uint64_t session,
                                              const std::string& address, bool topic,
                                              std::optional<int> receiverCredit);

  std::unique_ptr<Handler> handler_;
  std::mutex mu_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qoamqp::detail
