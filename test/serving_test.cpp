// The built service under what an attacker or a crowd of clients would send it, over real
// sockets: it must answer, stay alive and go on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/crowd.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"

using namespace std::chrono_literals;
using testsupport::HttpDo;

namespace {

const std::string kMeasurement = R"({"header":{"vantrelNumber":"1","messageCreation":"2024-01-26T12:16:54.5+01:00",
 "sequenceNumber":7,"messageType":"vantrelcomposition"},"vantrelComposition":{"source":"x",
 "measurementTime":"2024-01-26T12:16:53+01:00","vantrelUnits":[
 {"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","vantrelUnit":"93001"},
 {"sortingNumber":2,"cabA":"A2","cabB":"B2","vantrelUnit":"93002"}]}})";

// A bare client connection on loopback; closed with the object.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{20, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  void CloseSending() { ::shutdown(fd_, SHUT_WR); }
  // The status line and fields of the last answer read.
  const std::string& Head() const { return head_; }
  // Sends what it can; the server may close before it has read everything.
  void Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads one answer with a Content-Length body; status 0 when none came.
  std::pair<int, std::string> ReadAnswer() {
    std::string got;
    char buf[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        const auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) {
          const int status = std::stoi(got.substr(9, 3));
          head_ = got.substr(0, end + 2);
          return {status, got.substr(end + 4, len)};
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {0, got};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string head_;
};

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

class Serving : public ::testing::Test {
 protected:
  // Starts the service, through prlimit when limits are given ("soft:hard" open files).
  void Start(const std::string& nofile = "", std::map<std::string, std::string> extra = {}) {
    port = testsupport::FreePort();
    auto env = testsupport::ServiceEnv(port, spool.Path());
    env["YQ_VTC_URL"] = "http://127.0.0.1:" + std::to_string(yq.Port()) + "/v1/vantrelcompositionmessage";
    for (const auto& [k, v] : extra) env[k] = v;
    if (nofile.empty()) {
      proc = std::make_unique<testsupport::Process>(VANTREL_BINARY, std::vector<std::string>{}, env);
    } else {
      proc = std::make_unique<testsupport::Process>("/usr/bin/prlimit",
                                                    std::vector<std::string>{"--nofile=" + nofile, VANTREL_BINARY}, env);
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
      ASSERT_TRUE(proc->Running()) << proc->Stderr();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << proc->Stderr();
      std::this_thread::sleep_for(50ms);
    }
  }
  int Livez() { return HttpDo(port, "GET", "/livez", "", {}, 2000).status; }

  testsupport::RecordingHttpServer yq;
  testsupport::TempDir spool;
  int port = 0;
  std::unique_ptr<testsupport::Process> proc;
};

struct HostileCase {
  const char* name;
  std::string raw;
  int status;
};

TEST_F(Serving, HostileRequestsAreAnsweredAndTheServiceGoesOn) {
  Start();
  const std::size_t mib = std::size_t{1} << 20;
  auto livez_with = [](const std::string& field) { return "GET /livez HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"; };
  // To a path without POST, so that a body read whole is answered by the router.
  auto post_with_trailer = [](const std::string& field) {
    return "POST /livez HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + field +
           "\r\n\r\n";
  };
  // Only the header block as a whole, and the trailer as a whole, are bounded (1 MiB).
  const std::vector<HostileCase> cases = {
      {"header value of 65,534 bytes", livez_with("X-A: " + std::string(65534, 'a')), 200},
      {"header value of 1 MiB", livez_with("X-A: " + std::string(mib, 'a')), 431},
      {"header name of 70,000 bytes", livez_with(std::string(70000, 'n') + ": v"), 200},
      {"trailer value of 65,534 bytes", post_with_trailer("X-T: " + std::string(65534, 't')), 405},
      {"trailer value of 1 MiB", post_with_trailer("X-T: " + std::string(mib, 't')), 431},
      {"trailer name of 70,000 bytes", post_with_trailer(std::string(70000, 'n') + ": v"), 405},
      {"gzip then chunked", "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                                Chunked(kMeasurement),
       501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      Conn c(port);
      ASSERT_TRUE(c.Connected());
      c.Send(tc.raw);
      EXPECT_EQ(c.ReadAnswer().first, tc.status);
    }
    EXPECT_EQ(Livez(), 200) << proc->Stderr();
    ASSERT_TRUE(proc->Running()) << proc->Stderr();
  }
  // The gzip-coded body was not taken for a measurement.
  EXPECT_TRUE(yq.WaitFor(1, 500ms).empty());
}

// A preflight echoes the header list it was sent: two lines of 41 KB come back as one field of
// 82 KB, whole.
TEST_F(Serving, PreflightWithLongHeaderListsGetsItsAnswer) {
  Start();
  std::string list;
  while (list.size() < 41000) list += "Accept, Content-Type, ";
  list += "Origin";
  Conn c(port);
  c.Send("OPTIONS /v1/vantrelcomposition HTTP/1.1\r\nHost: x\r\nOrigin: http://example.org\r\n"
         "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " + list +
         "\r\nAccess-Control-Request-Headers: " + list + "\r\nConnection: close\r\n\r\n");
  const auto [status, body] = c.ReadAnswer();
  EXPECT_EQ(status, 200) << proc->Stderr();
  EXPECT_TRUE(body.empty());
  const std::string head = c.Head();
  const auto at = head.find("\r\nAccess-Control-Allow-Headers: ");
  ASSERT_NE(at, std::string::npos) << head.substr(0, 300);
  const auto end = head.find("\r\n", at + 2);
  EXPECT_GT(end - at, 2 * 41000u);
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_TRUE(proc->Running());
}

TEST_F(Serving, SoftDescriptorLimitIsRaisedToTheHardOne) {
  Start("256:4096");
  std::ifstream limits("/proc/" + std::to_string(proc->Pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) found = line;
  }
  EXPECT_NE(found.find("4096                 4096"), std::string::npos) << found;
}

TEST_F(Serving, OutOfDescriptorsTheServiceWaitsAndServesAgain) {
  // The sanitizer checks an object's dynamic type through a pipe of its own; out of
  // descriptors, that fails, and it reports whatever type it meets first as wrong.
  testsupport::TempDir conf;
  const std::string suppressions = conf.Path() + "/ubsan.supp";
  std::ofstream(suppressions) << "vptr_check:*\n";
  Start("256:256", {{"UBSAN_OPTIONS", "halt_on_error=1:suppressions=" + suppressions}});
  {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 400; ++i) {
      held.push_back(std::make_unique<Conn>(port));
      // Half of them start a request and stop.
      if (i % 2) held.back()->Send("POST /v1/vantrelcomposition HTTP/1.1\r\nHost: x\r\n");
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(proc->Running()) << proc->Stderr();
  }
  const auto closed = std::chrono::steady_clock::now();
  int status = 0;
  while (std::chrono::steady_clock::now() - closed < 2s && (status = Livez()) != 200) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << proc->Stderr();
  EXPECT_TRUE(proc->Running());
  // The shortage is reported once, not once per connection.
  std::size_t lines = 0;
  const std::string err = proc->Stderr();
  for (std::size_t p = 0; (p = err.find("Too many open files", p)) != std::string::npos; ++p) ++lines;
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, 3u) << err;
}

