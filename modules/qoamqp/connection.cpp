#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <proton/logger.h>
#include <proton/ssl.hpp>

#include "modules/qoamqp/amqp_connection.h"
#include "pkg/util/text.h"
#include "pkg/util/url.h"

namespace qoamqp {

using util::Error;

const Error ErrSend = Error::New("failed to send amqp message on address");
const Error ErrReceive = Error::New("failed to receive amqp message on address");
const Error ErrReceiverNotFound = Error::New("receiver not found");
const Error ErrNotAccepted = Error::New("message not accepted");
const Error ErrNoConnection = Error::New("no connection established with AMQP server");
const Error ErrDestroyed = Error::New("amqp connection instance destroyed");

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kSessionTimeout = std::chrono::seconds(1);
constexpr auto kRenewalTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr const char* kTLSKeyLogPath = "/tmp/tls-secrets.txt";

void ProtonLogSink(intptr_t, pn_log_subsystem_t subsystem, pn_log_level_t, const char* message) {
  Logger().WithField("subsystem", pn_logger_subsystem_name(subsystem)).Debug(MaskSASLSecret(message ? message : ""));
}


// Opened without following links and refused unless it is a regular file, since the path
// is fixed and lies in a directory that anyone can write to.
Error OpenTLSKeyLog() {
  int fd = ::open(kTLSKeyLogPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("tsldebug configuration failed");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return Error::New("tsldebug configuration failed");
  }
  // Kept open for the life of the process, as the key log would be.
  return {};
}

}  // namespace

std::string MaskSASLSecret(std::string_view message) {
  constexpr std::string_view kMask = "xxxxx";
  // The frame trace prints binary with every quote and backslash as \xNN, so the first quote
  // ends the field and "\x00" can only stand for a zero byte.
  constexpr std::string_view kResponse = "initial-response=b\"";
  constexpr std::string_view kZero = "\\x00";
  // In the raw trace, the sasl-init frame's descriptor: 0x00, ulong 0x41.
  constexpr std::string_view kRawInit = "\\x00SA";
  auto response = message.find(kResponse);
  auto raw = message.find(kRawInit);
  if (response == std::string_view::npos && raw == std::string_view::npos) return std::string(message);
  std::string out(message);
  if (response != std::string_view::npos) {
    std::size_t start = response + kResponse.size();
    std::size_t end = std::min(out.find('"', start), out.size());
    // PLAIN's response is authzid, zero, user, zero, password: the user stays readable.
    std::size_t keep = start;
    std::size_t first = out.find(kZero, start);
    if (first < end) {
      std::size_t second = out.find(kZero, first + kZero.size());
      if (second < end) keep = second + kZero.size();
    }
    out.replace(keep, end - keep, kMask);
  }
  if (raw = out.find(kRawInit); raw != std::string::npos) out.replace(raw + kRawInit.size(), std::string::npos, kMask);
  return out;
}

logging::Entry Logger() {
  static const logging::Entry entry = logging::ProcessLogger().WithField("package", "qoamqp");
  return entry;
}

void InstallProtonLogSink() {
  static std::once_flag once;
  std::call_once(once, [] { pn_logger_set_log_sink(pn_default_logger(), ProtonLogSink, 0); });
}

ConnectionOptions BuildConnectionOptions(const std::string& endpoint, const Config& cfg) {
  ConnectionOptions out;
  auto& o = out.options;
  if (cfg.Authentication == AuthenticationSASL) {
    if (cfg.Credential.empty() || cfg.Credential == "anonymous") {
      o.sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
    } else {
      o.sasl_enabled(true).sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true);
      o.user(cfg.Credential).password(cfg.Secret);
    }
  } else if (cfg.Authentication != AuthenticationAzureSB) {
    o.sasl_enabled(false);
  }
  if (!cfg.Identifier.empty()) o.container_id(cfg.Identifier);

  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) {
    out.dialURLError = Error::New(fmt::format("invalid url {}: {}", util::MaskURLPassword(endpoint),
                                              parsed.error().message()));
    return out;
  }
  const std::string scheme = util::ToLowerASCII(parsed->scheme());
  if (scheme != "amqp" && scheme != "amqps") {
    out.dialURLError = Error::New(fmt::format("unsupported url scheme {}", scheme));
    return out;
  }
  // Proton compares the scheme case-sensitively and looks a missing port up by service name.
  std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                   : (scheme == "amqps" ? "5671" : "5672");
  out.dialURL = scheme + "://" + std::string(parsed->encoded_host()) + ":" + port;
  if (scheme == "amqps") o.ssl_client_options(proton::ssl_client_options());
  // Credentials never go into the dialled URL, where the client's errors would quote them.
  if (parsed->has_userinfo()) {
    o.sasl_enabled(true).sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true);
    o.user(std::string(parsed->user())).password(std::string(parsed->password()));
  }
  return out;
}

