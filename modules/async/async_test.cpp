#include "modules/async/async.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/ports/free_port.h"
#include "pkg/logging/logging.h"
#include "pkg/util/budget.h"
#include "pkg/util/oneshot.h"
#include "pkg/util/queue.h"

using namespace std::chrono_literals;

namespace async {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kGenerous = 20s;

// Collects log lines; shared so that a late line from a server thread finds it alive.
struct LogSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  bool WaitFor(const std::string& needle, std::chrono::nanoseconds timeout = kGenerous) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return CountLocked(needle) > 0; });
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    return CountLocked(needle);
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

 private:
  int CountLocked(const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetTerminalForTest(false);
    auto sink = sink_;
    logging::SetOutputForTest([sink](std::string_view line) {
      std::lock_guard<std::mutex> g(sink->mu);
      sink->lines.emplace_back(line);
      sink->cv.notify_all();
    });
  }
  void TearDown() override {
    logging::SetOutputForTest(nullptr);
    logging::SetTerminalForTest(std::nullopt);
  }

  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
};

// A blocking client connection; reads give up after a generous time so a fault cannot hang.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    for (;;) {
      beast::error_code ec;
      stream_.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      stream_.socket().close(ec);
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("cannot connect");
      std::this_thread::sleep_for(10ms);
    }
    timeval tv{static_cast<time_t>(kGenerous.count()), 0};
    setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  http::response<http::string_body> Do(http::request<http::string_body> req) {
    req.prepare_payload();
    http::write(stream_, req);
    return Read();
  }
  http::response<http::string_body> Do(http::verb v, const std::string& target, std::string body = "") {
    http::request<http::string_body> req{v, target, 11};
    req.set(http::field::host, "localhost");
    req.body() = std::move(body);
    return Do(std::move(req));
  }
  void WriteRaw(const std::string& s) { asio::write(stream_.socket(), asio::buffer(s)); }
  // Writes what the server takes: it may answer and close before it has read everything.
  void WriteWhatIsTaken(const std::string& s) {
    beast::error_code ignored;
    asio::write(stream_.socket(), asio::buffer(s), ignored);
  }
  int Fd() { return stream_.socket().native_handle(); }
  http::response<http::string_body> Read() {
    http::response_parser<http::string_body> p;
    p.body_limit(16 << 20);
    http::read(stream_, buf_, p);
    return p.release();
  }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char chunk[65536];
    for (;;) {
      beast::error_code ec;
      const std::size_t n = stream_.socket().read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) return out;
    }
  }
  // True when the server closed the connection (end of stream or reset).
  bool ClosedByPeer() {
    char c;
    beast::error_code ec;
    stream_.socket().read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

// Lets a test hold handlers until it releases them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void Enter() {
    std::lock_guard<std::mutex> g(mu);
    ++entered;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kGenerous, [&] { return entered >= n; });
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, kGenerous, [&] { return open; });
  }
};

TEST_F(ServerTest, ServesRequestsOnKeepAliveConnection) {
  const uint16_t port = testsupport::FreePort();
  auto seen = std::make_shared<std::vector<util::Request>>();
  auto mu = std::make_shared<std::mutex>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [seen, mu](util::ResponseWriter& w, util::Request& r) {
    {
      std::lock_guard<std::mutex> g(*mu);
      seen->push_back(r);
    }
    w.Header().Set("X-Echo", r.headers.Get("X-Test"));
    w.WriteHeader(201);
    w.WriteHeader(500);  // the first status wins
    w.Write("got " + r.body);
  });
  EXPECT_EQ(sink_->Count(fmt::format("HTTP interface starting on 127.0.0.1:{}", port)), 1) << sink_->All();

  Client c(port);
  http::request<http::string_body> req{http::verb::post, "/a%20b/c?x=1&y=%2F", 11};
  req.set(http::field::host, "localhost");
  req.set("X-Test", "hello");
  req.body() = "payload";
  auto res = c.Do(req);
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "got payload");
  EXPECT_EQ(res["X-Echo"], "hello");
  EXPECT_TRUE(res.keep_alive());

  // Same connection, second request.
  auto res2 = c.Do(http::verb::get, "/second");
  EXPECT_EQ(res2.result_int(), 201);
  EXPECT_EQ(res2.body(), "got ");

  shutdown();
  wg.Wait();
  ASSERT_EQ(seen->size(), 2u);
  const auto& r = (*seen)[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.query, "x=1&y=%2F");
  EXPECT_EQ(r.headers.Get("x-test"), "hello");
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.remote_addr.rfind("127.0.0.1:", 0), 0u) << r.remote_addr;
  EXPECT_EQ((*seen)[1].path, "/second");
}

struct AnswerCase {
  const char* name;
  util::Handler handler;
  int status;
  std::string body;
};

