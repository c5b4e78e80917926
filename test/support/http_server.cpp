/*
 * Runs a scripted HTTP/1.1 server on a loopback port and logs the requests it reads. The
 * constructor binds the port and starts a thread that accepts connections and hands each
 * descriptor to a detached thread, where Serve and ServeConnection read requests, ask the current
 * responder for an answer and write it or misbehave as told. These threads and the server object
 * meet in the shared State, under its mutex, and the waiting methods sleep on its condition
 * variable. The destructor ends the accepting first and then shuts down the connections left open.
 */
#include "test/support/http_server.h"

#include <sys/socket.h>

#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Held by shared_ptr from the server object, the accept thread and the connection threads, so a
// detached thread still finishing after the destructor keeps valid data. mu guards requests,
// responder, record_bodies, both counters and open; stopping is atomic because the accept loop
// reads it without the lock.
struct RecordingHttpServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::function<HttpAnswer(const RecordedRequest&)> responder;
  std::atomic<bool> stopping{false};
  bool record_bodies = true;
  // Grows also while requests are not recorded, so it can exceed requests.size().
  std::size_t count = 0;
  std::size_t connections = 0;
  std::set<int> open;  // descriptors of connections still served
};

namespace {

using Kind = HttpAnswer::Kind;

void Serve(std::shared_ptr<RecordingHttpServer::State> st, int fd);

std::function<HttpAnswer(const RecordedRequest&)> Fixed(int status, std::chrono::milliseconds delay) {
  return [status, delay](const RecordedRequest&) {
    HttpAnswer a;
    a.status = status;
    a.delay = delay;
    return a;
  };
}

}  // namespace

RecordingHttpServer::RecordingHttpServer() : st_(std::make_shared<State>()) {
  st_->responder = Fixed(200, std::chrono::milliseconds(0));
  // Port 0 lets the system pick a free port; local_endpoint tells which one after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(asio::socket_base::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  port_ = st_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([st = st_] {
    while (!st->stopping) {
      boost::system::error_code ec;
      tcp::socket sock(st->ioc);
      st->acceptor.accept(sock, ec);
      if (ec) break;
      // Each connection gets its own I/O context, so it never outlives the server's.
      int fd = sock.release(ec);
      if (ec) continue;
      {
        // Entered before the thread starts, so Serve cannot erase a descriptor that is not in the
        // set yet.
        std::lock_guard<std::mutex> g(st->mu);
        st->connections++;
        st->open.insert(fd);
        st->cv.notify_all();
      }
      std::thread(Serve, st, fd).detach();
    }
  });
}

RecordingHttpServer::~RecordingHttpServer() {
  // Must come before the wake-up connection below: the accept loop tests it once that accept
  // returns.
  st_->stopping = true;
  boost::system::error_code ec;
  st_->acceptor.cancel(ec);
  st_->acceptor.close(ec);
  // A blocking accept is not woken by close on every platform: connect once to wake it.
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  } catch (...) {
  }
  // After the join nothing is added to open, so the loop below reaches every connection still
  // served.
  if (acceptor_.joinable()) acceptor_.join();
  // Wakes the connections' threads, also those holding an unfinished answer.
  std::lock_guard<std::mutex> g(st_->mu);
  // Shut down but not closed, as the descriptor belongs to its connection's thread, which closes
  // it when its blocked call returns.
  for (int fd : st_->open) ::shutdown(fd, SHUT_RDWR);
}

std::string RecordingHttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RecordingHttpServer::SetAnswer(int status, std::chrono::milliseconds delay) {
  SetResponder(Fixed(status, delay));
}

void RecordingHttpServer::SetResponder(std::function<HttpAnswer(const RecordedRequest&)> answer) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->responder = std::move(answer);
}

std::vector<RecordedRequest> RecordingHttpServer::Requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->requests;
}

std::size_t RecordingHttpServer::Count() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->count;
}

std::size_t RecordingHttpServer::Connections() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->connections;
}

std::size_t RecordingHttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->open.size();
}

bool RecordingHttpServer::WaitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  // The size must equal n when the waiter looks; a value passed through between two wake-ups can
  // be missed.
  return st_->cv.wait_for(lk, timeout, [&] { return st_->open.size() == n; });
}

void RecordingHttpServer::SetRecordBodies(bool on) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->record_bodies = on;
}

bool RecordingHttpServer::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->count >= n; });
}

std::vector<RecordedRequest> RecordingHttpServer::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  // Looks at the recorded list, not at count, so requests that came while recording was off do not
  // help to reach n. On a time-out the shorter list is returned.
  st_->cv.wait_for(lk, timeout, [&] { return st_->requests.size() >= n; });
  return st_->requests;
}

namespace {

// Reads and drops whatever comes until the peer closes or the server ends.
void HoldOpen(tcp::socket& sock) {
  char sink[4096];
  boost::system::error_code ec;
  while (!ec) sock.read_some(asio::buffer(sink), ec);
}

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

// Serves the requests of one connection; returns when the connection is to be closed.
void ServeConnection(RecordingHttpServer::State& st, tcp::socket& sock) {
  // Lives across the loop because a read may take in bytes of the next request too; the parser is
  // new for each request.
  beast::flat_buffer buf;
  while (true) {
    http::request_parser<http::string_body> parser;
    // A measurement of many units makes a PUT larger than Beast's default limit of 1 MB.
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent twice keeps its last value, since names that differ only in case share one
      // key.
      rec.headers[name] = std::string(f.value());
    }
    std::function<HttpAnswer(const RecordedRequest&)> responder;
    {
      // Copied out so that the responder runs without the lock: it may be slow or call Count()
      // without a deadlock. A new responder applies from the next request on.
      std::lock_guard<std::mutex> g(st.mu);
      responder = st.responder;
    }
    HttpAnswer a = responder(rec);
    {
      // Logged before the delay and the write, so a waiter can wake before the client has its
      // answer.
      std::lock_guard<std::mutex> g(st.mu);
      st.count++;
      if (st.record_bodies) st.requests.push_back(std::move(rec));
      st.cv.notify_all();
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    switch (a.kind) {
      case Kind::Silent:
        HoldOpen(sock);
        return;
      case Kind::Close:
        return;
      // Linger on with zero seconds makes the close send a reset instead of an orderly end; the
      // close itself comes when Serve destroys the socket.
      case Kind::Reset: {
        // Set behind asio's back: asio clears a linger it knows of when the socket is destroyed.
        ::linger now{1, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        return;
      }
      case Kind::Raw:
        asio::write(sock, asio::buffer(a.body), ec);
        return;
      case Kind::HeadersOnly: {
        std::string head = StatusLine(a.status);
        for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
        // Announces the real size: for the body "abc" the client is told 3 and waits for bytes
        // that are not sent.
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
        asio::write(sock, asio::buffer(head), ec);
        if (!ec) HoldOpen(sock);
        return;
      }
      case Kind::Full:
        break;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    // Derives Content-Length from the body, so it has to follow the move above.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

void Serve(std::shared_ptr<RecordingHttpServer::State> st, int fd) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code aec;
  sock.assign(tcp::v4(), fd, aec);
  if (!aec) {
    try {
      ServeConnection(*st, sock);
    } catch (...) {
    }
  }
  // Forgotten before it is closed, so the server's end never shuts down a reused number.
  std::lock_guard<std::mutex> g(st->mu);
  st->open.erase(fd);
  st->cv.notify_all();
  // When assign failed the socket does not own the descriptor; otherwise its destructor closes it,
  // after the lock is released.
  if (aec) ::close(fd);
}

}  // namespace

}  // namespace testsupport