AMQPConnection::AMQPConnection(std::string endpoint, ConnectionOptions options, std::shared_ptr<util::Clock> clock)
    : endpoint_(std::move(endpoint)),
      maskedEndpoint_(util::MaskURLPassword(endpoint_)),
      connectionOptions_(std::move(options)),
      clock_(std::move(clock)),
      bridge_(std::make_unique<detail::ProtonBridge>([this](uint64_t conn) { connectionLost(conn); })) {}

AMQPConnection::~AMQPConnection() { bridge_->Shutdown(); }

logging::Entry AMQPConnection::log() const { return Logger().WithField("endpoint", maskedEndpoint_); }

int64_t AMQPConnection::CurrentFailuresForTest() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return currentFailures_;
}

bool AMQPConnection::ConnectedForTest() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return connected_;
}

std::size_t AMQPConnection::CachedSendersForTest() const {
  std::shared_lock<std::shared_mutex> g(sendersLock_);
  return senders_.size();
}

Error AMQPConnection::operationalCheckLocked() const {
  if (destroyed_) return ErrDestroyed;
  if (!connected_) return ErrNoConnection;
  return {};
}

Error AMQPConnection::enterOperation(std::optional<uint64_t>* session, bool count) {
  std::lock_guard<std::mutex> g(stateMu_);
  if (Error err = operationalCheckLocked()) return err;
  if (count) operationCalls_.Add(1);
  *session = session_;
  return {};
}

std::optional<detail::LinkHandle> AMQPConnection::getSender(const std::string& address) {
  std::shared_lock<std::shared_mutex> g(sendersLock_);
  auto it = senders_.find(address);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

void AMQPConnection::setSender(const std::string& address, detail::LinkHandle link) {
  std::unique_lock<std::shared_mutex> g(sendersLock_);
  senders_[address] = std::move(link);
}

std::optional<detail::LinkHandle> AMQPConnection::getReceiver(const std::string& name) {
  std::shared_lock<std::shared_mutex> g(receiversLock_);
  auto it = receivers_.find(name);
  if (it == receivers_.end()) return std::nullopt;
  return it->second;
}

void AMQPConnection::setReceiver(const std::string& name, detail::LinkHandle link) {
  std::unique_lock<std::shared_mutex> g(receiversLock_);
  receivers_[name] = std::move(link);
}

namespace {

// A cached link that is gone (the peer closed or detached it) is dropped, so the caller opens
// a new one; one that another caller replaced meanwhile is left alone.
std::optional<detail::LinkHandle> Usable(std::shared_mutex& lock, std::map<std::string, detail::LinkHandle>& cache,
                                         const std::string& key, std::optional<detail::LinkHandle> link) {
  if (!link || !link->Ended()) return link;
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = cache.find(key);
  if (it != cache.end() && it->second.id == link->id) cache.erase(it);
  return std::nullopt;
}

}  // namespace

std::pair<detail::LinkHandle, Error> AMQPConnection::getOrCreateSender(const util::ContextPtr& ctx, uint64_t session,
                                                                       const std::string& address) {
  if (auto link = Usable(sendersLock_, senders_, address, getSender(address))) return {std::move(*link), {}};
  auto [octx, cancel] = util::WithTimeout(ctx, newSenderTimeout);
  auto [link, err] = bridge_->OpenSender(octx, session, address, address.starts_with("pubsub"));
  cancel();
  if (err) {
    std::lock_guard<std::mutex> g(stateMu_);
    connected_ = false;
    return {{}, err};
  }
  setSender(address, link);
  return {std::move(link), {}};
}

std::pair<uint64_t, Error> AMQPConnection::getOrCreateReceiver(const util::ContextPtr& ctx, uint64_t session,
                                                               const std::string& name, const std::string& address) {
  if (auto link = Usable(receiversLock_, receivers_, name, getReceiver(name))) return {link->id, {}};
  auto [octx, cancel] = util::WithTimeout(ctx, newReceiverTimeout);
  auto [link, err] = bridge_->OpenReceiver(octx, session, address, address.starts_with("pubsub"), receiverCredit);
  cancel();
  if (err) {
    std::lock_guard<std::mutex> g(stateMu_);
    connected_ = false;
    return {0, err};
  }
  uint64_t id = link.id;
  setReceiver(name, std::move(link));
  return {id, {}};
}

void AMQPConnection::connectionLost(uint64_t conn) {
  std::function<void(TestPoint, uint64_t)> hook;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    // Remembered for a connect under way, which may not have stored this id yet.
    lostSinceDial_.push_back(conn);
    // As for a link that cannot be opened: the reconnection task renews at its next wake-up,
    // instead of cached links to a dead connection failing one by one until the limit.
    if (conn_ == conn) connected_ = false;
    hook = testHook_;
  }
  if (hook) hook(TestPoint::LossRecorded, conn);
}