TEST_F(ServerTest, AnswersFromWhatTheHandlerWrote) {
  const std::vector<AnswerCase> cases = {
      {"nothing written", [](util::ResponseWriter&, util::Request&) {}, 200, ""},
      {"write implies 200", [](util::ResponseWriter& w, util::Request&) { w.Write("x"); }, 200, "x"},
      {"status only", [](util::ResponseWriter& w, util::Request&) { w.WriteHeader(404); }, 404, ""},
      {"exception", [](util::ResponseWriter& w, util::Request&) {
         w.Write("partial");
         throw std::runtime_error("boom");
       }, 500, ""},
      {"non-standard exception", [](util::ResponseWriter&, util::Request&) { throw 42; }, 500, ""},
      {"invalid status", [](util::ResponseWriter& w, util::Request&) { w.WriteHeader(7); }, 500, ""},
      {"header injection dropped", [](util::ResponseWriter& w, util::Request&) {
         w.Header().Set("X-Bad", "a\r\nX-Injected: 1");
         w.Write("ok");
       }, 200, "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint16_t port = testsupport::FreePort();
    util::WaitGroup wg;
    auto shutdown = StartServer(wg, "127.0.0.1", port, tc.handler);
    {
      Client c(port);
      auto res = c.Do(http::verb::get, "/");
      EXPECT_EQ(res.result_int(), tc.status);
      EXPECT_EQ(res.body(), tc.body);
      EXPECT_EQ(res.find("X-Injected"), res.end());
      // The server survives a throwing handler.
      Client again(port);
      EXPECT_EQ(again.Do(http::verb::get, "/").result_int(), tc.status);
    }
    shutdown();
    wg.Wait();
  }
  EXPECT_GE(sink_->Count("http: panic serving"), 2);
}

// An answer larger than the socket takes at once is finished by the event loop while the
// client is slow to read, and the connection is kept.
TEST_F(ServerTest, LargeAnswerToASlowReaderIsWrittenWhole) {
  const uint16_t port = testsupport::FreePort();
  const std::string big(8 << 20, 'z');
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [&big](util::ResponseWriter& w, util::Request&) { w.Write(big); });
  Client c(port);
  c.WriteRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  auto res = c.Read();
  EXPECT_EQ(res.body().size(), big.size());
  EXPECT_EQ(res.body(), big);
  EXPECT_EQ(c.Do(http::verb::get, "/again").body().size(), big.size());
  shutdown();
  wg.Wait();
}

struct ListenFailure {
  const char* name;
  uint64_t port;
  bool occupy;
  const char* error_part;
};

TEST_F(ServerTest, ListenFailureIsOnlyLogged) {
  const std::vector<ListenFailure> cases = {
      {"port in use", 0, true, "bind"},
      {"port 70000", 70000, false, "70000: invalid port"},
      {"port 0", 0, false, ":0: invalid port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->lines.clear();
    asio::io_context ioc;
    std::optional<tcp::acceptor> holder;
    uint64_t port = tc.port;
    if (tc.occupy) {
      holder.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = holder->local_endpoint().port();
    }
    util::WaitGroup wg;
    auto shutdown = StartServer(wg, "127.0.0.1", port, [](util::ResponseWriter&, util::Request&) {});
    ASSERT_TRUE(sink_->WaitFor("msg=\"http server stopped\"")) << sink_->All();
    const std::string all = sink_->All();
    EXPECT_EQ(sink_->Count("level=error msg=\"http server stopped unexpectedly\" error="), 1) << all;
    EXPECT_EQ(sink_->Count("level=info msg=\"http server stopped\" error="), 1) << all;
    EXPECT_EQ(sink_->Count(tc.error_part), 2) << all;
    EXPECT_EQ(sink_->Count("4464"), 0) << all;
    shutdown();
    wg.Wait();
    EXPECT_EQ(sink_->Count("http server shutdown complete"), 1) << sink_->All();
    EXPECT_EQ(sink_->Count("http server shutdown error"), 0) << sink_->All();
  }
}

TEST_F(ServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  const uint16_t port = testsupport::FreePort();
  auto gate = std::make_shared<Gate>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [gate](util::ResponseWriter& w, util::Request& r) {
    if (r.path == "/block") {
      gate->Enter();
      gate->WaitOpen();
    }
    w.Write(r.path);
  });
  std::thread blocked([port] {
    Client c(port);
    EXPECT_EQ(c.Do(http::verb::post, "/block").body(), "/block");
  });
  ASSERT_TRUE(gate->WaitEntered(1));
  Client other(port);
  EXPECT_EQ(other.Do(http::verb::get, "/livez").body(), "/livez");
  gate->Open();
  blocked.join();
  shutdown();
  wg.Wait();
}

