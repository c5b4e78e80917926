// Drives the release service over loopback with the project's AMQP broker and a local YQ
// server, and reports: measurements per second end to end against a bare client doing the
// same three exchanges, POST-to-broker latency at 10 per second, and resident memory.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "broker_process.h"
#include "http_client.h"
#include "http_server.h"
#include "process.h"
#include "qoamqp/message_builder.h"
#include "qoamqp/qoamqp.h"
#include "streams/vantrelcomposition/proto_mapping.h"
#include "streams/vantrelcomposition/yq_form.h"
#include "yqclient/yqclient.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToShore = "pubsub/ulvo/toshore/93001/kel/full/vantrelcomposition";
const std::string kOnboard = "pubsub/ulvo/onvtu/kel/dovka1/vantrelcomposition/basic";
const std::string kBody = R"({"header":{"vantrelNumber":"93001","messageCreation":"2024-01-26T12:16:54.5+01:00",
 "sequenceNumber":7,"messageType":"vantrelcomposition"},"vantrelComposition":{"source":"VED2",
 "measurementTime":"2024-01-26T12:16:53+01:00","vantrelUnits":[
 {"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","vantrelUnit":"93001"},
 {"sortingNumber":2,"cabA":"A2","cabB":"B2","vantrelUnit":"93002"}]}})";

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double MillisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The broker stamps events with the monotonic clock in milliseconds.
double MonotonicMillis(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

constexpr int kWarmUp = 10;
constexpr int kLatencySamples = 600;

std::atomic<long> post_failures{0};

// A connected socket to the service on loopback, or -1. The clients are as lean as a load
// generator should be, so that their own work is not counted against the service.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The POST of the measurement, asking the service to close the connection after its answer
// or not.
const std::string& PostRequest(bool keep_alive = false) {
  auto make = [](const char* connection) {
    return fmt::format(
        "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: 127.0.0.1\r\n{}"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        connection, kBody.size(), kBody);
  };
  static const std::string closing = make("Connection: close\r\n");
  static const std::string kept = make("");
  return keep_alive ? kept : closing;
}

// One POST on a new connection. Returns the status, 0 when the exchange failed.
int PostOnce(int port) {
  const std::string& request = PostRequest();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The service closes the connection after its answer.
    char buf[4096];
    std::string answer;
    ssize_t got;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(got));
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) status = std::atoi(answer.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

// Up to n POSTs one after another on one connection that stays open, until one is not
// answered 200. Returns how many were.
long PostKeepAlive(int port, long n) {
  const std::string& request = PostRequest(true);
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  long ok = 0;
  std::string answer;
  char buf[4096];
  for (; ok < n; ++ok) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // One answer: its header, then Content-Length bytes of body.
    std::size_t end = std::string::npos;
    std::size_t need = 0;
    bool failed = false;
    while (end == std::string::npos || answer.size() < need) {
      if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
        const auto cl = answer.find("Content-Length: ");
        need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(answer.substr(cl + 16)) : 0);
        continue;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        failed = true;
        break;
      }
      answer.append(buf, static_cast<std::size_t>(got));
    }
    if (failed || answer.rfind("HTTP/1.1 200", 0) != 0) break;
    answer.erase(0, need);
  }
  ::close(fd);
  return ok;
}