void AMQPConnection::SetHookForTest(std::function<void(TestPoint, uint64_t)> hook) {
  std::lock_guard<std::mutex> g(stateMu_);
  testHook_ = std::move(hook);
}

void AMQPConnection::incrementErrorCount() {
  int64_t reached = 0;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    if (currentFailures_ >= maxFailures_) return;
    ++currentFailures_;
    if (currentFailures_ >= maxFailures_) {
      connected_ = false;
      reached = currentFailures_;
    }
  }
  if (reached > 0) log().Errorf("failed to send amqp message {} times: session and client closed", reached);
}

Error AMQPConnection::Send(const util::ContextPtr& ctx, const std::string& address, const MessagePtr& msg) {
  // Built only for a line that is written: at the usual levels a send writes none.
  auto l = [&] { return log().WithField("address", address); };
  std::optional<uint64_t> session;
  if (Error err = enterOperation(&session, true)) {
    if (Logger().Enabled(logging::Level::Debug)) l().WithError(err).Debug("exiting send amqp call early");
    return err;
  }
  util::WaitGroup::Guard inFlight(operationCalls_);
  if (!msg) return util::Wrap(ErrSend, Error::New("no message given"));
  if (!session) return util::Wrap(ErrSend, ErrNoConnection);
  auto [link, err] = getOrCreateSender(ctx, *session, address);
  if (err) return util::Wrap(ErrSend, err);
  auto [sctx, cancel] = util::WithTimeout(ctx, sendTimeout_);
  Error sendErr = bridge_->Send(sctx, link, *msg);
  cancel();
  if (sendErr) {
    incrementErrorCount();
    if (Logger().Enabled(logging::Level::Debug)) l().WithError(sendErr).Debug("error sending message");
    return util::Wrap(ErrSend, sendErr);
  }
  if (Logger().Enabled(logging::Level::Debug)) l().Debug("successfully sent message on queue");
  return {};
}

std::pair<MessagePtr, Error> AMQPConnection::Receive(const util::ContextPtr& ctx, const std::string& receiver,
                                                     const std::string& address) {
  auto l = log().WithFields({{"address", address}, {"receiver", receiver}});
  std::optional<uint64_t> session;
  if (Error err = enterOperation(&session, true)) {
    l.WithError(err).Debug("exiting receive amqp call early");
    return {nullptr, err};
  }
  util::WaitGroup::Guard inFlight(operationCalls_);
  if (!session) return {nullptr, util::Wrap(ErrReceive, ErrNoConnection)};
  auto [link, err] = getOrCreateReceiver(ctx, *session, receiver, address);
  if (err) return {nullptr, util::Wrap(ErrReceive, err)};
  auto [rctx, cancel] = util::WithTimeout(ctx, receiveTimeout_);
  auto [msg, recvErr] = bridge_->Receive(rctx, link);
  cancel();
  if (recvErr) {
    incrementErrorCount();
    l.WithError(recvErr).Debug("error receiving message");
    return {nullptr, util::Wrap(ErrReceive, recvErr)};
  }
  l.Debug("successfully received message from queue");
  return {msg, {}};
}

Error AMQPConnection::AcceptMessage(const util::ContextPtr& ctx, const std::string& receiver, const MessagePtr& msg) {
  std::optional<uint64_t> session;
  if (Error err = enterOperation(&session, false)) {
    log().WithFields({{"receiver", receiver}, {"error", err}}).Debug("exiting accept message amqp call early");
    return err;
  }
  auto link = getReceiver(receiver);
  if (!link) return ErrReceiverNotFound;
  auto [actx, cancel] = util::WithTimeout(ctx, acceptMessageTimeout_);
  Error err = msg ? bridge_->Accept(actx, link->id, msg) : Error::New("no message given");
  cancel();
  if (err) {
    Logger().WithError(err).Error("failed to mark message as accepted");
    return util::Wrap(ErrNotAccepted, err);
  }
  return {};
}

