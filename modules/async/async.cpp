#include "async/async.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/socket.h>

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
constexpr std::size_t kLingerChunk = 4096;
// Threads that read and write every connection; handlers never run on them.
constexpr int kIoThreads = 2;
// A connection reads little while it gets little, so that thousands of idle, half-sent or
// slowly sent requests cost a few hundred bytes each.
constexpr std::size_t kFirstRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;
// What a connection may hold unparsed: a whole header and the first bytes read with it.
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + kMaxRead;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::milliseconds(1000);

// What serving ends with after the shutdown function closed the listener.
const util::Error ErrServerClosed = util::Error::New("http: Server closed");

// Accept failures that belong to one connection only: the next attempt goes ahead at once.
bool IsPassingAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH ||
         e == EAGAIN || e == EWOULDBLOCK;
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only plain chunked framing is understood; anything else would be read as the body.
template <class Fields>
bool HasUnsupportedTransferCoding(const Fields& f) {
  int n = 0;
  bool chunked = false;
  for (auto [it, end] = f.equal_range(http::field::transfer_encoding); it != end; ++it) {
    ++n;
    chunked = beast::iequals(Trim(it->value()), "chunked");
  }
  return n > 1 || (n == 1 && !chunked);
}

// Logs the first failure of a kind, then nothing until that kind has succeeded again: a
// shortage hits every connection alike and would otherwise flood the log.
class Episode {
 public:
  void Failed(std::string_view what) {
    if (!in_.exchange(true, std::memory_order_relaxed)) logging::ProcessLogger().Errorf("http: {}", what);
  }
  void Ended() {
    if (in_.load(std::memory_order_relaxed)) in_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> in_{false};
};

// Threads that run handlers, so that a handler that waits (a full queue) holds only its own
// request. A thread is started when none is idle; one that stays idle for a while ends.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  explicit HandlerPool(std::chrono::nanoseconds idle_time) : idle_time_(idle_time) {}

  // False when no thread could be started for the task; the task is then dropped.
  bool Submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lk(mu_);
    if (idle_ > tasks_.size()) {
      tasks_.push_back(std::move(task));
      lk.unlock();
      cv_.notify_one();
      return true;
    }
    lk.unlock();
    auto t = std::make_shared<std::function<void()>>(std::move(task));
    try {
      std::thread([self = shared_from_this(), t]() mutable {
        Run(*t);
        t.reset();
        self->Work();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  static void Run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      logging::ProcessLogger().Errorf("http: error in handler thread: {}", e.what());
    } catch (...) {
      logging::ProcessLogger().Error("http: error in handler thread: unknown exception");
    }
    task = nullptr;
  }

  void Work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lk, idle_time_, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      Run(task);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  const std::chrono::nanoseconds idle_time_;
};

class Session;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string host, uint64_t port, util::Handler h, const ServerOptions& opts)
      : host_(std::move(host)),
        port_(port),
        addr_(fmt::format("{}:{}", host_, port_)),
        handler_(std::move(h)),
        read_header_timeout_(opts.read_header_timeout),
        shutdown_timeout_(opts.shutdown_timeout),
        pool_(std::make_shared<HandlerPool>(opts.handler_idle_time)) {
    auto [ctx, cancel] = util::WithCancel(opts.ctx ? opts.ctx : util::Background());
    req_ctx_ = std::move(ctx);
    cancel_requests_ = std::move(cancel);
  }

  const std::string& Addr() const { return addr_; }

  // Body of the serving thread: it listens, then serves as one of the event loop's threads.
  void Serve();
  void Shutdown();

 private:
  friend class Session;

  util::Error Listen();
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket sock);
  // Ends accepting, once; runs on the listener's strand.
  void EndServing(const util::Error& err);
  void RunLoop();
  void StartIoThreads();
  // Whether a loop thread may run a handler: only while another one keeps serving.
  bool TakeInlineSlot() {
    int free = inline_slots_.load(std::memory_order_acquire);
    while (free > 0 && !inline_slots_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
    }
    return free > 0;
  }
  // Once serving has ended and the last connection with it, the loop's threads end.
  void ReleaseLoopLocked() {
    if (serve_ended_ && sessions_.empty()) work_.reset();
  }

  const std::string host_;
  const uint64_t port_;
  const std::string addr_;
  const util::Handler handler_;
  const std::chrono::nanoseconds read_header_timeout_;
  const std::chrono::nanoseconds shutdown_timeout_;
  util::ContextPtr req_ctx_;
  util::CancelFunc cancel_requests_;

  asio::io_context ioc_{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  // The listener, its retry pause and its state live on one strand.
  asio::strand<asio::io_context::executor_type> accept_strand_{ioc_.get_executor()};
  tcp::acceptor acceptor_{accept_strand_};
  asio::steady_timer accept_pause_{accept_strand_};
  std::chrono::milliseconds pause_{0};
  bool ended_ = false;

  const std::shared_ptr<HandlerPool> pool_;
  // Loop threads beyond the one that must stay free for serving.
  std::atomic<int> inline_slots_{0};
  Episode accept_shortage_;
  Episode thread_shortage_;
  Episode memory_shortage_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool listening_ = false;
  bool serve_ended_ = false;
  int active_ = 0;
  std::unordered_set<Session*> sessions_;
};