// A request that waits for room in the full queue holds only itself: health probes and
// other connections are served meanwhile.
TEST_F(Serving, WaitingOnAFullQueueStallsNoOtherConnection) {
  // Every measurement's PUT takes a while, so the queue of 100 fills.
  yq.SetAnswer(200, 300ms);
  yq.SetRecordBodies(false);
  Start();
  Conn kept(port);
  kept.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(kept.ReadAnswer().first, 200);

  constexpr int kPosts = 106;
  std::atomic<int> done{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosts; ++i) {
    posters.emplace_back([&] {
      ok += HttpDo(port, "POST", "/v1/vantrelcomposition", kMeasurement, {}, 30000).status == 200;
      ++done;
    });
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (done < 95 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(done.load(), 95);
  // At least one measurement waits for about a second longer: a probe must not.
  EXPECT_EQ(Livez(), 200);
  EXPECT_LT(done.load(), kPosts);
  for (auto& t : posters) t.join();
  EXPECT_EQ(ok.load(), kPosts);
  // The kept connection, idle meanwhile, is served as before.
  kept.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.ReadAnswer().first, 200);
}

// A measurement told apart by its time of measurement, which the YQ form carries.
std::string MeasurementAt(int seq) {
  return fmt::format(R"({{"header":{{"vantrelNumber":"1","messageCreation":"2024-01-26T12:16:54Z","sequenceNumber":{0},
 "messageType":"vantrelcomposition"}},"vantrelComposition":{{"source":"x","measurementTime":"{1}","vantrelUnits":[
 {{"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","vantrelUnit":"93001"}}]}}}})",
                     seq, fmt::format("2024-01-26T{:02}:{:02}:{:02}Z", seq / 3600, seq / 60 % 60, seq % 60));
}

int SeqOfPut(const testsupport::RecordedRequest& r) {
  const auto t = nlohmann::json::parse(r.body)["VantrelComposition"]["timeOfMeasurement"].get<std::string>();
  return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2));
}

