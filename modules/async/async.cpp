#include "async/async.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "logging/logging.h"

namespace async {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
// How long a thread beyond the last one waits for the next connection before it ends.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

// What serving ends with after the shutdown function closed the listener.
const util::Error ErrServerClosed = util::Error::New("http: Server closed");

struct Conn {
  // The serving thread's own, kept for all the connections it serves.
  asio::io_context* ioc = nullptr;
  std::optional<beast::tcp_stream> stream;
  // Guarded by the server's mutex.
  bool active = false;
  bool closing = false;
};

bool IsHTTPError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// Accept failures that belong to one connection only: the next attempt goes ahead at once.
bool IsPassingAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH;
}

// A shortage the next attempt may not meet again (as descriptor exhaustion): retried after a
// growing pause.
bool IsShortageAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

bool IsHeaderSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string host, uint64_t port, util::Handler h, const ServerOptions& opts)
      : host_(std::move(host)),
        port_(port),
        addr_(fmt::format("{}:{}", host_, port_)),
        handler_(std::move(h)),
        read_header_timeout_(opts.read_header_timeout),
        shutdown_timeout_(opts.shutdown_timeout) {
    auto [ctx, cancel] = util::WithCancel(opts.ctx ? opts.ctx : util::Background());
    req_ctx_ = std::move(ctx);
    cancel_requests_ = std::move(cancel);
  }

  const std::string& Addr() const { return addr_; }

  // Body of the serving thread: it opens the listener and closes it again, while the
  // connection threads accept and serve.
  void Serve() {
    util::Error err = Listen();
    if (!err) {
      std::unique_lock<std::mutex> lk(mu_);
      if (shutting_down_) {
        err = ErrServerClosed;
      } else {
        listening_ = true;
        ++accepting_;
        lk.unlock();
        // Without a thread of its own the listener is served from here rather than not at all.
        if (!SpawnAcceptor()) {
          {
            std::lock_guard<std::mutex> g(mu_);
            ++accepting_;
          }
          AcceptAndServe();
        }
        lk.lock();
        // The listener is closed only once no thread can be inside accept any more, so its
        // descriptor cannot be handed out again under a waiting thread.
        cv_.wait(lk, [&] { return (shutting_down_ || failed_) && accepting_ == 0; });
        err = accept_err_ ? accept_err_ : ErrServerClosed;
        // From here the descriptor may be closed and its number reused: no shutdown() on it.
        listening_ = false;
      }
      lk.unlock();
      beast::error_code ec;
      acceptor_.close(ec);
    }
    if (!err.Is(ErrServerClosed)) {
      logging::ProcessLogger().WithError(err).Error("http server stopped unexpectedly");
    }
    logging::ProcessLogger().WithError(err).Info("http server stopped");
    std::lock_guard<std::mutex> g(mu_);
    serve_ended_ = true;
    cv_.notify_all();
  }

  void Shutdown() {
    const auto deadline = Clock::now() + shutdown_timeout_;
    {
      std::lock_guard<std::mutex> g(mu_);
      shutting_down_ = true;
      cv_.notify_all();
      for (Conn* c : conns_) {
        if (c->active || c->closing) continue;
        c->closing = true;
        // Runs on the connection's own thread, which is waiting for a request header.
        asio::post(*c->ioc, [c] { c->stream->close(); });
      }
      // Wakes every thread waiting in accept; later calls fail at once.
      if (listening_) ::shutdown(listen_fd_, SHUT_RDWR);
    }
    cancel_requests_();

    std::unique_lock<std::mutex> lk(mu_);
    bool done = cv_.wait_until(lk, deadline, [&] { return active_ == 0 && serve_ended_; });
    lk.unlock();
    if (!done) {
      logging::ProcessLogger().Infof("http server shutdown error: {}", util::ErrDeadlineExceeded.Text());
    }
    logging::ProcessLogger().Info("http server shutdown complete");
  }

 private:
  util::Error Listen() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutting_down_) return ErrServerClosed;
    }
    // Never narrowed: 70000 must fail rather than listen on 4464.
    if (port_ == 0 || port_ > 65535) return util::Error::New(fmt::format("listen tcp {}: invalid port", addr_));
    tcp::endpoint ep;
    if (host_.empty()) {
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_));
    } else {
      beast::error_code ec;
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host_, std::to_string(port_),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return util::Error::New(fmt::format("listen tcp {}: lookup {}: {}", addr_, host_,
                                            ec ? ec.message() : "no such host"));
      }
      ep = results.begin()->endpoint();
    }
    beast::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) return util::Error::New(fmt::format("listen tcp {}: socket: {}", addr_, ec.message()));
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return util::Error::New(fmt::format("listen tcp {}: bind: {}", addr_, ec.message()));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error::New(fmt::format("listen tcp {}: listen: {}", addr_, ec.message()));
    acceptor_.non_blocking(false, ec);
    listen_fd_ = acceptor_.native_handle();
    protocol_ = ep.protocol();
    // A waiting thread gives up after this long, so that a burst's extra threads end.
    timeval idle{};
    idle.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWorkerIdleTime).count();
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    return {};
  }

  // Starts a thread that accepts; the caller has counted it in accepting_.
  bool SpawnAcceptor() {
    try {
      std::thread([self = shared_from_this()] { self->AcceptAndServe(); }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> g(mu_);
      --accepting_;
      cv_.notify_all();
      return false;
    }
  }

  // Body of a connection thread: it accepts a connection itself and serves it, so a request
  // wakes one thread only. Before it serves, it makes sure another thread accepts: a thread
  // per connection being served, so a handler may block for long (a full queue) without
  // stalling the health probes on other connections. Threads are kept for the next
  // connections; beyond the last one, a thread that waits in vain for a while ends.
  void AcceptAndServe() {
    asio::io_context ioc;
    std::chrono::milliseconds pause{0};
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int e = errno;
      std::unique_lock<std::mutex> lk(mu_);
      if (shutting_down_ || failed_) {
        if (fd >= 0) ::close(fd);
        --accepting_;
        cv_.notify_all();
        return;
      }
      if (fd < 0) {
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (accepting_ > 1) {
            --accepting_;
            return;
          }
          continue;
        }
        if (IsPassingAcceptError(e)) continue;
        if (IsShortageAcceptError(e)) {
          pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(pause * 2, std::chrono::milliseconds(1000));
          cv_.wait_for(lk, pause, [&] { return shutting_down_ || failed_; });
          continue;
        }
        if (!accept_err_) accept_err_ = util::Error::New(fmt::format("accept tcp {}: {}", addr_, std::strerror(e)));
        failed_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        --accepting_;
        cv_.notify_all();
        return;
      }
      pause = std::chrono::milliseconds(0);
      auto conn = std::make_shared<Conn>();
      conn->ioc = &ioc;
      conns_.insert(conn.get());
      const bool spawn = --accepting_ == 0;
      if (spawn) ++accepting_;
      lk.unlock();
      if (spawn) SpawnAcceptor();

      conn->stream.emplace(ioc);
      beast::error_code ec;
      conn->stream->socket().assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        lk.lock();
        conns_.erase(conn.get());
      } else {
        ServeConn(conn);
        lk.lock();
      }
      conn.reset();
      if (shutting_down_ || failed_) return;
      ++accepting_;
    }
  }

  // Counts the connection as active from the end of its request header until its answer
  // has been written.
  class ActiveGuard {
   public:
    ActiveGuard(Server& s, Conn& c) : s_(s), c_(c) {}
    ~ActiveGuard() {
      std::lock_guard<std::mutex> g(s_.mu_);
      c_.active = false;
      --s_.active_;
      // Only the shutdown waits for the active count; waking the serving thread on every
      // request would cost a context switch each.
      if (s_.shutting_down_ && s_.active_ == 0) s_.cv_.notify_all();
    }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

   private:
    Server& s_;
    Conn& c_;
  };

  void ServeConn(const std::shared_ptr<Conn>& c) {
    beast::error_code ec;
    auto remote = c->stream->socket().remote_endpoint(ec);
    const std::string remote_addr = ec ? std::string() : FormatEndpoint(remote);
    beast::flat_buffer buf;
    while (ServeOne(*c, buf, remote_addr)) {
    }
    c->stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream->close();
    std::lock_guard<std::mutex> g(mu_);
    conns_.erase(c.get());
  }

  // Answers a request that cannot be served and ends the connection. What the client still
  // sends is read and dropped for a moment, so that closing with unread data does not reset
  // the connection before the client has read the answer.
  static void Reject(Conn& c, unsigned version, http::status status, std::string body,
                     const char* content_type = "text/plain; charset=utf-8") {
    auto& stream = *c.stream;
    http::response<http::string_body> res{status, version};
    if (!body.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
    if (ec) return;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    const auto until = Clock::now() + kLingerTime;
    while (!ec && drained < kLingerBytes && Clock::now() < until) {
      stream.expires_at(until);
      stream.async_read_some(asio::buffer(sink), [&](beast::error_code e, std::size_t n) {
        ec = e;
        drained += n;
      });
      c.ioc->restart();
      c.ioc->run();
    }
    stream.expires_never();
  }

  // The service's bodies are JSON, so the refusal answers in the same shape as its handlers.
  static void RejectTooLarge(Conn& c, unsigned version) {
    Reject(c, version, http::status::payload_too_large,
           "{\"message\":\"bad request\",\"error\":\"request body too large\"}\n", "application/json");
  }

  // Serves one request; returns whether the connection stays open for another.
  bool ServeOne(Conn& c, beast::flat_buffer& buf, const std::string& remote_addr) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutting_down_) return false;
    }
    auto& stream = *c.stream;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);

    beast::error_code ec;
    stream.expires_after(read_header_timeout_);
    http::async_read_header(stream, buf, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
    c.ioc->restart();
    c.ioc->run();
    stream.expires_never();

    const bool got_request = !ec || (IsHTTPError(ec) && ec != http::error::end_of_stream &&
                                     ec != http::error::partial_message);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (c.closing || !got_request) return false;
      c.active = true;
      ++active_;
    }
    ActiveGuard guard(*this, c);

    if (ec == http::error::body_limit) {
      RejectTooLarge(c, 11);
      return false;
    }
    if (ec == http::error::header_limit) {
      Reject(c, 11, http::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      Reject(c, 11, http::status::bad_request, "400 Bad Request");
      return false;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    if (!parser.is_done()) {
      if (beast::iequals(msg[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        http::write(stream, cont, ec);
        if (ec) return false;
      }
      http::read(stream, buf, parser, ec);
      if (ec == http::error::body_limit) {
        RejectTooLarge(c, version);
        return false;
      }
      if (ec) {
        if (IsHTTPError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
          Reject(c, version, http::status::bad_request, "400 Bad Request");
        }
        return false;
      }
    }

    util::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) {
      Reject(c, version, http::status::bad_request, "400 Bad Request");
      return false;
    }
    req.path = url->path();
    if (url->has_query()) req.query = std::string(url->encoded_query());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = remote_addr;
    // One context for all requests: a child per request would only add hooks to undo.
    req.ctx = req_ctx_;

    util::RecordingResponseWriter w;
    bool failed = false;
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: {}", remote_addr, e.what());
    } catch (...) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: unknown exception", remote_addr);
    }
    int code = failed ? 500 : w.Code();
    if (code < 100 || code > 999) {
      logging::ProcessLogger().Errorf("http: invalid WriteHeader code {}", code);
      failed = true;
      code = 500;
    }

    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(code));
    bool handler_close = false;
    if (!failed) {
      for (const auto& [k, v] : w.Header().All()) {
        if (k.empty() || !IsHeaderSafe(k) || !IsHeaderSafe(v)) continue;
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
        if (beast::iequals(k, "Connection")) {
          if (beast::iequals(v, "close")) handler_close = true;
          continue;
        }
        res.insert(k, v);
      }
      res.body() = w.Body();
    }
    if (!res.body().empty() && res.find(http::field::content_type) == res.end()) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    bool keep = msg.keep_alive() && !handler_close;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutting_down_) keep = false;
    }
    res.keep_alive(keep);
    if (code < 200 || code == 204 || code == 304) {
      res.body().clear();
      res.erase(http::field::content_length);
    } else if (req.method == "HEAD") {
      const auto n = res.body().size();
      res.body().clear();
      res.content_length(n);
    } else {
      res.prepare_payload();
    }
    http::write(stream, res, ec);
    return keep && !ec;
  }

  const std::string host_;
  const uint64_t port_;
  const std::string addr_;
  const util::Handler handler_;
  const std::chrono::nanoseconds read_header_timeout_;
  const std::chrono::nanoseconds shutdown_timeout_;
  util::ContextPtr req_ctx_;
  util::CancelFunc cancel_requests_;

  // Opened and closed on the serving thread; never run.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  int listen_fd_ = -1;
  tcp protocol_ = tcp::v4();

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool serve_ended_ = false;
  int active_ = 0;
  std::set<Conn*> conns_;
  bool listening_ = false;
  // Threads waiting in accept, or about to.
  int accepting_ = 0;
  // An accept failure that ends serving, and that failure.
  bool failed_ = false;
  util::Error accept_err_;
};

}  // namespace

std::function<void()> StartServer(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                  util::Handler h) {
  return StartServer(wg, host, port, std::move(h), ServerOptions{});
}

std::function<void()> StartServer(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                  util::Handler h, ServerOptions opts) {
  auto server = std::make_shared<Server>(host, port, std::move(h), opts);
  logging::ProcessLogger().Infof("HTTP interface starting on {}", server->Addr());
  wg.Add(1);
  try {
    std::thread([server] { server->Serve(); }).detach();
  } catch (const std::system_error& e) {
    // Reported as any other failure to serve; the shutdown function still works.
    logging::ProcessLogger().WithError(util::Error::New(e.what())).Error("http server stopped unexpectedly");
    logging::ProcessLogger().WithError(util::Error::New(e.what())).Info("http server stopped");
    server.reset();
  }
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [server, &wg, called] {
    if (called->exchange(true)) return;
    if (server) {
      server->Shutdown();
    } else {
      logging::ProcessLogger().Info("http server shutdown complete");
    }
    wg.Done();
  };
}

}  // namespace async
