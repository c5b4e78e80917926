#pragma once

// One AMQP 1.0 connection with one session to a broker, with cached links and a background
// task that renews the connection whenever it is lost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <proton/message.hpp>

#include "pkg/logging/logging.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"
#include "pkg/util/waitgroup.h"

namespace qoamqp {

// How the connection authenticates; only the four values below are valid (case matters).
class AuthenticationType {
 public:
  AuthenticationType() = default;
  AuthenticationType(std::string v) : v_(std::move(v)) {}
  AuthenticationType(const char* v) : v_(v ? v : "") {}

  const std::string& String() const { return v_; }
  bool Valid() const;
  friend bool operator==(const AuthenticationType&, const AuthenticationType&) = default;

 private:
  std::string v_;
};

// No SASL mechanism chosen by the module (user information in the URL still gives PLAIN).
inline const AuthenticationType AuthenticationNone{""};
// ANONYMOUS for an empty or "anonymous" credential, otherwise PLAIN.
inline const AuthenticationType AuthenticationSASL{"SASL"};
// Credential and secret become the URL's user information.
inline const AuthenticationType AuthenticationAzureSB{"AZURESB"};
inline const AuthenticationType AuthenticationAnonymous{"ANONYMOUS"};

struct Config {
  std::string Url;
  AuthenticationType Authentication;
  std::string Credential;
  std::string Secret;
  std::chrono::nanoseconds SendTimeout{0};           // <= 0: 5 s
  std::chrono::nanoseconds ReceiveTimeout{0};        // <= 0: 5 s
  std::chrono::nanoseconds AcceptMessageTimeout{0};  // <= 0: 5 s
  int64_t MaxFailuresUntilReconnect = 0;             // <= 0: 10
  std::string Identifier;                            // container id; empty: the client's own
  bool DebugTLS = false;

  // The first rule the settings break, or no error.
  util::Error Validate() const;
};

inline constexpr std::chrono::nanoseconds defaultSendTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds defaultReceiveTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds defaultAcceptTimeout = std::chrono::seconds(5);
inline constexpr int64_t defaultMaxFailures = 10;

extern const util::Error ErrSend;              // "failed to send amqp message on address"
extern const util::Error ErrReceive;           // "failed to receive amqp message on address"
extern const util::Error ErrReceiverNotFound;  // "receiver not found"
extern const util::Error ErrNotAccepted;       // "message not accepted"
extern const util::Error ErrNoConnection;      // "no connection established with AMQP server"
extern const util::Error ErrDestroyed;         // "amqp connection instance destroyed"

// Messages are shared so a received one can be accepted later by identity.
using MessagePtr = std::shared_ptr<proton::message>;

// The connection as its users see it. Safe to use from any number of threads.
class Connection {
 public:
  virtual ~Connection() = default;
  // Settles a message that Receive returned on the named receiver with the outcome accepted.
  virtual util::Error AcceptMessage(const util::ContextPtr& ctx, const std::string& receiver,
                                    const MessagePtr& msg) = 0;
  // Ends the connection for good.
  virtual void Close() = 0;
  // The next message of the named receiver, opened on address at its first use.
  virtual std::pair<MessagePtr, util::Error> Receive(const util::ContextPtr& ctx, const std::string& receiver,
                                                     const std::string& address) = 0;
  // Publishes msg to address and waits for the broker's outcome.
  virtual util::Error Send(const util::ContextPtr& ctx, const std::string& address, const MessagePtr& msg) = 0;
};

// Builds the connection, connects once and starts the reconnection task, counted in wg,
// which ends when ctx ends or the connection is closed. An unreachable broker is no error.
// The task's waits between attempts run on clock; the time limits of the AMQP operations
// are waits on real time.
std::pair<std::shared_ptr<Connection>, util::Error> NewAMQPConnection(const util::ContextPtr& ctx,
                                                                      util::WaitGroup& wg, const Config& cfg,
                                                                      std::shared_ptr<util::Clock> clock);

// Routes the AMQP client library's own log output into the module logger (debug level),
// so nothing foreign reaches standard error. Safe to call more than once.
void InstallProtonLogSink();

// The module's logger: the process logger with package "qoamqp".
logging::Entry Logger();

}  // namespace qoamqp