TEST_F(ServerTest, ConnectionsOneAfterAnotherReuseThreadsAndShutdownEndsThem) {
  const uint16_t port = testsupport::FreePort();
  auto tids = std::make_shared<std::set<long>>();
  auto mu = std::make_shared<std::mutex>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [tids, mu](util::ResponseWriter& w, util::Request&) {
    std::lock_guard<std::mutex> g(*mu);
    // Kernel thread ids, unlike std::thread ids, are not handed out again at once.
    tids->insert(static_cast<long>(::syscall(SYS_gettid)));
    w.Write("ok");
  });
  for (int i = 0; i < 5; ++i) {
    Client c(port);
    http::request<http::string_body> req{http::verb::post, "/v1/vantrelcomposition", 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::connection, "close");
    EXPECT_EQ(c.Do(req).body(), "ok");
    ASSERT_TRUE(c.ClosedByPeer());
    // The thread goes back to waiting just after it closed the connection.
    std::this_thread::sleep_for(50ms);
  }
  {
    // The thread that serves a connection leaves accepting to one other: the two take turns.
    std::lock_guard<std::mutex> g(*mu);
    EXPECT_LE(tids->size(), 2u);
  }
  // The waiting thread does not hold up the shutdown.
  auto done = std::async(std::launch::async, [&] {
    shutdown();
    wg.Wait();
  });
  EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
}

struct LimitCase {
  const char* name;
  std::string raw;
  int status;
  std::size_t body_seen;  // size the handler saw, when it is called
};

TEST_F(ServerTest, BoundsHeaderAndBody) {
  const std::size_t mib = std::size_t{1} << 20;
  auto chunked = [](std::size_t n) {
    return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n,
                       std::string(n, 'b'));
  };
  auto sized = [](std::size_t n) {
    return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", n, std::string(n, 'a'));
  };
  const std::vector<LimitCase> cases = {
      {"body of exactly 1 MiB", sized(mib), 200, mib},
      {"body over 1 MiB", sized(mib + 1), 413, 0},
      {"chunked body over 1 MiB", chunked(mib + 1), 413, 0},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(mib + 10, 'h') + "\r\n\r\n", 431, 0},
      {"malformed request", "NOT HTTP AT ALL\r\n\r\n", 400, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint16_t port = testsupport::FreePort();
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    util::WaitGroup wg;
    auto shutdown = StartServer(wg, "127.0.0.1", port,
                                [seen](util::ResponseWriter&, util::Request& r) { *seen = r.body.size(); });
    {
      Client c(port);
      c.WriteWhatIsTaken(tc.raw);
      auto res = c.Read();
      EXPECT_EQ(res.result_int(), tc.status);
      EXPECT_EQ(seen->load(), tc.body_seen);
      if (tc.status != 200) {
        EXPECT_FALSE(res.keep_alive());
      }
    }
    shutdown();
    wg.Wait();
  }
}

// A request as written on the wire, and the status it gets.
struct RawCase {
  const char* name;
  std::string raw;
  int status;
};

// Requests an attacker would send: none may reach the handler, end the process or stop
// the server from serving the next connection.
TEST_F(ServerTest, HostileRequestsAreAnsweredAndServingGoesOn) {
  const std::size_t mib = std::size_t{1} << 20;
  auto get_with = [](const std::string& field) { return "GET /livez HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"; };
  auto trailer = [](const std::string& field) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + field + "\r\n\r\n";
  };
  auto coded = [](const std::string& te) {
    return "POST /x HTTP/1.1\r\nHost: x\r\n" + te + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  };
  const std::vector<RawCase> cases = {
      {"field value of 1 MiB", get_with("X-A: " + std::string(mib, 'a')), 431},
      {"request line over 1 MiB", "GET /" + std::string(mib + 1, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"trailer over 1 MiB", trailer("X-T: " + std::string(mib, 't')), 431},
      {"gzip then chunked", coded("Transfer-Encoding: gzip, chunked"), 501},
      {"gzip alone", coded("Transfer-Encoding: gzip"), 501},
      // Invalid framing rather than an unknown coding.
      {"chunked twice", coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"), 400},
  };
  const uint16_t port = testsupport::FreePort();
  auto calls = std::make_shared<std::atomic<int>>(0);
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [calls](util::ResponseWriter& w, util::Request& r) {
    ++*calls;
    w.Write(r.path);
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      Client c(port);
      c.WriteWhatIsTaken(tc.raw);
      auto res = c.Read();
      EXPECT_EQ(res.result_int(), tc.status);
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(c.ClosedByPeer());
    }
    EXPECT_EQ(calls->load(), 0);
    Client next(port);
    EXPECT_EQ(next.Do(http::verb::get, "/livez").body(), "/livez");
    *calls = 0;
  }
  shutdown();
  wg.Wait();
}

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(ServerTest, IdleAndHalfSentConnectionsHoldNoThreadOrExtraDescriptor) {
  const uint16_t port = testsupport::FreePort();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [](util::ResponseWriter& w, util::Request&) { w.Write("ok"); });
  // One request first, so that the loop's threads exist.
  EXPECT_EQ(Client(port).Do(http::verb::get, "/").body(), "ok");
  const std::size_t threads = CountEntries("/proc/self/task");
  const std::size_t fds = CountEntries("/proc/self/fd");

  // Bare sockets: a Client brings an event loop and its descriptors of its own.
  auto connect = [port](const std::string& first) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (!first.empty()) EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    return fd;
  };
  constexpr int kEach = 200;
  std::vector<int> held;
  for (int i = 0; i < kEach; ++i) {
    held.push_back(connect(""));
    held.push_back(connect("POST /x HTTP/1.1\r\nHost: x\r\nContent-Le"));
  }
  Client partial(port);
  partial.WriteRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Le");
  // Served after every held connection has been accepted.
  Client fresh(port);
  EXPECT_EQ(fresh.Do(http::verb::get, "/").body(), "ok");
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 1);
  // Both ends of each held connection live in this process: two descriptors each, no more.
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 2 * held.size() + 16);
  // A half-sent request can still be finished.
  partial.WriteRaw("ngth: 2\r\n\r\nhi");
  EXPECT_EQ(partial.Read().body(), "ok");
  for (int fd : held) ::close(fd);
  shutdown();
  wg.Wait();
}