// One connection. It lives as long as one of its completion handlers (or the handler task
// of its request) holds it; everything but the handler runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> srv, tcp::socket sock)
      : srv_(std::move(srv)), sock_(std::move(sock)), timer_(sock_.get_executor()), buf_(kMaxBuffered) {
    beast::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(remote);
  }

  ~Session() {
    std::lock_guard<std::mutex> g(srv_->mu_);
    srv_->sessions_.erase(this);
    if (active_) EndActiveLocked();
    srv_->ReleaseLoopLocked();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Registers the connection, then starts reading on its strand.
  void Start() {
    {
      std::lock_guard<std::mutex> g(srv_->mu_);
      if (srv_->shutting_down_) return;
      srv_->sessions_.insert(this);
    }
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->Guarded([&] { self->NextRequest(); }); });
  }

  // The shutdown's close of a connection that waits for a request.
  void CloseIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Between the shutdown's look at the sessions and its close, the weak reference tells
  // whether this one is still alive.
  std::shared_ptr<Session> Alive() { return weak_from_this().lock(); }

  bool closing_ = false;  // guarded by the server's mutex
  bool active_ = false;   // guarded by the server's mutex

 private:
  // Runs a step of this connection; what escapes it ends this connection only.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::bad_alloc&) {
      srv_->memory_shortage_.Failed("out of memory; closing connections");
      Close();
    } catch (const std::exception& e) {
      logging::ProcessLogger().Errorf("http: error serving {}: {}", remote_, e.what());
      Close();
    } catch (...) {
      logging::ProcessLogger().Errorf("http: error serving {}: unknown exception", remote_);
      Close();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
  }

  void NextRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    header_done_ = false;
    read_size_ = kFirstRead;
    // Idle connections should hold no buffer.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    ArmTimer(Clock::now() + srv_->read_header_timeout_);
    Parse();
  }

  // The header deadline; a later arm or a disarm makes an earlier expiry harmless.
  void ArmTimer(Clock::time_point at) {
    ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->Close();
    });
  }
  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void Read() {
    const std::size_t room = buf_.max_size() - buf_.size();
    if (room == 0) {
      // A header or a chunk's framing that does not fit.
      if (!header_done_) {
        RejectHeaderTooLarge();
      } else {
        Reject(Version(), http::status::bad_request, "400 Bad Request");
      }
      return;
    }
    const std::size_t want = std::min(read_size_, room);
    sock_.async_read_some(buf_.prepare(want), [self = shared_from_this(), want](beast::error_code ec, std::size_t n) {
      self->Guarded([&] { self->OnRead(ec, n, want); });
    });
  }

  void OnRead(const beast::error_code& ec, std::size_t n, std::size_t wanted) {
    if (closed_) return;
    buf_.commit(n);
    // Reads grow only while the client keeps filling them.
    if (n == wanted) read_size_ = std::min(read_size_ * 2, kMaxRead);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      Close();
      return;
    }
    Parse();
  }

  unsigned Version() const { return header_done_ ? parser_->get().version() : 11; }

  // Feeds the parser what has arrived; reads more, answers or hands the request on.
  void Parse() {
    for (;;) {
      if (header_done_ && parser_->is_done()) {
        Dispatch();
        return;
      }
      beast::error_code ec;
      if (buf_.size() > 0) {
        std::size_t used = 0;
        try {
          used = parser_->put(buf_.data(), ec);
        } catch (const std::length_error&) {
          // Beast's fields hold at most 64 KiB per name or value, and throw beyond.
          if (!header_done_) {
            RejectHeaderTooLarge();
          } else {
            Reject(Version(), http::status::bad_request, "400 Bad Request");
          }
          return;
        }
        buf_.consume(used);
      } else {
        ec = http::error::need_more;
      }
      if (ec == http::error::need_more) {
        if (!eof_) {
          Read();
          return;
        }
        // The client ended its side: between requests that is the normal end.
        if (parser_->got_some()) parser_->put_eof(ec);
        Close();
        return;
      }
      if (ec) {
        OnParseError(ec);
        return;
      }
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        DisarmTimer();
        if (!OnHeader()) return;
      }
    }
  }

  void OnParseError(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      RejectTooLarge();
    } else if (ec == http::error::header_limit) {
      RejectHeaderTooLarge();
    } else {
      Reject(Version(), http::status::bad_request, "400 Bad Request");
    }
  }

  // Returns whether reading goes on into the body.
  bool OnHeader() {
    auto& msg = parser_->get();
    if (HasUnsupportedTransferCoding(msg)) {
      Reject(msg.version(), http::status::not_implemented, "501 Not Implemented");
      return false;
    }
    if (!BeginActive()) {
      Close();
      return false;
    }
    parser_->eager(true);
    if (!parser_->is_done() && beast::iequals(msg[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->Guarded([&] {
          if (ec) {
            self->Close();
            return;
          }
          self->Parse();
        });
      });
      return false;
    }
    return true;
  }

  // Counts the connection as active from its request header until its answer is written.
  bool BeginActive() {
    if (active_counted_) return true;
    std::lock_guard<std::mutex> g(srv_->mu_);
    if (closing_) return false;
    active_ = true;
    active_counted_ = true;
    ++srv_->active_;
    return true;
  }
  // Returns whether the server is shutting down.
  bool EndActive() {
    std::lock_guard<std::mutex> g(srv_->mu_);
    if (active_) EndActiveLocked();
    active_counted_ = false;
    if (srv_->shutting_down_) closing_ = true;
    return srv_->shutting_down_;
  }
  void EndActiveLocked() {
    active_ = false;
    --srv_->active_;
    // Only the shutdown waits for the count; waking it on every request would cost a switch.
    if (srv_->shutting_down_ && srv_->active_ == 0) srv_->cv_.notify_all();
  }

  void Dispatch() {
    auto& msg = parser_->get();
    util::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) {
      Reject(msg.version(), http::status::bad_request, "400 Bad Request");
      return;
    }
    req.path = url->path();
    if (url->has_query()) req.query = std::string(url->encoded_query());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = remote_;
    // One context for all requests: a child per request would only add hooks to undo.
    req.ctx = srv_->req_ctx_;
    const unsigned version = msg.version();
    const bool keep_alive = msg.keep_alive();
    parser_.reset();

    // A loop thread runs the handler itself while another loop thread is left to serve
    // every other connection: a thread woken for each request costs more than the request.
    if (srv_->TakeInlineSlot()) {
      Response out;
      {
        // Given back however the handler ends, or the loop would lose a thread for good.
        struct Release {
          std::atomic<int>& slots;
          ~Release() { slots.fetch_add(1, std::memory_order_release); }
        } release{srv_->inline_slots_};
        out = Handle(req, version, keep_alive);
      }
      out->sent = SendNow(out->wire);
      Respond(std::move(out));
      return;
    }
    auto work = asio::make_work_guard(srv_->ioc_);
    const bool started = srv_->pool_->Submit(
        [self = shared_from_this(), req = std::move(req), version, keep_alive, work = std::move(work)]() mutable {
          auto out = self->Handle(req, version, keep_alive);
          out->sent = self->SendNow(out->wire);
          asio::post(self->sock_.get_executor(), [self, out = std::move(out)]() mutable {
            self->Guarded([&] { self->Respond(std::move(out)); });
          });
        });
    if (started) {
      srv_->thread_shortage_.Ended();
    } else {
      srv_->thread_shortage_.Failed("cannot start a handler thread; closing connections");
      Close();
    }
  }

  // An answer as it goes on the wire, and how much of it is out.
  struct Outgoing {
    std::string wire;
    bool keep_alive = false;
    // Bytes sent, or -1 when sending failed.
    std::ptrdiff_t sent = 0;
  };
  using Response = std::shared_ptr<Outgoing>;

  // On the handler thread, which is the only one to touch the connection while its request
  // is handled: the answer goes out at once, without waiting for a loop thread to wake.
  // Never blocks; what does not fit is written by the loop.
  std::ptrdiff_t SendNow(const std::string& wire) {
    std::size_t off = 0;
    while (off < wire.size()) {
      const ssize_t n = ::send(sock_.native_handle(), wire.data() + off, wire.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      off += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(off);
  }

  // On a handler thread: the only step that touches the request.
  Response Handle(util::Request& req, unsigned version, bool keep_alive) {
    util::RecordingResponseWriter w;
    bool failed = false;
    try {
      srv_->handler_(w, req);
    } catch (const std::exception& e) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: unknown exception", remote_);
    }
    int code = failed ? 500 : w.Code();
    if (code < 100 || code > 999) {
      logging::ProcessLogger().Errorf("http: invalid WriteHeader code {}", code);
      failed = true;
      code = 500;
    }

    auto res = std::make_unique<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(code));
    bool handler_close = false;
    if (!failed) {
      for (const auto& [k, v] : w.Header().All()) {
        if (k.empty() || !IsHeaderSafe(k) || !IsHeaderSafe(v)) continue;
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
        if (beast::iequals(k, "Connection")) {
          if (beast::iequals(v, "close")) handler_close = true;
          continue;
        }
        res->insert(k, v);
      }
      res->body() = w.Body();
    }
    if (!res->body().empty() && res->find(http::field::content_type) == res->end()) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    bool keep = keep_alive && !handler_close;
    {
      std::lock_guard<std::mutex> g(srv_->mu_);
      if (srv_->shutting_down_) keep = false;
    }
    res->keep_alive(keep);
    if (code < 200 || code == 204 || code == 304) {
      res->body().clear();
      res->erase(http::field::content_length);
    } else if (req.method == "HEAD") {
      const auto n = res->body().size();
      res->body().clear();
      res->content_length(n);
    } else {
      res->prepare_payload();
    }
    auto out = std::make_shared<Outgoing>();
    out->keep_alive = keep;
    std::ostringstream os;
    os << *res;
    out->wire = std::move(os).str();
    return out;
  }

  void Respond(Response out) {
    if (closed_) return;
    if (out->sent < 0) {
      Written(out, asio::error::broken_pipe);
      return;
    }
    const auto sent = static_cast<std::size_t>(out->sent);
    if (sent == out->wire.size()) {
      Written(out, {});
      return;
    }
    asio::async_write(sock_, asio::buffer(out->wire.data() + sent, out->wire.size() - sent),
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                        self->Guarded([&] { self->Written(out, ec); });
                      });
  }

  void Written(const Response& out, const beast::error_code& ec) {
    const bool stopping = EndActive();
    if (ec || !out->keep_alive || stopping) {
      Close();
      return;
    }
    srv_->memory_shortage_.Ended();
    NextRequest();
  }

  void RejectHeaderTooLarge() {
    Reject(11, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  // The service's bodies are JSON, so the refusal answers in the same shape as its handlers.
  void RejectTooLarge() {
    Reject(Version(), http::status::payload_too_large,
           "{\"message\":\"bad request\",\"error\":\"request body too large\"}\n", "application/json");
  }

  // Answers a request that cannot be served and ends the connection. What the client still
  // sends is read and dropped for a moment, so that closing with unread data does not reset
  // the connection before the client has read the answer.
  void Reject(unsigned version, http::status status, std::string body,
              const char* content_type = "text/plain; charset=utf-8") {
    DisarmTimer();
    if (!BeginActive()) {
      Close();
      return;
    }
    parser_.reset();
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    if (!body.empty()) res->set(http::field::content_type, content_type);
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(sock_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->Guarded([&] {
        if (ec) {
          self->EndActive();
          self->Close();
          return;
        }
        beast::error_code ignored;
        self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
        self->buf_.clear();
        self->buf_.shrink_to_fit();
        self->ArmTimer(Clock::now() + kLingerTime);
        self->Drain(0);
      });
    });
  }

  void Drain(std::size_t drained) {
    if (closed_ || drained >= kLingerBytes) {
      EndActive();
      Close();
      return;
    }
    sock_.async_read_some(buf_.prepare(kLingerChunk),
                          [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                            self->Guarded([&] {
                              self->buf_.clear();
                              if (ec) {
                                self->EndActive();
                                self->Close();
                                return;
                              }
                              self->Drain(drained + n);
                            });
                          });
  }

  std::shared_ptr<Server> srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool header_done_ = false;
  std::size_t read_size_ = kFirstRead;
  bool eof_ = false;
  bool closed_ = false;
  // Whether this request is counted; only the strand touches it.
  bool active_counted_ = false;
};

