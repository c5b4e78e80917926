#pragma once

// The one implementation of Connection. Users hold it as a Connection; the declaration is
// here for the module's own tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <proton/connection_options.hpp>

#include "modules/qoamqp/proton_bridge.h"
#include "modules/qoamqp/qoamqp.h"

namespace qoamqp {

inline constexpr std::chrono::nanoseconds newSenderTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds newReceiverTimeout = std::chrono::seconds(5);
inline constexpr int receiverCredit = 10;
// Waits of the reconnection task in milliseconds; the last one repeats.
inline constexpr std::array<int64_t, 4> retryTimeouts = {500, 1000, 2000, 5000};

// What every dial uses, built once by NewAMQPConnection.
struct ConnectionOptions {
  std::string dialURL;        // lower-case scheme, host and explicit port; no credentials
  util::Error dialURLError;   // the endpoint does not parse: every dial fails with this
  proton::connection_options options;
};

class AMQPConnection : public Connection, public std::enable_shared_from_this<AMQPConnection> {
 public:
  AMQPConnection(std::string endpoint, ConnectionOptions options, std::shared_ptr<util::Clock> clock);
  ~AMQPConnection() override;

  util::Error AcceptMessage(const util::ContextPtr& ctx, const std::string& receiver,
                            const MessagePtr& msg) override;
  void Close() override;
  std::pair<MessagePtr, util::Error> Receive(const util::ContextPtr& ctx, const std::string& receiver,
                                             const std::string& address) override;
  util::Error Send(const util::ContextPtr& ctx, const std::string& address, const MessagePtr& msg) override;

  // Read-only views for tests.
  std::chrono::nanoseconds SendTimeoutForTest() const { return sendTimeout_; }
  std::chrono::nanoseconds ReceiveTimeoutForTest() const { return receiveTimeout_; }
  std::chrono::nanoseconds AcceptTimeoutForTest() const { return acceptMessageTimeout_; }
  int64_t MaxFailuresForTest() const { return maxFailures_; }
  const std::string& EndpointForTest() const { return endpoint_; }
  const ConnectionOptions& OptionsForTest() const { return connectionOptions_; }
  int64_t CurrentFailuresForTest() const;
  bool ConnectedForTest() const;
  std::size_t CachedSendersForTest() const;

  // Lets a test place events between two steps of a connect. The hook runs without locks held:
  // with SessionMade on the connecting thread once the session is made, before the connection
  // is marked connected; with LossRecorded on the client's thread once a reported loss of a
  // connection has been taken into account. The id is the connection's.
  enum class TestPoint { SessionMade, LossRecorded };
  void SetHookForTest(std::function<void(TestPoint, uint64_t)> hook);

 private:
  friend std::pair<std::shared_ptr<Connection>, util::Error> NewAMQPConnection(const util::ContextPtr&,
                                                                               util::WaitGroup&, const Config&,
                                                                               std::shared_ptr<util::Clock>);

  // Checks the state and, when usable, counts the caller as in flight in one locked step.
  util::Error enterOperation(std::optional<uint64_t>* session, bool count);
  util::Error operationalCheckLocked() const;
  std::pair<detail::LinkHandle, util::Error> getOrCreateSender(const util::ContextPtr& ctx, uint64_t session,
                                                               const std::string& address);
  std::pair<uint64_t, util::Error> getOrCreateReceiver(const util::ContextPtr& ctx, uint64_t session,
                                                       const std::string& name, const std::string& address);
  std::optional<detail::LinkHandle> getSender(const std::string& address);
  void setSender(const std::string& address, detail::LinkHandle link);
  std::optional<detail::LinkHandle> getReceiver(const std::string& name);
  void setReceiver(const std::string& name, detail::LinkHandle link);
  void incrementErrorCount();
  void closeCurrentConnections();
  // The client saw the transport of connection conn end; a later connection is not touched.
  void connectionLost(uint64_t conn);

  util::Error connect(const util::ContextPtr& ctx, bool resetFailures);
  util::Error establishConnection(const util::ContextPtr& ctx);
  util::Error establishSession(const util::ContextPtr& ctx);
  util::Error reconnect();
  void reconnectionLoop(const util::ContextPtr& ctx, util::WaitGroup& wg, std::function<util::Error()> fn);

  logging::Entry log() const;

  // The state lock guards conn_, session_, currentFailures_, connected_, destroyed_,
  // lostSinceDial_ and testHook_.
  mutable std::mutex stateMu_;
  std::optional<uint64_t> conn_;
  std::optional<uint64_t> session_;
  int64_t currentFailures_ = 0;
  bool connected_ = false;
  bool destroyed_ = false;
  // Connections whose loss the client reported since the last dial began: the id of a dial is
  // known only once it returns, and its loss may be reported before that.
  std::vector<uint64_t> lostSinceDial_;
  std::function<void(TestPoint, uint64_t)> testHook_;

  mutable std::shared_mutex sendersLock_;
  std::map<std::string, detail::LinkHandle> senders_;
  mutable std::shared_mutex receiversLock_;
  std::map<std::string, detail::LinkHandle> receivers_;

  const std::string endpoint_;
  const std::string maskedEndpoint_;
  std::chrono::nanoseconds sendTimeout_ = defaultSendTimeout;
  std::chrono::nanoseconds receiveTimeout_ = defaultReceiveTimeout;
  std::chrono::nanoseconds acceptMessageTimeout_ = defaultAcceptTimeout;
  int64_t maxFailures_ = defaultMaxFailures;
  const ConnectionOptions connectionOptions_;
  // Paces the reconnection task.
  const std::shared_ptr<util::Clock> clock_;
  util::WaitGroup operationCalls_;

  std::unique_ptr<detail::ProtonBridge> bridge_;
};

// The client's trace line with the password of a SASL PLAIN initial response masked: in the
// frame trace the part after the user name, in the raw trace all from the sasl-init frame on.
std::string MaskSASLSecret(std::string_view message);

// Builds the dial URL and the client options for an endpoint and an authentication choice.
ConnectionOptions BuildConnectionOptions(const std::string& endpoint, const Config& cfg);

}  // namespace qoamqp