// Sends raw and reads until the server closes: the whole answer as sent, whatever its size.
std::string RawExchange(uint16_t port, const std::string& raw) {
  Client c(port);
  c.WriteRaw(raw);
  return c.ReadAll();
}

struct FieldSizeCase {
  const char* name;
  std::string fields;       // request fields, each ending in CRLF
  std::string status_line;  // expected first line of the answer
  std::size_t echoed;       // bytes of the answer's X-Echo value, when served
};

// Only the header block as a whole is bounded: single fields of any size within it are
// served, and an answer carries fields of any size.
TEST_F(ServerTest, FieldsOfAnySizeWithinTheHeaderLimit) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::vector<FieldSizeCase> cases = {
      {"value of 100,000 bytes", "X-Big: " + std::string(100000, 'v') + "\r\n", "HTTP/1.1 200 OK", 100000},
      {"name of 70,000 bytes", std::string(70000, 'N') + ": v\r\n", "HTTP/1.1 200 OK", 70000},
      {"two values of 41,000 bytes", "X-Big: " + std::string(41000, 'a') + "\r\nX-Big: " + std::string(41000, 'b') + "\r\n",
       "HTTP/1.1 200 OK", 82002},
      {"block over 1 MiB in many fields", [&] {
         std::string f;
         for (int i = 0; i < 17; ++i) f += fmt::format("X-{}: {}\r\n", i, std::string(mib / 16, 'x'));
         return f;
       }(), "HTTP/1.1 431 Request Header Fields Too Large", 0},
  };
  const uint16_t port = testsupport::FreePort();
  util::WaitGroup wg;
  // Echoes the largest field it got, name or value, in one answer field.
  auto shutdown = StartServer(wg, "127.0.0.1", port, [](util::ResponseWriter& w, util::Request& r) {
    std::string echo;
    for (const auto& [k, v] : r.headers.All()) {
      if (k == "Host" || k == "Connection") continue;
      if (k.size() > echo.size()) echo = k;
      if (v.size() > echo.size()) echo = v;
    }
    const auto values = r.headers.Values("X-Big");
    if (values.size() == 2) echo = values[0] + ", " + values[1];
    w.Header().Set("X-Echo", echo);
    w.Write("ok");
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string answer =
        RawExchange(port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + tc.fields + "\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), tc.status_line);
    if (tc.echoed == 0) continue;
    const auto at = answer.find("\r\nX-Echo: ");
    ASSERT_NE(at, std::string::npos);
    const auto end = answer.find("\r\n", at + 2);
    EXPECT_EQ(end - (at + 10), tc.echoed);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 100));
  }
  shutdown();
  wg.Wait();
}