void Server::Serve() {
  util::Error err = Listen();
  if (!err) {
    std::unique_lock<std::mutex> lk(mu_);
    if (shutting_down_) {
      err = ErrServerClosed;
    } else {
      listening_ = true;
      lk.unlock();
      asio::post(accept_strand_, [self = shared_from_this()] { self->Accept(); });
      StartIoThreads();
      RunLoop();
      return;
    }
  }
  beast::error_code ec;
  acceptor_.close(ec);
  if (!err.Is(ErrServerClosed)) {
    logging::ProcessLogger().WithError(err).Error("http server stopped unexpectedly");
  }
  logging::ProcessLogger().WithError(err).Info("http server stopped");
  std::lock_guard<std::mutex> g(mu_);
  serve_ended_ = true;
  work_.reset();
  cv_.notify_all();
}

void Server::StartIoThreads() {
  for (int i = 1; i < kIoThreads; ++i) {
    try {
      std::thread([self = shared_from_this()] { self->RunLoop(); }).detach();
      inline_slots_.fetch_add(1, std::memory_order_release);
    } catch (const std::system_error&) {
      // The serving thread runs the loop alone.
      break;
    }
  }
}

void Server::RunLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      logging::ProcessLogger().Errorf("http: error in event loop: {}", e.what());
    } catch (...) {
      logging::ProcessLogger().Error("http: error in event loop: unknown exception");
    }
  }
}