void AMQPConnection::closeCurrentConnections() {
  {
    std::lock_guard<std::mutex> g(stateMu_);
    connected_ = false;
  }
  operationCalls_.Wait();
  std::unique_lock<std::shared_mutex> sendersGuard(sendersLock_);
  for (const auto& [address, link] : senders_) {
    auto [cctx, cancel] = util::WithTimeout(util::Background(), kCloseTimeout);
    if (Error err = bridge_->CloseLink(cctx, link.id)) {
      log().WithFields({{"address", address}, {"error", err}}).Error("failed to close sender");
    }
    cancel();
  }
  std::unique_lock<std::shared_mutex> receiversGuard(receiversLock_);
  for (const auto& [name, link] : receivers_) {
    auto [cctx, cancel] = util::WithTimeout(util::Background(), kCloseTimeout);
    if (Error err = bridge_->CloseLink(cctx, link.id)) {
      log().WithFields({{"address", name}, {"error", err}}).Error("failed to close receiver");
    }
    cancel();
  }
  std::optional<uint64_t> session, conn;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    session = session_;
    conn = conn_;
  }
  if (session) {
    auto [cctx, cancel] = util::WithTimeout(util::Background(), kCloseTimeout);
    if (Error err = bridge_->CloseSession(cctx, *session)) log().WithError(err).Error("failed to close session");
    cancel();
  }
  if (conn) {
    // Bounded so that a dead peer cannot hold up a renewal or the shutdown.
    auto [cctx, cancel] = util::WithTimeout(util::Background(), kCloseTimeout);
    if (Error err = bridge_->CloseConnection(cctx, *conn)) log().WithError(err).Error("failed to close connection");
    cancel();
  }
  senders_.clear();
  receivers_.clear();
  std::lock_guard<std::mutex> g(stateMu_);
  conn_.reset();
  session_.reset();
}

void AMQPConnection::Close() {
  {
    std::lock_guard<std::mutex> g(stateMu_);
    destroyed_ = true;
  }
  closeCurrentConnections();
  // Nothing can use the client any more; a renewal under way now fails at once.
  bridge_->Shutdown();
}

Error AMQPConnection::establishConnection(const util::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> g(stateMu_);
    if (conn_) return {};
    // Before the dial, so that a loss of the new connection reported at any moment is kept.
    lostSinceDial_.clear();
  }
  log().Debug("dialing AMQP endpoint");
  Error err = connectionOptions_.dialURLError;
  uint64_t id = 0;
  if (!err) {
    auto [dctx, cancel] = util::WithTimeout(ctx, kDialTimeout);
    std::tie(id, err) = bridge_->Dial(dctx, connectionOptions_.dialURL, connectionOptions_.options);
    cancel();
  }
  if (err) {
    log().WithError(err).Error("failed dialing AMQP server");
    return Error::New(fmt::format("connection failed to {}", maskedEndpoint_));
  }
  std::lock_guard<std::mutex> g(stateMu_);
  conn_ = id;
  return {};
}

Error AMQPConnection::establishSession(const util::ContextPtr& ctx) {
  std::optional<uint64_t> conn;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    if (session_) return {};
    conn = conn_;
  }
  log().Debug("trying to establish a session");
  if (!conn) {
    log().Error(ErrNoConnection.Text());
    return Error::Wrapf(fmt::format("session connection failed to {}: {}", maskedEndpoint_, ErrNoConnection.Text()),
                        {ErrNoConnection});
  }
  auto [sctx, cancel] = util::WithTimeout(ctx, kSessionTimeout);
  auto [id, err] = bridge_->OpenSession(sctx, *conn);
  cancel();
  if (err) {
    log().WithError(err).Error("failed establishing a session with AMQP server");
    return Error::Wrapf(fmt::format("session connection failed to {}: {}", maskedEndpoint_, err.Text()), {err});
  }
  std::lock_guard<std::mutex> g(stateMu_);
  session_ = id;
  return {};
}