// Handed over, requests wait without a thread; each is answered when it is finished, from
// any thread, while the server goes on serving others.
TEST_F(ServerTest, HandedOverRequestsHoldNoThread) {
  const uint16_t port = testsupport::FreePort();
  auto mu = std::make_shared<std::mutex>();
  // By client: each posts its own number.
  auto held = std::make_shared<std::map<int, std::shared_ptr<util::PendingAnswer>>>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [mu, held](util::ResponseWriter& w, util::Request& r) {
    if (r.path != "/wait") {
      w.Write("now");
      return;
    }
    auto p = w.HandOver();
    ASSERT_TRUE(p);
    std::lock_guard<std::mutex> g(*mu);
    (*held)[std::stoi(r.body)] = p;
  });
  EXPECT_EQ(Client(port).Do(http::verb::get, "/").body(), "now");
  const std::size_t threads = CountEntries("/proc/self/task");

  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->WriteRaw(fmt::format("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                         std::to_string(i).size(), i));
  }
  auto waiting = [&] {
    std::lock_guard<std::mutex> g(*mu);
    return held->size();
  };
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (waiting() < kWaiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting(), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(Client(port).Do(http::verb::get, "/livez").body(), "now");

  // Finished from a thread of the test's own, in reverse order; each reaches its own client.
  std::thread finisher([&] {
    std::lock_guard<std::mutex> g(*mu);
    for (int i = kWaiting - 1; i >= 0; --i) {
      auto& p = (*held)[i];
      p->Writer().WriteHeader(202);
      p->Writer().Write("done " + std::to_string(i));
      p->Finish();
    }
    held->clear();
  });
  finisher.join();
  for (int i = 0; i < kWaiting; ++i) {
    auto res = clients[i]->Read();
    EXPECT_EQ(res.result_int(), 202);
    EXPECT_EQ(res.body(), "done " + std::to_string(i));
    EXPECT_TRUE(res.keep_alive());
  }
  // The connection serves its next request as usual.
  EXPECT_EQ(clients[0]->Do(http::verb::get, "/again").body(), "now");
  shutdown();
  wg.Wait();
}

// What a client sends while its request waits is kept: a request pipelined behind a waiting
// one is answered after it, in order.
TEST_F(ServerTest, RequestPipelinedBehindAWaitingOneIsServedAfterIt) {
  const uint16_t port = testsupport::FreePort();
  auto held = std::make_shared<util::OneShot<std::shared_ptr<util::PendingAnswer>>>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [held](util::ResponseWriter& w, util::Request& r) {
    if (r.path != "/wait") {
      w.Write("after " + r.body);
      return;
    }
    held->Set(w.HandOver());
  });
  Client client(port);
  client.WriteRaw(
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nw"
      "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kGenerous);
  auto p = held->Wait(ctx).value_or(nullptr);
  cancel();
  ASSERT_TRUE(p);
  // The second request has arrived by now, but is not served before the first is answered.
  std::this_thread::sleep_for(50ms);
  p->Writer().Write("first");
  p->Finish();
  EXPECT_EQ(client.Read().body(), "first");
  EXPECT_EQ(client.Read().body(), "after abc");
  EXPECT_EQ(client.Do(http::verb::get, "/third").body(), "after ");
  shutdown();
  wg.Wait();
}

// A client that closes, or only ends its sending side, while its request waits gives it up:
// the hand-over's context ends, the holder answers at once, and the connection is closed
// after that answer (which a half-closed client still reads).
TEST_F(ServerTest, HandedOverRequestGivesUpWhenItsClientGoes) {
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half-close" : "close");
    const uint16_t port = testsupport::FreePort();
    auto ended = std::make_shared<util::OneShot<std::string>>();
    util::WaitGroup wg;
    auto shutdown = StartServer(wg, "127.0.0.1", port, [ended](util::ResponseWriter& w, util::Request& r) {
      if (r.path == "/ping") return;
      auto p = w.HandOver();
      p->Context()->OnDone([ended, p] {
        ended->Set(p->Context()->Err().Text());
        p->Writer().WriteHeader(503);
        p->Finish();
      });
    });
    // Counted once the server is listening.
    EXPECT_EQ(Client(port).Do(http::verb::get, "/ping").result_int(), 200);
    const std::size_t fds = CountEntries("/proc/self/fd");
    auto client = std::make_unique<Client>(port);
    client->WriteRaw("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended->IsSet());
    if (half) {
      ::shutdown(client->Fd(), SHUT_WR);
      const std::string answer = client->ReadAll();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    }
    client.reset();
    auto [ctx, cancel] = util::WithTimeout(util::Background(), kGenerous);
    EXPECT_EQ(ended->Wait(ctx).value_or("not ended"), "context canceled");
    cancel();
    // Its descriptor is given back.
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (CountEntries("/proc/self/fd") > fds && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(CountEntries("/proc/self/fd"), fds);
    shutdown();
    wg.Wait();
  }
}

// Shutdown ends the contexts of the requests that wait; what their holders then answer goes
// out with the connection closed, and nothing that waits holds up the shutdown.
TEST_F(ServerTest, ShutdownEndsHandedOverRequests) {
  const uint16_t port = testsupport::FreePort();
  auto gate = std::make_shared<Gate>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [gate](util::ResponseWriter& w, util::Request&) {
    gate->Enter();
    auto p = w.HandOver();
    p->Context()->OnDone([p] {
      p->Writer().WriteHeader(503);
      p->Writer().Write(p->Context()->Err().Text());
      p->Finish();
    });
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->WriteRaw("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  // All waiting: a connection whose request has not been read yet is merely idle, and is closed.
  ASSERT_TRUE(gate->WaitEntered(20));
  shutdown();
  wg.Wait();
  // Within the shutdown's own deadline: nothing that waits held it up.
  EXPECT_EQ(sink_->Count("http server shutdown error"), 0) << sink_->All();
  for (auto& c : clients) {
    auto res = c->Read();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "context canceled");
    EXPECT_FALSE(res.keep_alive());
  }
}

TEST_F(ServerTest, ClosesConnectionThatSendsNoHeaderInTime) {
  const uint16_t port = testsupport::FreePort();
  util::WaitGroup wg;
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [](util::ResponseWriter&, util::Request&) {}, opts);
  Client silent(port);
  Client partial(port);
  partial.WriteRaw("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(partial.ClosedByPeer());
  shutdown();
  wg.Wait();
}

TEST_F(ServerTest, ShutdownWithoutActiveRequestClosesIdleConnections) {
  const uint16_t port = testsupport::FreePort();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [](util::ResponseWriter&, util::Request&) {});
  Client idle(port);
  EXPECT_EQ(idle.Do(http::verb::get, "/").result_int(), 200);
  const auto start = std::chrono::steady_clock::now();
  shutdown();
  wg.Wait();
  // Far below the 10 s limit: nothing was active.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(idle.ClosedByPeer());
  ASSERT_TRUE(sink_->WaitFor("http server shutdown complete"));
  ASSERT_TRUE(sink_->WaitFor("msg=\"http server stopped\""));
  const std::string all = sink_->All();
  EXPECT_EQ(sink_->Count("level=info msg=\"http server stopped\" error=\"http: Server closed\""), 1) << all;
  EXPECT_EQ(sink_->Count("unexpectedly"), 0) << all;
  EXPECT_EQ(sink_->Count("shutdown error"), 0) << all;
  // A second call is harmless and does not count the group down again.
  shutdown();
  EXPECT_EQ(sink_->Count("http server shutdown complete"), 1);
}

TEST_F(ServerTest, ShutdownCancelsRequestContextsAndWaitsForThem) {
  const uint16_t port = testsupport::FreePort();
  auto [service_ctx, cancel_service] = util::WithCancel(util::Background());
  auto gate = std::make_shared<Gate>();
  util::WaitGroup wg;
  ServerOptions opts;
  opts.ctx = service_ctx;
  opts.shutdown_timeout = kGenerous;
  auto sink = sink_;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [gate, sink](util::ResponseWriter& w, util::Request& r) {
    gate->Enter();
    // Gives up as a handler waiting on a full queue does.
    r.ctx->WaitFor(kGenerous);
    // Ends only after the listener is gone, so that nothing but the end of this request can
    // wake the shutdown.
    sink->WaitFor("http server stopped");
    std::this_thread::sleep_for(100ms);
    w.WriteHeader(503);
    w.Write(r.ctx->Err().Text());
  }, opts);
  Client c(port);
  std::thread client([&c] {
    auto res = c.Do(http::verb::post, "/v1/x");
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "context canceled");
    EXPECT_FALSE(res.keep_alive());
  });
  ASSERT_TRUE(gate->WaitEntered(1));
  const auto started = std::chrono::steady_clock::now();
  shutdown();
  // The end of the last request wakes the shutdown; it must not sit out its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous / 2);
  wg.Wait();
  client.join();
  EXPECT_EQ(sink_->Count("shutdown error"), 0) << sink_->All();
  EXPECT_EQ(sink_->Count("http server shutdown complete"), 1);
  EXPECT_FALSE(service_ctx->Done());
  cancel_service();
}

