#include "modules/async/async.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <malloc.h>

#include <cerrno>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "modules/async/request_parser.h"
#include "pkg/logging/logging.h"
#include "pkg/util/budget.h"
#include "pkg/util/text.h"

namespace async {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// The strand's own type rather than a type-erased executor: a waiting connection holds a
// socket and three timers of it, and thousands may wait.
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, Strand>;
using Socket = Stream::socket_type;
using Clock = std::chrono::steady_clock;

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
// What a lingering read takes at a time. Small: a crowd of refused uploads keeps every one of
// its connections ready to read, and a probe waits a round of all of them at each of its steps
// (64 KiB reads made that round several times longer; measured).
constexpr std::size_t kLingerChunk = 4096;
// What a connection reads at a time while its request waits: mostly nothing but its end.
constexpr std::size_t kWatchRead = 1024;
// Threads that read and write every connection and run its handlers: handlers never block
// (one that must wait hands its answer over), so no request holds a thread of its own.
constexpr int kIoThreads = 2;
// What a connection may hold unparsed: a whole header and the first bytes read with it (Beast
// reads at most 64 KiB at a time).
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 64 * 1024;
// Connections taken in from the listen queue at once, beside the one an accept completed with.
constexpr int kAcceptsPerTurn = 64;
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

// Only plain chunked framing is understood; anything else would be read as the body.
bool HasUnsupportedTransferCoding(const util::Headers& h) {
  const auto values = h.Values("Transfer-Encoding");
  // Values come without the white space around them.
  return values.size() > 1 || (values.size() == 1 && !util::EqualFold(values[0], "chunked"));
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

// A connection's read buffer. Before it grows, its connection is asked whether it may hold that
// much; a refusal reaches Beast's reads as http::error::buffer_overflow.
class ReadBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  ReadBuffer(std::size_t max, std::function<bool(std::size_t)> gate) : b_(max), gate_(std::move(gate)) {}

  std::size_t size() const { return b_.size(); }
  std::size_t max_size() const { return b_.max_size(); }
  std::size_t capacity() const { return b_.capacity(); }
  const_buffers_type data() const { return b_.data(); }
  const_buffers_type cdata() const { return b_.cdata(); }
  mutable_buffers_type data() { return b_.data(); }
  mutable_buffers_type prepare(std::size_t n) {
    const std::size_t len = b_.size();
    // Where the flat buffer would allocate, and how much it would then hold.
    if (n > b_.capacity() - len && n <= b_.max_size() - len &&
        !gate_(std::min(b_.max_size(), std::max(2 * len, len + n)))) {
      throw std::length_error("request memory budget spent");
    }
    return b_.prepare(n);
  }
  void commit(std::size_t n) { b_.commit(n); }
  void consume(std::size_t n) { b_.consume(n); }
  void clear() { b_.clear(); }
  void shrink_to_fit() { b_.shrink_to_fit(); }

 private:
  beast::flat_buffer b_;
  std::function<bool(std::size_t)> gate_;
};

// The method and path of a request whose header has not ended, from its request line when that
// has come whole; empty otherwise.
std::pair<std::string, std::string> SniffRequestLine(std::string_view data) {
  const auto eol = data.find("\r\n");
  if (eol == std::string_view::npos) return {};
  const std::string_view line = data.substr(0, eol);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  const auto sp2 = line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return {};
  auto url = boost::urls::parse_uri_reference(line.substr(sp + 1, sp2 - sp - 1));
  if (!url) return {};
  return {std::string(line.substr(0, sp)), std::string(url->path())};
}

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
        budget_(opts.budget ? opts.budget : NewRequestBudget()),
        on_refusal_(opts.on_refusal) {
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
  void OnAccept(const beast::error_code& ec, Socket sock);
  void StartSession(Socket sock);
  // Ends accepting, once; runs on the listener's strand.
  void EndServing(const util::Error& err);
  void RunLoop();
  void StartIoThreads();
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
  const std::shared_ptr<util::MemoryBudget> budget_;
  const util::AnswerObserver on_refusal_;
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

  Episode accept_shortage_;
  Episode memory_shortage_;

  // Where every lingering read goes. Shared, since what is read there is dropped unread: it is
  // only ever written, by the kernel, whichever connection and thread it is for.
  const std::unique_ptr<char[]> discard_ = std::make_unique<char[]>(kLingerChunk);

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool listening_ = false;
  bool serve_ended_ = false;
  int active_ = 0;
  std::unordered_set<Session*> sessions_;
};

// One connection, in the shape of Beast's asynchronous servers: reads and writes run on the
// connection's strand, and it lives as long as one of its completion handlers (or a waiting
// request's answer) holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> srv, Socket sock)
      : srv_(std::move(srv)),
        stream_(std::move(sock)),
        buf_(kMaxBuffered, [this](std::size_t cap) { return Cover(cap, parser_ ? parser_->body().capacity() : 0); }),
        held_(srv_->budget_) {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = fmt::format("{}", fmt::streamed(remote));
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
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Guarded([&] { self->NextRequest(); }); });
  }

  // The shutdown's close of a connection that waits for a request.
  void CloseIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Between the shutdown's look at the sessions and its close, the weak reference tells
  // whether this one is still alive.
  std::shared_ptr<Session> Alive() { return weak_from_this().lock(); }

  bool closing_ = false;  // guarded by the server's mutex
  bool active_ = false;   // guarded by the server's mutex

 private:
  // The answer of one request. Its handler may hand it over; the answer then goes out on this
  // connection's strand when the holder finishes it, from whatever thread that is.
  class Writer : public util::RecordingResponseWriter, public std::enable_shared_from_this<Writer> {
   public:
    Writer(std::shared_ptr<Session> session, uint64_t request) : request_(request), session_(std::move(session)) {}

    std::shared_ptr<util::PendingAnswer> HandOver() override {
      if (auto p = pending_.lock()) return p;
      if (handed_over_) return nullptr;
      handed_over_ = true;
      // A context of its own, so that this request alone gives up when its client goes.
      auto [ctx, cancel] = util::WithCancel(session_->srv_->req_ctx_);
      session_->give_up_ = std::move(cancel);
      auto p = std::make_shared<util::PendingAnswer>(*this, std::move(ctx), [self = shared_from_this()] {
        asio::post(self->session_->stream_.get_executor(),
                   [self] { self->session_->Guarded([&] { self->session_->Resume(*self); }); });
      });
      pending_ = p;
      return p;
    }
    std::shared_ptr<util::PendingAnswer> Pending() const override { return pending_.lock(); }
    bool HandedOver() const { return handed_over_; }

    // Which of the connection's requests this answers.
    const uint64_t request_;
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;

   private:
    const std::shared_ptr<Session> session_;
    std::weak_ptr<util::PendingAnswer> pending_;
    bool handed_over_ = false;
  };

  // An answer as it goes on the wire.
  struct Outgoing {
    std::string wire;
    bool keep_alive = false;
  };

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

  using StepFn = void (Session::*)(const beast::error_code&, std::size_t);
  // The completion handler of every operation: one type for all, so that each of Asio's and
  // Beast's operations is built once. It keeps the connection alive until it has run.
  struct Then {
    std::shared_ptr<Session> self;
    StepFn step;
    void operator()(const beast::error_code& ec, std::size_t n = 0) const {
      self->Guarded([&] { (self.get()->*step)(ec, n); });
    }
  };
  Then After(StepFn step) { return Then{shared_from_this(), step}; }

  // The one write path: a whole answer (or the interim 100 Continue) at a time.
  void Write(asio::const_buffer wire, StepFn then) { asio::async_write(stream_, wire, After(then)); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    // A request still waiting would otherwise be taken in with nobody left to answer.
    if (auto cancel = std::exchange(give_up_, nullptr)) cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  void NextRequest() {
    if (closed_) return;
    refused_ = false;
    started_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    parser_->body_gate([this](std::size_t cap) { return Cover(buf_.capacity(), cap); });
    // Idle connections should hold no buffer; one that holds the next request's first bytes
    // holds them on the budget.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    if (!Cover(buf_.capacity(), 0)) {
      RejectBusy();
      return;
    }
    ReadHeader();
  }

  // Whether the connection may hold its read buffer, its request's fields and its body at these
  // sizes: beyond an ordinary request's share, only on the server's budget. The reservation is
  // kept until the answer is written, so it also covers the time a request waits.
  bool Cover(std::size_t buffer, std::size_t body) {
    const std::size_t fields = parser_ ? static_cast<std::size_t>(parser_->header_bytes()) : 0;
    if (held_.Cover(buffer + fields + body)) return true;
    refused_ = true;
    return false;
  }

  void ReadHeader() {
    // The watch of the request that waited is still out. It is ended now, since the next
    // request may already be here and the header deadline starts with the read; the header
    // is read once it is back.
    if (watching_) {
      read_after_watch_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    stream_.expires_after(srv_->read_header_timeout_);
    http::async_read_header(stream_, buf_, *parser_, After(&Session::OnHeader));
  }

  void OnHeader(const beast::error_code& ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      OnReadError(ec);
      return;
    }
    // The deadline is for the header; the body and the answer take the time they take.
    stream_.expires_never();
    if (HasUnsupportedTransferCoding(parser_->headers())) {
      Reject(parser_->version(), http::status::not_implemented, "501 Not Implemented");
      return;
    }
    // A body announced by its length is judged before any of it is read (and before a client
    // that asked is told to send it).
    const auto length = parser_->content_length();
    if (!Cover(buf_.capacity(), static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), kMaxBodyBytes)))) {
      RejectBusy();
      return;
    }
    if (!BeginActive()) {
      Close();
      return;
    }
    if (!parser_->is_done() && util::EqualFold(parser_->headers().Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Write(asio::buffer(kContinue), &Session::OnContinueWritten);
      return;
    }
    ReadBody();
  }

  void OnContinueWritten(const beast::error_code& ec, std::size_t) {
    if (ec) {
      Close();
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (closed_) return;
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    http::async_read(stream_, buf_, *parser_, After(&Session::OnBody));
  }

  void OnBody(const beast::error_code& ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      OnReadError(ec);
      return;
    }
    Dispatch();
  }

  unsigned Version() const { return parser_ && parser_->is_header_done() ? parser_->version() : 11; }

  void OnReadError(const beast::error_code& ec) {
    if (refused_) {
      RejectBusy();
    } else if (ec == http::error::body_limit) {
      RejectTooLarge();
    } else if (ec == http::error::header_limit) {
      RejectHeaderTooLarge();
    } else if (ec == http::error::buffer_overflow) {
      // A header, or a chunk's framing, that does not fit what a connection may hold.
      if (parser_->is_header_done()) {
        Reject(Version(), http::status::bad_request, "400 Bad Request");
      } else {
        RejectHeaderTooLarge();
      }
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Reject(Version(), http::status::bad_request, "400 Bad Request");
    } else {
      // The client went, or the header deadline passed.
      Close();
    }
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
    auto url = boost::urls::parse_uri_reference(parser_->target());
    if (!url || parser_->target().empty()) {
      Reject(parser_->version(), http::status::bad_request, "400 Bad Request");
      return;
    }
    auto w = std::make_shared<Writer>(shared_from_this(), ++requests_);
    // Only the handler's call holds the request: one that waits keeps just its answer.
    util::Request req;
    req.method = parser_->method();
    req.target = parser_->target();
    req.path = url->path();
    if (url->has_query()) req.query = std::string(url->encoded_query());
    req.headers = std::move(parser_->headers());
    req.body = std::move(parser_->body());
    req.remote_addr = remote_;
    // One context for all requests: a child per request would only add hooks to undo.
    req.ctx = srv_->req_ctx_;
    w->version = parser_->version();
    w->keep_alive = parser_->keep_alive();
    w->head = req.method == "HEAD";
    parser_.reset();

    bool failed = false;
    try {
      srv_->handler_(*w, req);
    } catch (const std::exception& e) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      failed = true;
      logging::ProcessLogger().Errorf("http: panic serving {}: unknown exception", remote_);
    }
    if (w->HandedOver()) {
      if (!failed) {
        // Answered when the holder finishes it; meanwhile only the client's going is watched,
        // and a crowd of waiting requests should cost little each.
        waiting_ = w->request_;
        if (buf_.size() == 0) buf_.shrink_to_fit();
        Watch();
        return;
      }
      // The client reads the 500; whoever holds the hand-over gives the request up, and what it
      // finishes later is not sent.
      if (auto cancel = std::exchange(give_up_, nullptr)) cancel();
    }
    Send(Answer(*w, failed));
  }

  // While a request waits, the connection watches its socket, so that a client that closes,
  // even only its sending side, gives up its request. It waits for the socket to be readable
  // rather than reading into a buffer of its own: thousands may wait, and most never get
  // more than their end. What a client sends meanwhile is kept for the next request.
  void Watch() {
    if (waiting_ == 0 || watching_) return;
    if (eof_) {
      if (auto cancel = std::exchange(give_up_, nullptr)) cancel();
      return;
    }
    // Pipelined requests fill the buffer while one waits: look again after its answer.
    if (buf_.size() == buf_.max_size() || refused_) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, After(&Session::OnWatched));
  }

  void OnWatched(const beast::error_code& ec, std::size_t) {
    watching_ = false;
    if (closed_) return;
    if (!ec) {
      TakeWhatCame();
    } else if (ec != asio::error::operation_aborted) {
      eof_ = true;
    }
    if (std::exchange(read_after_watch_, false)) {
      ReadHeader();
      return;
    }
    // Otherwise the answer is on its way, and the next request is read after it.
    Watch();
  }

  // Reads, without blocking, what made the socket readable while a request waits.
  void TakeWhatCame() {
    beast::error_code ec;
    auto& sock = stream_.socket();
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) {
      eof_ = true;
      return;
    }
    const std::size_t want = std::min(buf_.max_size() - buf_.size(), kWatchRead);
    ReadBuffer::mutable_buffers_type space;
    try {
      space = buf_.prepare(want);
    } catch (const std::length_error&) {
      // No room for more on the budget: the rest waits in the socket until the answer is out.
      return;
    }
    const std::size_t n = sock.read_some(space, ec);
    buf_.commit(n);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) eof_ = true;
  }

  // A handed-over answer was finished. One whose client has gone (its context has ended, so
  // its holder finished it at once) goes out all the same: a client that only ended its
  // sending side reads whether its request got in, and the connection closes after it. Only
  // the waiting request's own answer is sent: one given up earlier has been answered already.
  void Resume(Writer& w) {
    if (closed_ || waiting_ == 0 || w.request_ != waiting_) return;
    waiting_ = 0;
    give_up_ = nullptr;
    Send(Answer(w, false));
  }

  // Written by hand rather than through Beast's fields, which cannot hold a value of 64 KiB
  // or more (a preflight echoes whatever header list it was sent).
  Outgoing Answer(const Writer& w, bool failed) {
    try {
      return BuildAnswer(w, failed);
    } catch (const std::exception& e) {
      logging::ProcessLogger().Errorf("http: cannot build the answer for {}: {}", remote_, e.what());
    }
    static const std::string kFailed =
        "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return Outgoing{kFailed, false};
  }

  Outgoing BuildAnswer(const Writer& w, bool failed) {
    int code = failed ? 500 : w.Code();
    if (code < 100 || code > 999) {
      logging::ProcessLogger().Errorf("http: invalid WriteHeader code {}", code);
      failed = true;
      code = 500;
    }
    bool keep = w.keep_alive;
    const std::vector<std::pair<std::string, std::string>> none;
    const auto& fields = failed ? none : w.Header().All();
    bool has_type = false;
    std::size_t size = 64 + (failed ? 0 : w.Body().size());
    for (const auto& [k, v] : fields) size += k.size() + v.size() + 4;
    std::string wire;
    wire.reserve(size);
    wire += fmt::format("HTTP/{}.{} {} {}\r\n", w.version / 10, w.version % 10, code,
                        http::obsolete_reason(static_cast<http::status>(code)));
    for (const auto& [k, v] : fields) {
      if (k.empty() || !IsHeaderSafe(k) || !IsHeaderSafe(v)) continue;
      if (util::EqualFold(k, "Content-Length") || util::EqualFold(k, "Transfer-Encoding")) continue;
      if (util::EqualFold(k, "Connection")) {
        if (util::EqualFold(v, "close")) keep = false;
        continue;
      }
      if (util::EqualFold(k, "Content-Type")) has_type = true;
      wire.append(k).append(": ").append(v).append("\r\n");
    }
    const std::string_view body = failed ? std::string_view() : std::string_view(w.Body());
    if (!body.empty() && !has_type) wire += "Content-Type: text/plain; charset=utf-8\r\n";
    {
      std::lock_guard<std::mutex> g(srv_->mu_);
      if (srv_->shutting_down_) keep = false;
    }
    if (w.version >= 11) {
      if (!keep) wire += "Connection: close\r\n";
    } else if (keep) {
      wire += "Connection: keep-alive\r\n";
    }
    const bool bodiless = code < 200 || code == 204 || code == 304;
    if (!bodiless) wire += fmt::format("Content-Length: {}\r\n", body.size());
    wire += "\r\n";
    if (!bodiless && !w.head) wire.append(body);
    return Outgoing{std::move(wire), keep};
  }

  void Send(Outgoing out) {
    out_ = std::move(out);
    Write(asio::buffer(out_.wire), &Session::OnAnswerWritten);
  }

  void OnAnswerWritten(const beast::error_code& ec, std::size_t) {
    const bool stopping = EndActive();
    const bool keep = out_.keep_alive;
    out_ = Outgoing{};
    held_.Release();
    if (ec || !keep || stopping) {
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
  // A request that needs more than its share while the budget is spent. Every connection of a
  // crowd meets it alike: it is told once per episode.
  void RejectBusy() {
    auto& budget = *srv_->budget_;
    if (budget.FirstRefusal()) {
      logging::ProcessLogger().Errorf("http: {} MiB of requests held at once; refusing large requests with 503",
                                      budget.Limit() >> 20);
    }
    if (srv_->on_refusal_) {
      std::pair<std::string, std::string> line;
      // Beast takes the request line in before the rest of the header has come.
      if (parser_ && parser_->version() != 0) {
        auto url = boost::urls::parse_uri_reference(parser_->target());
        line = {parser_->method(), url ? std::string(url->path()) : std::string()};
      } else {
        const auto data = buf_.data();
        line = SniffRequestLine(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      try {
        srv_->on_refusal_(line.first, line.second, 503, Clock::now() - started_);
      } catch (...) {
        // Counting must never change the answer.
      }
    }
    Reject(Version(), http::status::service_unavailable,
           "{\"message\":\"service unavailable\",\"error\":\"too many large requests at once\"}\n",
           "application/json");
  }

  // Answers a request that cannot be served and ends the connection. What the client still
  // sends is read and dropped for a moment, so that closing with unread data does not reset
  // the connection before the client has read the answer.
  void Reject(unsigned version, http::status status, std::string body,
              const char* content_type = "text/plain; charset=utf-8") {
    stream_.expires_never();
    if (!BeginActive()) {
      Close();
      return;
    }
    parser_.reset();
    buf_.clear();
    buf_.shrink_to_fit();
    held_.Release();
    const unsigned code = static_cast<unsigned>(status);
    out_.wire = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, code, http::obsolete_reason(status));
    if (!body.empty()) out_.wire += fmt::format("Content-Type: {}\r\n", content_type);
    if (version >= 11) out_.wire += "Connection: close\r\n";
    out_.wire += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out_.wire += body;
    out_.keep_alive = false;
    Write(asio::buffer(out_.wire), &Session::OnRefusalWritten);
  }

  void OnRefusalWritten(const beast::error_code& ec, std::size_t) {
    out_ = Outgoing{};
    if (ec) {
      EndActive();
      Close();
      return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(srv_->discard_.get(), kLingerChunk), After(&Session::OnDrained));
  }

  void OnDrained(const beast::error_code& ec, std::size_t n) {
    drained_ += n;
    if (ec || closed_ || drained_ >= kLingerBytes) {
      EndActive();
      Close();
      return;
    }
    Drain();
  }

  std::shared_ptr<Server> srv_;
  Stream stream_;
  ReadBuffer buf_;
  std::optional<RequestParser> parser_;
  // What this connection holds beyond its share, on the server's budget, and whether its
  // request found the budget spent.
  util::Reservation held_;
  bool refused_ = false;
  // When the connection began to wait for its request.
  Clock::time_point started_;
  // The connection's requests so far, and the one whose handed-over answer is awaited.
  uint64_t requests_ = 0;
  uint64_t waiting_ = 0;
  std::string remote_;
  // The answer being written.
  Outgoing out_;
  bool closed_ = false;
  // Ends the waiting request's context when the client goes.
  util::CancelFunc give_up_;
  // The wait for the socket of a waiting request, and whether the next header is read once it
  // is back.
  bool watching_ = false;
  bool read_after_watch_ = false;
  // The client has ended its sending side, or the connection failed, while a request waited.
  bool eof_ = false;
  std::size_t drained_ = 0;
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
  // The accepts beside the asynchronous one must not wait.
  acceptor_.non_blocking(true, ec);
  if (ec) return util::Error::New(fmt::format("listen tcp {}: {}", addr_, ec.message()));
  return {};
}

void Server::Accept() {
  if (ended_) return;
  acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, Socket s) {
    self->OnAccept(ec, std::move(s));
  });
}