Error AMQPConnection::connect(const util::ContextPtr& ctx, bool resetFailures) {
  if (Error err = establishConnection(ctx)) return err;
  if (Error err = establishSession(ctx)) return err;
  std::function<void(TestPoint, uint64_t)> hook;
  std::optional<uint64_t> made;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    hook = testHook_;
    made = conn_;
  }
  if (hook && made) hook(TestPoint::SessionMade, *made);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    // A loss reported since the dial began must not be overwritten, or the connection would
    // count as connected until a send failed; left disconnected, it is renewed again.
    bool lost = !conn_ || std::find(lostSinceDial_.begin(), lostSinceDial_.end(), *conn_) != lostSinceDial_.end();
    if (!lost) {
      connected_ = true;
      // In the same step, so no failure of the old connection counts against the new one.
      if (resetFailures) currentFailures_ = 0;
      return {};
    }
  }
  log().Error("connection to AMQP server lost while connecting");
  return Error::New(fmt::format("connection to {} lost while connecting", maskedEndpoint_));
}

Error AMQPConnection::reconnect() {
  closeCurrentConnections();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kRenewalTimeout);
  Error err = connect(ctx, true);
  cancel();
  return err;
}

void AMQPConnection::reconnectionLoop(const util::ContextPtr& ctx, util::WaitGroup& wg,
                                      std::function<Error()> fn) {
  wg.Add(1);
  std::thread([self = shared_from_this(), ctx, &wg, fn = std::move(fn)]() mutable {
    util::WaitGroup::Guard done(wg);
    // Released before the wait group is marked done, so a waiter sees the connection gone
    // when it held the last reference.
    auto me = std::move(self);
    auto reconnectFunction = std::move(fn);
    std::size_t current = 0;
    for (;;) {
      me->clock_->WaitFor(ctx, std::chrono::milliseconds(retryTimeouts[current]));
      if (ctx->Done()) {
        Logger().Debug("closing amqp reconnection loop");
        return;
      }
      {
        std::lock_guard<std::mutex> g(me->stateMu_);
        if (me->destroyed_) {
          Logger().Debug("closing amqp reconnection loop - instance destroyed");
          return;
        }
        if (me->connected_) continue;
      }
      me->log().Debug("reconnecting to amqp server");
      if (Error err = reconnectFunction()) {
        if (current < retryTimeouts.size() - 1) ++current;
        me->log().WithError(err).Errorf("failed to connect to AMQP endpoint retrying in {}ms", retryTimeouts[current]);
        continue;
      }
      me->log().Info("session re-established");
      current = 0;
    }
  }).detach();
}

std::pair<std::shared_ptr<Connection>, Error> NewAMQPConnection(const util::ContextPtr& ctx, util::WaitGroup& wg,
                                                                const Config& cfg, std::shared_ptr<util::Clock> clock) {
  InstallProtonLogSink();
  std::string endpoint = cfg.Url;
  if (cfg.Authentication == AuthenticationAzureSB) {
    auto parsed = boost::urls::parse_uri_reference(cfg.Url);
    if (!parsed) {
      Logger().WithField("error", parsed.error().message()).Errorf("failed to parse AMQP url {}",
                                                                     util::MaskURLPassword(cfg.Url));
      return {nullptr, Error::New("azuresb configuration failed")};
    }
    boost::urls::url u(*parsed);
    u.set_user(cfg.Credential);
    u.set_password(cfg.Secret);
    endpoint = std::string(u.buffer());
  }
  if (cfg.DebugTLS && cfg.Url.starts_with("amqps")) {
    Logger().Warn("enabling keylogging for tls tracing in wireshark");
    if (Error err = OpenTLSKeyLog()) return {nullptr, err};
    Logger().Warn("the AMQP client cannot export TLS session keys; the key log stays empty");
  }

  auto conn = std::make_shared<AMQPConnection>(endpoint, BuildConnectionOptions(endpoint, cfg), std::move(clock));
  if (cfg.SendTimeout.count() > 0) conn->sendTimeout_ = cfg.SendTimeout;
  if (cfg.ReceiveTimeout.count() > 0) conn->receiveTimeout_ = cfg.ReceiveTimeout;
  if (cfg.AcceptMessageTimeout.count() > 0) conn->acceptMessageTimeout_ = cfg.AcceptMessageTimeout;
  if (cfg.MaxFailuresUntilReconnect > 0) conn->maxFailures_ = cfg.MaxFailuresUntilReconnect;

  if (Error err = conn->connect(ctx, false)) {
    conn->log().WithError(err).Error("failed to connect to AMQP endpoint");
  } else {
    conn->log().Info("session established");
  }
  AMQPConnection* raw = conn.get();
  conn->reconnectionLoop(ctx, wg, [raw] { return raw->reconnect(); });
  return {conn, {}};
}

}  // namespace qoamqp