TEST_F(ServerTest, RequestContextEndsWithTheServiceContext) {
  const uint16_t port = testsupport::FreePort();
  auto [service_ctx, cancel_service] = util::WithCancel(util::Background());
  auto gate = std::make_shared<Gate>();
  util::WaitGroup wg;
  ServerOptions opts;
  opts.ctx = service_ctx;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [gate](util::ResponseWriter& w, util::Request& r) {
    gate->Enter();
    w.Write(r.ctx->WaitFor(kGenerous).Text());
  }, opts);
  Client c(port);
  std::thread client([&c] { EXPECT_EQ(c.Do(http::verb::get, "/").body(), "context canceled"); });
  ASSERT_TRUE(gate->WaitEntered(1));
  cancel_service();
  client.join();
  shutdown();
  wg.Wait();
}

TEST_F(ServerTest, ShutdownOverrunIsLoggedAndTreatedAsComplete) {
  const uint16_t port = testsupport::FreePort();
  auto gate = std::make_shared<Gate>();
  util::WaitGroup wg;
  ServerOptions opts;
  opts.shutdown_timeout = 300ms;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [gate](util::ResponseWriter& w, util::Request&) {
    gate->Enter();
    gate->WaitOpen();  // ignores the context
    w.Write("late");
  }, opts);
  Client c(port);
  std::thread client([&c] { EXPECT_EQ(c.Do(http::verb::get, "/slow").body(), "late"); });
  ASSERT_TRUE(gate->WaitEntered(1));
  shutdown();
  wg.Wait();
  const std::string all = sink_->All();
  EXPECT_EQ(sink_->Count("level=info msg=\"http server shutdown error: context deadline exceeded\""), 1) << all;
  EXPECT_EQ(sink_->Count("http server shutdown complete"), 1) << all;
  EXPECT_LT(all.find("shutdown error"), all.find("shutdown complete"));
  // The request still running is answered once it ends.
  gate->Open();
  client.join();
}