void Server::OnAccept(const beast::error_code& ec, Socket sock) {
  if (ended_) return;
  if (!ec) {
    pause_ = std::chrono::milliseconds(0);
    accept_shortage_.Ended();
    StartSession(std::move(sock));
    // While the loop's threads are busy, each accept waits its turn behind every connection's
    // work: taking in only one per turn would leave a probe in the listen queue behind a crowd
    // for seconds. So what is already queued is taken in at once, a bounded number per turn.
    for (int i = 0; i < kAcceptsPerTurn && !ended_; ++i) {
      beast::error_code aec;
      Socket more(asio::make_strand(ioc_));
      acceptor_.accept(more, aec);
      if (aec) break;  // none queued, or a failure the next asynchronous accept meets again
      StartSession(std::move(more));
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

void Server::StartSession(Socket sock) {
  try {
    std::make_shared<Session>(shared_from_this(), std::move(sock))->Start();
    memory_shortage_.Ended();
  } catch (const std::bad_alloc&) {
    memory_shortage_.Failed("out of memory; closing connections");
  } catch (const std::exception& e) {
    logging::ProcessLogger().Errorf("http: error accepting a connection: {}", e.what());
  }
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

std::shared_ptr<util::MemoryBudget> NewRequestBudget() {
  // glibc keeps what it freed for the next crowd, which may never come.
  return std::make_shared<util::MemoryBudget>(kRequestBudgetBytes, kRequestShareBytes, [] { ::malloc_trim(0); });
}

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
