// Drives the release service over loopback with the project's AMQP broker and a local YQ
// server, and reports: measurements per second end to end against a bare client doing the
// same three exchanges, POST-to-broker latency at 10 per second, and resident memory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/url.hpp>
#include <curl/curl.h>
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

// Posts n measurements from several clients at once.
void PostMany(int port, long n, int clients) {
  std::atomic<long> next{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        while (true) {
          auto r = testsupport::HttpDo(port, "POST", "/v1/vantrelcomposition", kBody);
          if (r.status == 200) break;
          if (post_failures.fetch_add(1) < 5) fmt::print(stderr, "POST failed: {} {}\n", r.status, r.error);
          std::this_thread::sleep_for(1ms);
        }
      }
    });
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
  curl_global_init(CURL_GLOBAL_DEFAULT);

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

  // Latency at 10 per second: POST to the broker's receipt of the to-shore message, read on
  // the broker's own clock (the same monotonic clock), so the way its events travel back to
  // us does not count. The first measurements open the links and set up the HTTP client;
  // they warm up and are not counted.
  std::vector<double> latency_ms;
  std::vector<double> answer_ms;
  for (int i = -kWarmUp; i < kLatencySamples; ++i) {
    broker.ClearEvents();
    auto start = Clock::now();
    auto r = testsupport::HttpDo(port, "POST", "/v1/vantrelcomposition", kBody);
    if (r.status != 200) {
      fmt::print(stderr, "POST failed: {} {}\n", r.status, r.error);
      post_failures++;
      --i;
      continue;
    }
    auto answered = Clock::now();
    auto got = broker.WaitFor("message", 1, [](const nlohmann::json& m) { return m["address"] == kToShore; }, 5s);
    if (i >= 0) {
      answer_ms.push_back(MillisBetween(start, answered));
      if (!got.empty()) latency_ms.push_back(got[0]["at_ms"].get<double>() - MonotonicMillis(start));
    }
    std::this_thread::sleep_until(start + 100ms);
  }
  WaitForPuts(yq, kWarmUp + kLatencySamples, broker);

  // Throughput end to end: every POST answered, both messages at the broker, the PUT received.
  std::size_t base = yq.Count();
  auto t0 = Clock::now();
  PostMany(port, throughput_n, 4);
  bool done = WaitForPuts(yq, base + throughput_n, broker);
  double service_rate = throughput_n / std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) fmt::print(stderr, "service did not finish in time\n");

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
  long bare_n = throughput_n;
  std::this_thread::sleep_for(500ms);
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
  base = yq.Count();
  logging::LogDeduplicator ld;
  long bare_failures = 0;
  auto t1 = Clock::now();
  for (long i = 0; i < bare_n; ++i) {
    auto basic = vantrelcomposition::ToProtoBasic(m);
    auto shore = vantrelcomposition::ToProtoShore(m);
    bare_failures += static_cast<bool>(send(kOnboard, *basic));
    bare_failures += static_cast<bool>(send(kToShore, *shore));
    // The same form the service puts, built the same way.
    auto [form, ferr] = vantrelcomposition::buildVTCForYQ(ld, logging::Logger(), m);
    bare_failures += static_cast<bool>(ferr) + static_cast<bool>(put(util::Background(), form.ToJSON()));
    if (i % 1000 == 0) broker.ClearEvents();
  }
  double bare_rate = bare_n / std::chrono::duration<double>(Clock::now() - t1).count();

  // The same latency for the bare client: from its first send to the broker's receipt of the second.
  std::vector<double> bare_latency_ms;
  for (int i = 0; i < kLatencySamples; ++i) {
    broker.ClearEvents();
    auto start = Clock::now();
    auto basic = vantrelcomposition::ToProtoBasic(m);
    auto shore = vantrelcomposition::ToProtoShore(m);
    send(kOnboard, *basic);
    send(kToShore, *shore);
    auto got = broker.WaitFor("message", 1, [](const nlohmann::json& e) { return e["address"] == kToShore; }, 5s);
    if (!got.empty()) bare_latency_ms.push_back(got[0]["at_ms"].get<double>() - MonotonicMillis(start));
    std::this_thread::sleep_until(start + 100ms);
  }
  conn->Close();
  cancel();
  wg.Wait();

  // Memory after many measurements.
  long sent = throughput_n + kWarmUp + kLatencySamples;
  long rss_half = -1;
  while (sent < total_n) {
    long chunk = std::min(total_n - sent, 10000L);
    PostMany(port, chunk, 4);
    sent += chunk;
    if (rss_half < 0 && sent >= total_n / 2) rss_half = RssKiB(service.Pid());
  }
  WaitForPuts(yq, static_cast<std::size_t>(sent) + static_cast<std::size_t>(bare_n), broker);
  long rss_end = RssKiB(service.Pid());
  service.Signal(SIGTERM);
  int status = service.Wait(30s).value_or(-1);

  fmt::print("end-to-end rate:        {:.0f} measurements/s ({} measurements)\n", service_rate, throughput_n);
  fmt::print("bare client rate:       {:.0f} measurements/s ({} failures)\n", bare_rate, bare_failures);
  fmt::print("ratio service/bare:     {:.2f}\n", service_rate / bare_rate);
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