void Server::Shutdown() {
  const auto deadline = Clock::now() + shutdown_timeout_;
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    shutting_down_ = true;
    for (Session* s : sessions_) {
      if (s->active_ || s->closing_) continue;
      s->closing_ = true;
      if (auto alive = s->Alive()) idle.push_back(std::move(alive));
    }
    if (listening_) {
      asio::post(accept_strand_, [self = shared_from_this()] { self->EndServing(ErrServerClosed); });
    }
  }
  for (auto& s : idle) {
    s->CloseIdle();
  }
  idle.clear();
  cancel_requests_();

  std::unique_lock<std::mutex> lk(mu_);
  bool done = cv_.wait_until(lk, deadline, [&] { return active_ == 0 && serve_ended_; });
  lk.unlock();
  if (!done) {
    logging::ProcessLogger().Infof("http server shutdown error: {}", util::ErrDeadlineExceeded.Text());
  }
  logging::ProcessLogger().Info("http server shutdown complete");
}

util::Error Server::Listen() {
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

void Server::Accept() {
  if (ended_) return;
  acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    self->OnAccept(ec, std::move(s));
  });
}

void Server::OnAccept(const beast::error_code& ec, tcp::socket sock) {
  if (ended_) return;
  if (!ec) {
    pause_ = std::chrono::milliseconds(0);
    accept_shortage_.Ended();
    try {
      std::make_shared<Session>(shared_from_this(), std::move(sock))->Start();
      memory_shortage_.Ended();
    } catch (const std::bad_alloc&) {
      memory_shortage_.Failed("out of memory; closing connections");
    } catch (const std::exception& e) {
      logging::ProcessLogger().Errorf("http: error accepting a connection: {}", e.what());
    }
    Accept();
    return;
  }
  const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
  if (e != 0 && IsPassingAcceptError(e)) {
    Accept();
    return;
  }
  if (e != 0 && IsShortageAcceptError(e)) {
    pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min(pause_ * 2, kMaxAcceptPause);
    accept_shortage_.Failed(fmt::format("accept tcp {}: {}; retrying", addr_, std::strerror(e)));
    accept_pause_.expires_after(pause_);
    accept_pause_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->Accept();
    });
    return;
  }
  EndServing(util::Error::New(fmt::format("accept tcp {}: {}", addr_, ec.message())));
}

void Server::EndServing(const util::Error& err) {
  if (ended_) return;
  ended_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  accept_pause_.cancel();
  if (!err.Is(ErrServerClosed)) {
    logging::ProcessLogger().WithError(err).Error("http server stopped unexpectedly");
  }
  logging::ProcessLogger().WithError(err).Info("http server stopped");
  std::lock_guard<std::mutex> g(mu_);
  listening_ = false;
  serve_ended_ = true;
  ReleaseLoopLocked();
  cv_.notify_all();
}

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
