#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct RecordingHttpServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> stopping{false};
  bool record_bodies = true;
  std::size_t count = 0;
};

namespace {
void Serve(std::shared_ptr<RecordingHttpServer::State> st, int fd);
}

RecordingHttpServer::RecordingHttpServer() : st_(std::make_shared<State>()) {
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
      std::thread(Serve, st, fd).detach();
    }
  });
}

RecordingHttpServer::~RecordingHttpServer() {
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
  if (acceptor_.joinable()) acceptor_.join();
}

void RecordingHttpServer::SetAnswer(int status, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->status = status;
  st_->delay = delay;
}

std::vector<RecordedRequest> RecordingHttpServer::Requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->requests;
}

std::size_t RecordingHttpServer::Count() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->count;
}

void RecordingHttpServer::SetRecordBodies(bool on) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->record_bodies = on;
}

std::vector<RecordedRequest> RecordingHttpServer::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->requests.size() >= n; });
  return st_->requests;
}

namespace {
void Serve(std::shared_ptr<RecordingHttpServer::State> st, int fd) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code aec;
  sock.assign(tcp::v4(), fd, aec);
  if (aec) return;
  try {
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers[name] = std::string(f.value());
      }
      int status;
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> g(st->mu);
        st->count++;
        if (st->record_bodies) st->requests.push_back(std::move(rec));
        st->cv.notify_all();
        status = st->status;
        delay = st->delay;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  } catch (...) {
  }
}
}  // namespace

}  // namespace testsupport