std::string PostOf(const std::string& body) {
  return fmt::format("POST /v1/vantrelcomposition HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

std::size_t Entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Behind a YQ system that never answers (the stream task takes one measurement a second), a
// crowd of POSTs waits for room in the queue without a thread each; health probes are served
// meanwhile. Posters that give up leave nothing behind, and the others get in in their order
// of arrival.
TEST_F(Serving, WaitingPostsHoldNoThreadAndKeepTheirOrder) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 6000 && lim.rlim_max >= 6000) {
    lim.rlim_cur = 6000;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 6000u) << "the test needs 6000 descriptors";
  std::atomic<bool> silent{true};
  yq.SetResponder([&silent](const testsupport::RecordedRequest&) {
    testsupport::HttpAnswer a;
    a.status = 204;
    if (silent) a.kind = testsupport::HttpAnswer::Kind::Silent;
    return a;
  });
  Start();
  const std::string proc_dir = "/proc/" + std::to_string(proc->Pid());
  const std::size_t idle_threads = Entries(proc_dir + "/task");
  const std::size_t idle_fds = Entries(proc_dir + "/fd");

  // Fill the queue: these are answered at once.
  for (int seq = 1; seq <= 101; ++seq) {
    Conn c(port);
    c.Send(PostOf(MeasurementAt(seq)));
    ASSERT_EQ(c.ReadAnswer().first, 200) << seq;
  }

  constexpr int kCrowd = 2000;
  std::vector<std::unique_ptr<Conn>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(crowd.back()->Connected());
    crowd.back()->Send(PostOf(MeasurementAt(1000 + i)));
  }
  // All of them taken in and waiting.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (Entries(proc_dir + "/fd") < idle_fds + kCrowd && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(Entries(proc_dir + "/fd"), idle_fds + kCrowd);
  EXPECT_LE(Entries(proc_dir + "/task"), idle_threads + 4);
  EXPECT_EQ(HttpDo(port, "GET", "/livez", "", {}, 2000).status, 200);
  // They give up by ending their sending side: their descriptors are freed and nothing of
  // theirs is queued. Each still reads whether its measurement got in before it left.
  for (auto& c : crowd) c->CloseSending();
  // How soon is the benchmark's to tell (on the release build); here only that they all go.
  const auto closed = std::chrono::steady_clock::now();
  while (Entries(proc_dir + "/fd") > idle_fds + 3 && std::chrono::steady_clock::now() - closed < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(Entries(proc_dir + "/fd"), idle_fds + 3);
  std::set<int> answered;  // got in: allowed to reach YQ
  std::set<int> refused;
  for (int i = 0; i < kCrowd; ++i) {
    const int status = crowd[i]->ReadAnswer().first;
    if (status == 200) answered.insert(1000 + i);
    if (status == 503) refused.insert(1000 + i);
  }
  // The stream task takes about one a second: only a few got in; the others were told.
  EXPECT_LT(answered.size(), 50u);
  EXPECT_EQ(answered.size() + refused.size(), static_cast<std::size_t>(kCrowd));
  crowd.clear();

  // Twenty more, one after another, wait in line; then YQ answers and the queue drains. Each is
  // sent once the service has read the one before: on a busy machine, a pause alone does not
  // tell which of two requests it takes in first.
  constexpr int kLine = 20;
  std::vector<std::unique_ptr<Conn>> line;
  for (int i = 0; i < kLine; ++i) {
    line.push_back(std::make_unique<Conn>(port));
    line.back()->Send(PostOf(MeasurementAt(5000 + i)));
    const auto read_by = std::chrono::steady_clock::now() + 10s;
    while (testsupport::UnreadAt(port) != 0 && std::chrono::steady_clock::now() < read_by) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  silent = false;
  for (auto& c : line) {
    auto a = c->ReadAnswer();
    EXPECT_EQ(a.first, 200) << a.second << " errno " << errno << "\n" << proc->Stderr().substr(0, 3000);
  }
  const auto puts = yq.WaitFor(101 + answered.size() + kLine, 30s);
  std::vector<int> line_order;
  for (const auto& r : puts) {
    const int seq = SeqOfPut(r);
    if (seq >= 5000) {
      line_order.push_back(seq);
    } else if (seq >= 1000) {
      EXPECT_TRUE(answered.count(seq)) << "a poster that left got its measurement queued: " << seq;
    }
  }
  std::vector<int> want;
  for (int i = 0; i < kLine; ++i) want.push_back(5000 + i);
  EXPECT_EQ(line_order, want);
  EXPECT_TRUE(proc->Running()) << proc->Stderr();
}
}  // namespace
