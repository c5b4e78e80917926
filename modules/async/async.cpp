#include "async/async.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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
// How long a connection's thread waits for the next connection before it ends.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

// What serving ends with after the shutdown function closed the listener.
const util::Error ErrServerClosed = util::Error::New("http: Server closed");

struct Conn {
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  // Guarded by the server's mutex.
  bool active = false;
  bool closing = false;
};

bool IsHTTPError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// An accept failure that the next attempt may not meet again (as descriptor exhaustion).
bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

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

  // Body of the serving thread.
  void Serve() {
    util::Error err = Listen();
    if (!err) err = AcceptLoop();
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
      work_cv_.notify_all();
      for (Conn* c : conns_) {
        if (c->active || c->closing) continue;
        c->closing = true;
        // Runs on the connection's own thread, which is waiting for a request header.
        asio::post(c->ioc, [c] { c->stream->close(); });
      }
    }
    asio::post(ioc_, [this] {
      closed_ = true;
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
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
    return {};
  }

  util::Error AcceptLoop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutting_down_) {
        beast::error_code ec;
        acceptor_.close(ec);
        return ErrServerClosed;
      }
    }
    DoAccept();
    ioc_.run();
    return accept_err_ ? accept_err_ : ErrServerClosed;
  }

  void DoAccept() {
    auto conn = std::make_shared<Conn>();
    conn->stream.emplace(conn->ioc);
    acceptor_.async_accept(conn->stream->socket(), [this, conn](beast::error_code ec) {
      if (closed_ || ec == asio::error::operation_aborted) {
        accept_err_ = ErrServerClosed;
        return;
      }
      if (ec) {
        if (!IsTemporaryAcceptError(ec)) {
          accept_err_ = util::Error::New(fmt::format("accept tcp {}: {}", addr_, ec.message()));
          return;
        }
        retry_delay_ = retry_delay_.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(retry_delay_ * 2, std::chrono::milliseconds(1000));
        retry_.expires_after(retry_delay_);
        retry_.async_wait([this](beast::error_code wec) {
          if (wec || closed_) {
            accept_err_ = ErrServerClosed;
            return;
          }
          DoAccept();
        });
        return;
      }
      retry_delay_ = std::chrono::milliseconds(0);
      StartConn(conn);
      DoAccept();
    });
  }

  void StartConn(const std::shared_ptr<Conn>& conn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (shutting_down_) {
        conn->stream->close();
        return;
      }
      conns_.insert(conn.get());
      // A thread that has served its connection takes the next one: creating and ending a
      // thread for every request costs more than the request itself.
      if (idle_workers_ > handoff_.size()) {
        handoff_.push_back(conn);
        work_cv_.notify_one();
        return;
      }
    }
    try {
      // A thread per connection: a handler may block for long (a full queue) without
      // stalling the health probes on other connections.
      std::thread([self = shared_from_this(), conn] { self->Work(conn); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> g(mu_);
      conns_.erase(conn.get());
      conn->stream->close();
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
      s_.cv_.notify_all();
    }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

   private:
    Server& s_;
    Conn& c_;
  };

  // Body of a connection's thread: serves it, then waits a while for another one.
  void Work(std::shared_ptr<Conn> c) {
    while (c) {
      ServeConn(c);
      c.reset();
      std::unique_lock<std::mutex> lk(mu_);
      ++idle_workers_;
      work_cv_.wait_for(lk, kWorkerIdleTime, [&] { return !handoff_.empty() || shutting_down_; });
      --idle_workers_;
      if (!handoff_.empty()) {
        c = std::move(handoff_.front());
        handoff_.pop_front();
      }
    }
  }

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
      c.ioc.restart();
      c.ioc.run();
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
    c.ioc.restart();
    c.ioc.run();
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

  // Used only on the serving thread.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer retry_{ioc_};
  std::chrono::milliseconds retry_delay_{0};
  bool closed_ = false;
  util::Error accept_err_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool serve_ended_ = false;
  int active_ = 0;
  std::set<Conn*> conns_;
  // Accepted connections waiting for an idle thread, and the threads waiting for one.
  std::condition_variable work_cv_;
  std::deque<std::shared_ptr<Conn>> handoff_;
  std::size_t idle_workers_ = 0;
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