// Polls until pred holds or a generous time has passed; returns whether it holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A server whose /wait requests put their number into a queue of one place, kept full, and are
// answered when they are let in ("in <n>") or given up (503); /hold requests hand their answer
// to the test. A request with X-Throw makes its handler throw once it has handed over.
class HandOverServer {
 public:
  HandOverServer() : port_(testsupport::FreePort()) {
    queue_.PushAsync(util::Background(), 0, [](util::Error) {});
    shutdown_ = StartServer(wg_, "127.0.0.1", port_, [this](util::ResponseWriter& w, util::Request& r) {
      if (r.path == "/ping") {
        w.Write("pong");
        return;
      }
      const int n = std::stoi(r.body);
      auto p = w.HandOver();
      if (r.path == "/hold") {
        held_.Set(p);
      } else {
        queue_.PushAsync(p->Context(), n, [p, n](util::Error err) {
          if (err) {
            p->Writer().WriteHeader(503);
            p->Writer().Write(fmt::format("gave up {}", n));
          } else {
            p->Writer().Write(fmt::format("in {}", n));
          }
          p->Finish();
        });
      }
      if (r.headers.Has("X-Throw")) throw std::runtime_error("after the hand-over");
    });
  }
  ~HandOverServer() {
    shutdown_();
    wg_.Wait();
  }

  uint16_t Port() const { return port_; }
  util::BoundedQueue<int>& Queue() { return queue_; }
  // The answer a /hold request handed over.
  std::shared_ptr<util::PendingAnswer> Held() {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), kGenerous);
    auto p = held_.Wait(ctx).value_or(nullptr);
    cancel();
    return p;
  }
  // Takes everything the queue holds now and a little later: a waiter that was let in shows.
  std::vector<int> Drain() {
    std::vector<int> out;
    for (int i = 0; i < 2; ++i) {
      auto [ctx, cancel] = util::WithTimeout(util::Background(), 200ms);
      while (auto v = queue_.Pop(ctx)) out.push_back(*v);
      cancel();
    }
    return out;
  }

 private:
  util::BoundedQueue<int> queue_{1};
  util::OneShot<std::shared_ptr<util::PendingAnswer>> held_;
  const uint16_t port_;
  util::WaitGroup wg_;
  std::function<void()> shutdown_;
};

std::string Post(const std::string& path, int n, bool throws = false) {
  const std::string body = std::to_string(n);
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", path,
                     throws ? "X-Throw: 1\r\n" : "", body.size(), body);
}

struct HandOverCase {
  const char* name;
  // Runs the case on a fresh server; returns what the queue took in the end.
  std::function<std::vector<int>(HandOverServer&)> run;
  // The request that filled the queue, and those not given up.
  std::vector<int> taken;
};

