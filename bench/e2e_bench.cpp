// Drives the release service over loopback with the project's AMQP broker and a local YQ
// server, and reports: measurements per second end to end against two clients doing the same
// three exchanges (a bare one built from the service's own library calls, and a ceiling one
// that does nothing else), POST-to-broker latency at 10 per second, and resident memory.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include "bench/bench_support.h"
#include "test/broker/broker_process.h"
#include "test/support/http_client.h"
#include "test/support/http_server.h"
#include "test/support/process.h"
#include "modules/qoamqp/amqp_connection.h"
#include "modules/qoamqp/message_builder.h"
#include "modules/qoamqp/qoamqp.h"
#include "internal/streams/vantrelcomposition/proto_mapping.h"
#include "internal/streams/vantrelcomposition/yq_form.h"
#include "pkg/util/time.h"
#include "pkg/yqclient/yqclient.h"

using namespace std::chrono_literals;
using bench::Clock;
using bench::MillisBetween;
using bench::Percentile;
using bench::PostRequest;
using Seconds = std::chrono::duration<double>;

namespace {

const std::string kToShore = "pubsub/ulvo/toshore/93001/kel/full/vantrelcomposition";
const std::string kOnboard = "pubsub/ulvo/onvtu/kel/dovka1/vantrelcomposition/basic";

long RssKiB(pid_t pid) { return testsupport::StatusField(pid, "VmRSS"); }

// The broker stamps events with the monotonic clock in milliseconds.
double MonotonicMillis(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

constexpr int kWarmUp = 10;
constexpr int kLatencySamples = 600;

std::atomic<long> post_failures{0};

// One POST on a new connection. Returns the status, 0 when the exchange failed.
int PostOnce(int port) { return bench::ExchangeOnce(port, PostRequest()); }

// Up to n POSTs one after another on one connection that stays open, until one is not
// answered 200. Returns how many were.
long PostKeepAlive(int port, long n) {
  const std::string& request = PostRequest(true);
  const int fd = bench::ConnectLoopback(port);
  if (fd < 0) return 0;
  long ok = 0;
  std::string pending;
  for (; ok < n; ++ok) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    if (bench::ReadAnswer(fd, pending) != 200) break;
  }
  ::close(fd);
  return ok;
}

// Posts n measurements from several clients at once: each on a connection of its own, or on
// one connection per client that stays open (HTTP/1.1's default).
void PostMany(int port, long n, int clients, bool keep_alive) {
  // Outlives the threads that share it.
  std::atomic<long> next{0};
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

// The message a client sends to an address: the same header and properties for the bare and
// the ceiling client.
std::pair<qoamqp::MessagePtr, util::Error> BenchMessage(const std::string& address,
                                                         const google::protobuf::Message& payload) {
  return qoamqp::NewMessageBuilder()
      .WithTo(address)
      .WithSubject("bench")
      .WithPriority(4)
      .WithPayload(payload)
      .WithTTL(24h)
      .Build();
}

// The ceiling: the same three exchanges per measurement with the same peers and nothing else.
// Everything runs on the Proton container's own thread: the on-board message is sent and its
// outcome awaited, then the to-shore message, then the PUT goes out on one kept connection.
// The messages and the PUT request are made once.
class CeilingClient : public proton::messaging_handler {
 public:
  struct Times {
    Seconds onboard{0}, shore{0}, put{0};
    long failures = 0;
    Times& operator+=(const Times& o) {
      onboard += o.onboard;
      shore += o.shore;
      put += o.put;
      failures += o.failures;
      return *this;
    }
  };

  CeilingClient(qoamqp::ConnectionOptions amqp, proton::message onboard, proton::message shore, int yq_port,
                std::string put)
      : amqp_(std::move(amqp)), onboard_msg_(std::move(onboard)), shore_msg_(std::move(shore)), yq_port_(yq_port),
        put_(std::move(put)), container_(*this, "bench-ceiling") {
    thread_ = std::thread([this] { container_.run(); });
  }
  ~CeilingClient() {
    if (ready_.wait_for(10s) == std::future_status::ready && ready_.get()) {
      work_->add([this] { onboard_.connection().close(); });
    } else {
      container_.stop();
    }
    thread_.join();
    if (yq_fd_ >= 0) ::close(yq_fd_);
  }

  // Runs n measurements one after another; nothing when they did not end in time.
  std::optional<Times> Run(long n) {
    if (ready_.wait_for(10s) != std::future_status::ready || !ready_.get()) return std::nullopt;
    auto done = std::make_shared<std::promise<Times>>();
    auto result = done->get_future();
    work_->add([this, n, done] {
      times_ = {};
      remaining_ = n;
      done_ = done;
      Begin();
    });
    if (result.wait_for(300s) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

 private:
  void on_container_start(proton::container& c) override { c.connect(amqp_.dialURL, amqp_.options); }

  void on_connection_open(proton::connection& c) override {
    work_ = &c.work_queue();
    proton::sender_options so;
    so.source(proton::source_options().capabilities({proton::symbol("topic")}));
    onboard_ = c.open_sender(kOnboard, so);
    shore_ = c.open_sender(kToShore, so);
  }

  void on_sender_open(proton::sender&) override {
    if (++senders_open_ == 2) ready_promise_.set_value(true);
  }

  void on_error(const proton::error_condition& e) override {
    fmt::print(stderr, "ceiling client: {}\n", e.what());
    if (senders_open_ < 2) {
      senders_open_ = 2;
      ready_promise_.set_value(false);
    }
  }

  void on_tracker_accept(proton::tracker&) override { Outcome(true); }
  void on_tracker_reject(proton::tracker&) override { Outcome(false); }
  void on_tracker_release(proton::tracker&) override { Outcome(false); }

  void Begin() {
    start_ = Clock::now();
    onboard_.send(onboard_msg_);
  }

  void Outcome(bool ok) {
    times_.failures += !ok;
    const auto now = Clock::now();
    if (!waiting_shore_) {
      times_.onboard += now - start_;
      start_ = now;
      waiting_shore_ = true;
      shore_.send(shore_msg_);
      return;
    }
    waiting_shore_ = false;
    times_.shore += now - start_;
    times_.failures += !Put();
    times_.put += Clock::now() - now;
    if (--remaining_ > 0) {
      Begin();
    } else {
      done_->set_value(times_);
    }
  }

  bool Put() {
    if (yq_fd_ < 0) yq_fd_ = bench::ConnectLoopback(yq_port_);
    if (yq_fd_ >= 0 && ::send(yq_fd_, put_.data(), put_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(put_.size()) &&
        bench::ReadAnswer(yq_fd_, yq_pending_) == 200) {
      return true;
    }
    if (yq_fd_ >= 0) ::close(yq_fd_);
    yq_fd_ = -1;
    yq_pending_.clear();
    return false;
  }

  const qoamqp::ConnectionOptions amqp_;
  const proton::message onboard_msg_, shore_msg_;
  const int yq_port_;
  const std::string put_;
  int yq_fd_ = -1;
  std::string yq_pending_;
  // Touched on the container's thread only.
  proton::sender onboard_, shore_;
  int senders_open_ = 0;
  bool waiting_shore_ = false;
  long remaining_ = 0;
  Clock::time_point start_;
  Times times_;
  std::shared_ptr<std::promise<Times>> done_;
  // Set on the container's thread before ready_ is.
  proton::work_queue* work_ = nullptr;
  std::promise<bool> ready_promise_;
  std::shared_future<bool> ready_ = ready_promise_.get_future().share();
  proton::container container_;
  std::thread thread_;
};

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
  const std::string binary = bench::ServiceBinary(VANTREL_BINARY);
  fmt::print("service:                {}\n", binary);
  testsupport::Process service(binary, {}, env);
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
  const std::shared_ptr<util::Clock> clock = util::SystemClock();
  auto [conn, cerr] = qoamqp::NewAMQPConnection(ctx, wg, cfg, clock);
  auto [m, derr] = vantrelcomposition::Decode(bench::kMeasurement);
  auto put = yqclient::NewHTTPSender(yqclient::HTTPClient{}, *boost::urls::parse_uri(env["YQ_VTC_URL"]), "PUT");
  auto send = [&](const std::string& address, const google::protobuf::Message& payload) {
    auto [msg, err] = BenchMessage(address, payload);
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
      auto [form, ferr] = vantrelcomposition::buildVTCForYQ(ld, logging::Logger(), m, *clock);
      bare_failures += static_cast<bool>(ferr) + static_cast<bool>(put(util::Background(), form.ToJSON()));
      if (i % 1000 == 0) broker.ClearEvents();
    }
    bare_puts += n;
  };

  // The ceiling client, with what it sends made once.
  auto [onboard_msg, oerr] = BenchMessage(kOnboard, *vantrelcomposition::ToProtoBasic(m));
  auto [shore_msg, serr] = BenchMessage(kToShore, *vantrelcomposition::ToProtoShore(m));
  auto [yq_form, yerr] = vantrelcomposition::buildVTCForYQ(ld, logging::Logger(), m, *clock);
  if (oerr || serr || yerr) {
    fmt::print(stderr, "cannot make the ceiling client's messages\n");
    return 1;
  }
  const std::string yq_json = yq_form.ToJSON().dump();
  CeilingClient ceiling(qoamqp::BuildConnectionOptions(broker.URL(), cfg), *onboard_msg, *shore_msg, yq.Port(),
                        fmt::format("PUT /v1/vantrelcompositionmessage HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    yq.Port(), yq_json.size(), yq_json));
  long ceiling_puts = 0;
  bool done = true;
  auto run_ceiling = [&](long n) {
    // In chunks, so the broker's events can be dropped between them as the bare client does.
    CeilingClient::Times sum;
    for (long left = n; left > 0; left -= 1000) {
      auto t = ceiling.Run(std::min(left, 1000L));
      if (!t) {
        fmt::print(stderr, "the ceiling client did not finish in time\n");
        done = false;
        break;
      }
      sum += *t;
      broker.ClearEvents();
    }
    ceiling_puts += n;
    return sum;
  };

  long service_posts = kWarmUp;
  auto through_service = [&](long n, bool keep_alive) {
    PostMany(port, n, 4, keep_alive);
    service_posts += n;
    done = WaitForPuts(yq, static_cast<std::size_t>(service_posts + bare_puts + ceiling_puts), broker) && done;
  };

  // All at full speed first, not counted: the broker's Node.js code reaches its compiled
  // form only after some thousands of messages.
  const long warm_n = std::max(1000L, throughput_n / 10);
  fmt::print(stderr, "warming up\n");
  through_service(warm_n, true);
  through_service(warm_n, false);
  fmt::print(stderr, "warming up the bare and the ceiling client\n");
  bare(warm_n);
  run_ceiling(warm_n);
  fmt::print(stderr, "measuring the rates\n");

  // The rates, in rounds that take turns, so that a slow spell of this shared machine falls on
  // all alike: every POST answered, both messages at the broker and the PUT received, with the
  // clients keeping their connections and with a new connection per POST, against the same
  // three exchanges by the bare and by the ceiling client.
  constexpr int kRounds = 5;
  struct Mode {
    bool keep_alive;
    Seconds time{0};
    std::vector<double> to_bare, to_ceiling;
    double processor_s = 0;  // the service's, user and system, over all its threads
  };
  Mode kept{true, {}, {}, {}, 0}, fresh{false, {}, {}, {}, 0};
  Seconds bare_time{0}, ceiling_time{0};
  CeilingClient::Times ceiling_sum;
  for (int r = 0; r < kRounds; ++r) {
    const long n = throughput_n / kRounds;
    auto timed = [](auto&& fn) {
      auto t0 = Clock::now();
      fn();
      return Seconds(Clock::now() - t0);
    };
    auto serve = [&](Mode& mode) {
      const double cpu0 = bench::ProcessorSeconds(service.Pid());
      auto t = timed([&] { through_service(n, mode.keep_alive); });
      mode.processor_s += bench::ProcessorSeconds(service.Pid()) - cpu0;
      return t;
    };
    auto tk = serve(kept);
    auto tb = timed([&] { bare(n); });
    auto tc = timed([&] { ceiling_sum += run_ceiling(n); });
    auto tf = serve(fresh);
    bare_time += tb;
    ceiling_time += tc;
    for (auto [mode, t] : {std::pair{&kept, tk}, std::pair{&fresh, tf}}) {
      mode->time += t;
      mode->to_bare.push_back(tb / t);
      mode->to_ceiling.push_back(tc / t);
    }
  }
  if (!done) fmt::print(stderr, "service did not finish in time\n");
  const long rate_n = throughput_n / kRounds * kRounds;
  const double bare_rate = static_cast<double>(rate_n) / bare_time.count();
  const double ceiling_rate = static_cast<double>(rate_n) / ceiling_time.count();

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
  WaitForPuts(yq, static_cast<std::size_t>(service_posts + bare_puts + ceiling_puts), broker);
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
  WaitForPuts(yq, static_cast<std::size_t>(sent + bare_puts + ceiling_puts), broker);
  long rss_end = RssKiB(service.Pid());
  service.Signal(SIGTERM);
  int status = service.Wait(30s).value_or(-1);

  fmt::print("bare client rate:       {:.0f} measurements/s ({} measurements in {} rounds, {} failures)\n",
             bare_rate, rate_n, kRounds, bare_failures);
  auto per_measurement = [&](Seconds t) { return t.count() * 1000.0 / static_cast<double>(rate_n); };
  fmt::print("ceiling client rate:    {:.0f} measurements/s ({} failures); per measurement: on-board send {:.3f} ms, "
             "to-shore send {:.3f} ms, PUT {:.3f} ms\n",
             ceiling_rate, ceiling_sum.failures, per_measurement(ceiling_sum.onboard),
             per_measurement(ceiling_sum.shore), per_measurement(ceiling_sum.put));
  for (Mode* mode : {&kept, &fresh}) {
    const double rate = static_cast<double>(rate_n) / mode->time.count();
    std::sort(mode->to_bare.begin(), mode->to_bare.end());
    std::sort(mode->to_ceiling.begin(), mode->to_ceiling.end());
    fmt::print("end-to-end rate:        {:.0f} measurements/s, {}:\n"
               "  ratio to the ceiling client {:.2f} (rounds from {:.2f} to {:.2f}), to the bare client {:.2f} (rounds "
               "from {:.2f} to {:.2f})\n"
               "  the service's processor time per measurement {:.3f} ms (user and system, all its threads)\n",
               rate, mode->keep_alive ? "each POST client keeping its connection" : "a new connection per POST",
               rate / ceiling_rate, mode->to_ceiling.front(), mode->to_ceiling.back(), rate / bare_rate,
               mode->to_bare.front(), mode->to_bare.back(), mode->processor_s * 1000.0 / static_cast<double>(rate_n));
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