// Posts n measurements from several clients at once: each on a connection of its own, or on
// one connection per client that stays open (HTTP/1.1's default).
void PostMany(int port, long n, int clients, bool keep_alive) {
  std::vector<std::thread> ts;
  if (keep_alive) {
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        long mine = n / clients + (c < n % clients ? 1 : 0);
        while (mine > 0) {
          const long ok = PostKeepAlive(port, mine);
          mine -= ok;
          if (mine > 0) {
            if (post_failures.fetch_add(1) < 5) fmt::print(stderr, "POST failed on a kept connection\n");
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    }
  } else {
    std::atomic<long> next{0};
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        while (next.fetch_add(1) < n) {
          while (true) {
            const int status = PostOnce(port);
            if (status == 200) break;
            if (post_failures.fetch_add(1) < 5) fmt::print(stderr, "POST failed: status {}\n", status);
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    }
  }
  for (auto& t : ts) t.join();
}

bool WaitForPuts(const testsupport::RecordingHttpServer& yq, std::size_t n, testbroker::BrokerProcess& broker) {
  auto end = Clock::now() + 120s;
  while (yq.Count() < n) {
    if (Clock::now() > end) {
      fmt::print(stderr, "YQ received {} of {} PUTs\n", yq.Count(), n);
      return false;
    }
    // The broker's helper keeps every event; drop them so a long run stays small.
    broker.ClearEvents();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long throughput_n = argc > 1 ? std::stol(argv[1]) : 20000;
  long total_n = argc > 2 ? std::stol(argv[2]) : 100000;
  yqclient::GlobalInit();

  testbroker::BrokerProcess broker;
  if (auto err = broker.Start(); !err.empty()) {
    fmt::print(stderr, "broker: {}\n", err);
    return 1;
  }
  testsupport::RecordingHttpServer yq;
  yq.SetRecordBodies(false);
  testsupport::TempDir spool;
  int port = testsupport::FreePort();
  auto env = testsupport::ServiceEnv(port, spool.Path());
  env["AMQP_URL"] = broker.URL();
  env["YQ_VTC_URL"] = fmt::format("http://127.0.0.1:{}/v1/vantrelcompositionmessage", yq.Port());
  testsupport::Process service(VANTREL_BINARY, {}, env);
  while (testsupport::HttpDo(port, "GET", "/livez", "", {}, 1000).status != 200) {
    if (!service.Running()) {
      fmt::print(stderr, "service ended:\n{}\n", service.Stderr());
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  long rss_idle = RssKiB(service.Pid());

  // The first measurements open the links and set up the HTTP client; they are not counted.
  for (int i = 0; i < kWarmUp; ++i) {
    auto start = Clock::now();
    if (PostOnce(port) != 200) post_failures++;
    std::this_thread::sleep_until(start + 100ms);
  }
  WaitForPuts(yq, kWarmUp, broker);
  // The bare client: the same three exchanges per measurement, no service in between.
  util::WaitGroup wg;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  qoamqp::Config cfg;
  cfg.Url = broker.URL();
  cfg.Authentication = qoamqp::AuthenticationSASL;
  cfg.Identifier = "bench-bare";
  auto [conn, cerr] = qoamqp::NewAMQPConnection(ctx, wg, cfg);
  auto [m, derr] = vantrelcomposition::Decode(kBody);
  auto put = yqclient::NewHTTPSender(yqclient::HTTPClient{}, *boost::urls::parse_uri(env["YQ_VTC_URL"]), "PUT");
  auto send = [&](const std::string& address, const google::protobuf::Message& payload) {
    auto [msg, err] = qoamqp::NewMessageBuilder()
                          .WithTo(address)
                          .WithSubject("bench")
                          .WithPriority(4)
                          .WithPayload(payload)
                          .WithTTL(24h)
                          .Build();
    return err ? err : conn->Send(util::Background(), address, msg);
  };
  logging::LogDeduplicator ld;
  long bare_failures = 0;
  long bare_puts = 0;
  auto bare = [&](long n) {
    for (long i = 0; i < n; ++i) {
      auto basic = vantrelcomposition::ToProtoBasic(m);
      auto shore = vantrelcomposition::ToProtoShore(m);
      bare_failures += static_cast<bool>(send(kOnboard, *basic));
      bare_failures += static_cast<bool>(send(kToShore, *shore));
      // The same form the service puts, built the same way.
      auto [form, ferr] = vantrelcomposition::buildVTCForYQ(ld, logging::Logger(), m);
      bare_failures += static_cast<bool>(ferr) + static_cast<bool>(put(util::Background(), form.ToJSON()));
      if (i % 1000 == 0) broker.ClearEvents();
    }
    bare_puts += n;
  };
  long service_posts = kWarmUp;
  bool done = true;
  auto through_service = [&](long n, bool keep_alive) {
    PostMany(port, n, 4, keep_alive);
    service_posts += n;
    done = WaitForPuts(yq, static_cast<std::size_t>(service_posts + bare_puts), broker) && done;
  };

  // All at full speed first, not counted: the broker's Node.js code reaches its compiled
  // form only after some thousands of messages.
  const long warm_n = std::max(1000L, throughput_n / 10);
  fmt::print(stderr, "warming up\n");
  through_service(warm_n, true);
  through_service(warm_n, false);
  fmt::print(stderr, "warming up the bare client\n");
  bare(warm_n);
  fmt::print(stderr, "measuring the rates\n");

  // The rates, in rounds that take turns, so that a slow spell of this shared machine falls on
  // all alike: every POST answered, both messages at the broker and the PUT received, with the
  // clients keeping their connections and with a new connection per POST, against the bare
  // client's same three exchanges.
  constexpr int kRounds = 5;
  struct Mode {
    bool keep_alive;
    std::chrono::duration<double> time{0};
    std::vector<double> ratios;
  };
  Mode kept{true, {}, {}}, fresh{false, {}, {}};
  std::chrono::duration<double> bare_time{0};
  for (int r = 0; r < kRounds; ++r) {
    const long n = throughput_n / kRounds;
    auto timed = [](auto&& fn) {
      auto t0 = Clock::now();
      fn();
      return std::chrono::duration<double>(Clock::now() - t0);
    };
    auto tk = timed([&] { through_service(n, true); });
    auto tb = timed([&] { bare(n); });
    auto tf = timed([&] { through_service(n, false); });
    kept.time += tk;
    fresh.time += tf;
    bare_time += tb;
    kept.ratios.push_back(tb / tk);
    fresh.ratios.push_back(tb / tf);
  }
  if (!done) fmt::print(stderr, "service did not finish in time\n");
  const long rate_n = throughput_n / kRounds * kRounds;
  const double bare_rate = static_cast<double>(rate_n) / bare_time.count();

  // Latency at 10 per second, after both rate runs so the broker's Node.js code is as warm for
  // the service as for the bare client: POST to the broker's receipt of the to-shore message,
  // and the bare client's first send to that receipt, one of each in turn. Read on the
  // broker's own clock (the same monotonic clock), so the way its events travel back to us
  // does not count.
  std::vector<double> latency_ms;
  std::vector<double> answer_ms;
  std::vector<double> bare_latency_ms;
  auto to_shore = [](const nlohmann::json& e) { return e["address"] == kToShore; };
  for (int i = 0; i < kLatencySamples; ++i) {
    broker.ClearEvents();
    auto start = Clock::now();
    const int status = PostOnce(port);
    if (status != 200) {
      fmt::print(stderr, "POST failed: status {}\n", status);
      post_failures++;
    } else {
      answer_ms.push_back(MillisBetween(start, Clock::now()));
      auto got = broker.WaitFor("message", 1, to_shore, 5s);
      if (!got.empty()) latency_ms.push_back(got[0]["at_ms"].get<double>() - MonotonicMillis(start));
    }
    std::this_thread::sleep_until(start + 100ms);

    broker.ClearEvents();
    start = Clock::now();
    auto basic = vantrelcomposition::ToProtoBasic(m);
    auto shore = vantrelcomposition::ToProtoShore(m);
    send(kOnboard, *basic);
    send(kToShore, *shore);
    auto got = broker.WaitFor("message", 1, to_shore, 5s);
    if (!got.empty()) bare_latency_ms.push_back(got[0]["at_ms"].get<double>() - MonotonicMillis(start));
    std::this_thread::sleep_until(start + 100ms);
  }
  service_posts += static_cast<long>(answer_ms.size());
  WaitForPuts(yq, static_cast<std::size_t>(service_posts + bare_puts), broker);
  conn->Close();
  cancel();
  wg.Wait();

  // Memory after many measurements.
  long sent = service_posts;
  long rss_half = -1;
  while (sent < total_n) {
    long chunk = std::min(total_n - sent, 10000L);
    PostMany(port, chunk, 4, false);
    sent += chunk;
    if (rss_half < 0 && sent >= total_n / 2) rss_half = RssKiB(service.Pid());
  }
  WaitForPuts(yq, static_cast<std::size_t>(sent + bare_puts), broker);
  long rss_end = RssKiB(service.Pid());
  service.Signal(SIGTERM);
  int status = service.Wait(30s).value_or(-1);

  fmt::print("bare client rate:       {:.0f} measurements/s ({} measurements in {} rounds, {} failures)\n",
             bare_rate, rate_n, kRounds, bare_failures);
  for (Mode* mode : {&kept, &fresh}) {
    const double rate = static_cast<double>(rate_n) / mode->time.count();
    std::sort(mode->ratios.begin(), mode->ratios.end());
    fmt::print("end-to-end rate:        {:.0f} measurements/s, ratio to the bare client {:.2f} (rounds from {:.2f} "
               "to {:.2f}), {}\n",
               rate, rate / bare_rate, mode->ratios.front(), mode->ratios.back(),
               mode->keep_alive ? "each POST client keeping its connection" : "a new connection per POST");
  }
  fmt::print("latency at 10/s:        p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms ({} samples, POST to the broker's "
             "receipt)\n",
             Percentile(latency_ms, 50), Percentile(latency_ms, 90), Percentile(latency_ms, 99), latency_ms.size());
  fmt::print("  of which POST answered: p50 {:.2f} ms, p99 {:.2f} ms\n", Percentile(answer_ms, 50),
             Percentile(answer_ms, 99));
  fmt::print("bare latency at 10/s:   p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms (two sends awaited, no POST)\n",
             Percentile(bare_latency_ms, 50), Percentile(bare_latency_ms, 90), Percentile(bare_latency_ms, 99));
  fmt::print("resident memory:        idle {} KiB, after {} {} KiB, after {} {} KiB\n", rss_idle, total_n / 2,
             rss_half, sent, rss_end);
  fmt::print("failed POSTs (retried):  {}\n", post_failures.load());
  fmt::print("service exit status:    {}\n", status);
  return status == 0 && done ? 0 : 1;
}