// Every request gets exactly its own answer, and a request given up puts nothing in the queue.
TEST_F(ServerTest, HandedOverAnswersThatGoWrong) {
  const std::vector<HandOverCase> cases = {
      {"the handler throws after the hand-over",
       [](HandOverServer& srv) {
         Client c(srv.Port());
         c.WriteRaw(Post("/wait", 1, true));
         auto res = c.Read();
         EXPECT_EQ(res.result_int(), 500);
         // Given up: out of the line before anyone takes from the queue.
         EXPECT_TRUE(Eventually([&] { return srv.Queue().Waiting() == 0; }));
         EXPECT_EQ(c.Do(http::verb::get, "/ping").body(), "pong");
         return srv.Drain();
       },
       {0}},
      {"an answer finished after the connection moved on",
       [](HandOverServer& srv) {
         Client c(srv.Port());
         c.WriteRaw(Post("/hold", 1, true));
         EXPECT_EQ(c.Read().result_int(), 500);
         auto stale = srv.Held();
         EXPECT_TRUE(stale && stale->Context()->Done()) << "the thrown request is given up";
         // The next request on the connection waits in the queue's line when the stale one
         // is finished.
         c.WriteRaw(Post("/wait", 2));
         EXPECT_TRUE(Eventually([&] { return srv.Queue().Waiting() == 1; }));
         stale->Writer().WriteHeader(299);
         stale->Writer().Write("stale");
         stale->Finish();
         std::this_thread::sleep_for(50ms);
         auto taken = srv.Drain();
         auto res = c.Read();
         EXPECT_EQ(res.result_int(), 200);
         EXPECT_EQ(res.body(), "in 2");
         return taken;
       },
       {0, 2}},
      {"the client goes while its request waits",
       [](HandOverServer& srv) {
         {
           Client c(srv.Port());
           c.WriteRaw(Post("/wait", 3));
           EXPECT_TRUE(Eventually([&] { return srv.Queue().Waiting() == 1; }));
         }
         EXPECT_TRUE(Eventually([&] { return srv.Queue().Waiting() == 0; }));
         return srv.Drain();
       },
       {0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandOverServer srv;
    EXPECT_EQ(tc.run(srv), tc.taken);
  }
}

// A small budget of the test's own, and what the server told of its refusals.
struct BudgetProbe {
  std::shared_ptr<std::atomic<int>> drained = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<util::MemoryBudget> budget;
  std::mutex mu;
  std::vector<std::string> refusals;  // "METHOD path status"

  explicit BudgetProbe(std::size_t limit)
      : budget(std::make_shared<util::MemoryBudget>(limit, kRequestShareBytes, [d = drained] { ++*d; })) {}
  ServerOptions Options() {
    ServerOptions opts;
    opts.budget = budget;
    opts.on_refusal = [this](std::string_view method, std::string_view path, int status, std::chrono::nanoseconds) {
      std::lock_guard<std::mutex> g(mu);
      refusals.push_back(fmt::format("{} {} {}", method, path, status));
    };
    return opts;
  }
  std::vector<std::string> Refusals() {
    std::lock_guard<std::mutex> g(mu);
    return refusals;
  }
};

// While connections hold the budget, a request that needs more than its share is answered 503
// and closed before its body is read; ordinary requests are served. Once the crowd has gone,
// large requests are served again and the budget is back to nothing.
TEST_F(ServerTest, LargeRequestsAreRefusedWhileTheBudgetIsSpent) {
  const std::size_t mib = std::size_t{1} << 20;
  BudgetProbe probe(1536 << 10);
  const uint16_t port = testsupport::FreePort();
  auto served = std::make_shared<std::atomic<int>>(0);
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [served](util::ResponseWriter& w, util::Request& r) {
    ++*served;
    w.Write(fmt::format("{} bytes", r.body.size()));
  }, probe.Options());

  // Two headers of 700 KB that never end hold a read buffer of about 750 KiB each.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 2; ++i) {
    crowd.push_back(std::make_unique<Client>(port));
    crowd.back()->WriteRaw("POST /held HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(700 << 10, 'a'));
  }
  ASSERT_TRUE(Eventually([&] { return probe.budget->Used() >= (1400 << 10); })) << probe.budget->Used();

  const std::string chunk = fmt::format("2000\r\n{}\r\n", std::string(0x2000, 'c'));
  std::string chunks;
  for (int i = 0; i < 10; ++i) chunks += chunk;
  const std::vector<RawCase> cases = {
      {"a body announced by its length, asking to continue",
       "POST /v1/a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n", 503},
      {"a chunked body that grows past the share",
       "POST /v1/b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", 503},
      {"a header that grows past the share",
       "GET /v1/c HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(128 << 10, 'h') + "\r\n\r\n", 503},
      {"an ordinary request",
       "POST /v1/d HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'd'),
       200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port);
    c.WriteWhatIsTaken(tc.raw);
    const std::string answer = c.ReadAll();
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", tc.status))) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    if (tc.status == 503) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
      EXPECT_NE(answer.find("\"message\":\"service unavailable\""), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(served->load(), 1);
  EXPECT_EQ(probe.Refusals(), (std::vector<std::string>{"POST /v1/a 503", "POST /v1/b 503", "GET /v1/c 503"}));
  // One crowd, one line.
  EXPECT_EQ(sink_->Count("refusing large requests with 503"), 1) << sink_->All();

  crowd.clear();
  ASSERT_TRUE(Eventually([&] { return probe.budget->Used() == 0; })) << probe.budget->Used();
  EXPECT_EQ(probe.drained->load(), 1);
  {
    Client c(port);
    // Beast's own fields cannot hold such a value: written by hand.
    c.WriteRaw("GET /again HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100 << 10, 'b') + "\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 200);
    auto res = c.Do(http::verb::post, "/again", std::string(mib - 1, 'x'));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), fmt::format("{} bytes", mib - 1));
  }
  shutdown();
  wg.Wait();
  // The connection that served the last request may end just after the shutdown has returned.
  EXPECT_TRUE(Eventually([&] { return probe.budget->Used() == 0; })) << probe.budget->Used();
}

// A request that waits keeps what its body took until its answer has been written.
TEST_F(ServerTest, WaitingRequestHoldsItsBudgetUntilItsAnswerIsWritten) {
  BudgetProbe probe(std::size_t{4} << 20);
  const uint16_t port = testsupport::FreePort();
  auto held = std::make_shared<util::OneShot<std::shared_ptr<util::PendingAnswer>>>();
  util::WaitGroup wg;
  auto shutdown = StartServer(wg, "127.0.0.1", port, [held](util::ResponseWriter& w, util::Request&) {
    held->Set(w.HandOver());
  }, probe.Options());
  Client c(port);
  c.WriteRaw("POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'w'));
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kGenerous);
  auto p = held->Wait(ctx).value_or(nullptr);
  cancel();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(probe.budget->Used(), 200000 - kRequestShareBytes);
  p->Writer().Write("done");
  p->Finish();
  p.reset();
  EXPECT_EQ(c.Read().body(), "done");
  EXPECT_TRUE(Eventually([&] { return probe.budget->Used() == 0; })) << probe.budget->Used();
  shutdown();
  wg.Wait();
}

}  // namespace
}  // namespace async
