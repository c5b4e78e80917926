#pragma once

// Runs the project's AMQP test broker (broker.js) as a child process of a test. The broker
// writes one JSON event per line on its stdout; this helper collects them so tests can wait
// for and inspect connections, link attaches and every message as it arrived on the wire.
//
// The helper binds the broker's port itself and hands the socket to the broker it starts.
// While no broker runs (stopped, killed, between restarts) it keeps the port bound without
// listening: a client's connect is refused, as from a broker that is down, and no other
// test's server can take the port before the broker comes back on it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/ports/free_port.h"

#ifndef TEST_BROKER_JS
#error "TEST_BROKER_JS must name broker.js (link the test_broker target)"
#endif

extern char** environ;

namespace testbroker {

struct Options {
  uint16_t port = 0;          // 0: a free port, kept across Restart
  std::string user;           // SASL PLAIN user; empty: no PLAIN
  std::string password;
  bool plain_only = false;    // refuse ANONYMOUS and connections without SASL
  bool hold = false;          // keep messages for an address until a receiver attaches
  bool no_settle = false;     // never settle incoming messages
  std::string reject;         // "condition[:description]": reject every message
  bool drop_on_attach = false;  // cut the connection whenever a link attaches
};

class BrokerProcess {
 public:
  explicit BrokerProcess(Options opts = {}) : opts_(std::move(opts)) {}
  ~BrokerProcess() {
    Stop();
    if (bound_ >= 0) ::close(bound_);
  }
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  // Starts the broker and waits for its ready line. Returns an error text, empty on success.
  std::string Start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ > 0) return "broker already running";
    // A write to a broker that has just died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string js = TEST_BROKER_JS;
    std::string modules = js.substr(0, js.rfind('/')) + "/node_modules/rhea";
    struct stat st {};
    if (::stat(modules.c_str(), &st) != 0) return "rhea is not installed: run npm ci in test/broker";

    if (bound_ < 0) {
      const uint16_t want = port_ ? port_ : opts_.port;
      // SO_REUSEADDR, which the broker's connections inherit: their TIME_WAIT after a broker
      // is gone does not keep the port from being bound again.
      bound_ = testsupport::BoundSocket(want, true);
      if (bound_ < 0) return "cannot bind 127.0.0.1:" + std::to_string(want) + ": " + std::strerror(errno);
      std::lock_guard<std::mutex> g(mu_);
      port_ = testsupport::BoundPort(bound_);
    }

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::string("pipe: ") + std::strerror(errno);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, bound_, kListenFd);

    // A young generation large enough that the broker's own collections (about a
    // millisecond each) come every few minutes under load, not every second or two: they
    // would be counted as the latency of whatever waits on the broker.
    std::vector<std::string> args = {"node", "--min-semi-space-size=16", js, "--fd", std::to_string(kListenFd)};
    if (opts_.plain_only) args.push_back("--plain-only");
    if (opts_.hold) args.push_back("--hold");
    if (opts_.no_settle) args.push_back("--no-settle");
    if (opts_.drop_on_attach) args.push_back("--drop-on-attach");
    if (!opts_.reject.empty()) {
      args.push_back("--reject");
      args.push_back(opts_.reject);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("BROKER_USER=", 0) == 0 || kv.rfind("BROKER_PASSWORD=", 0) == 0) continue;
      // The broker is plain Node; keep sanitizer settings of the test away from it.
      if (kv.rfind("LD_PRELOAD=", 0) == 0) continue;
      env.push_back(kv);
    }
    if (!opts_.user.empty()) {
      env.push_back("BROKER_USER=" + opts_.user);
      env.push_back("BROKER_PASSWORD=" + opts_.password);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::string("cannot start node: ") + std::strerror(rc);
    }
    // The broker's alone: a copy kept here would go on listening after the broker died, and a
    // connect would wait instead of being refused.
    ::close(bound_);
    bound_ = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      pid_ = pid;
      stdin_fd_ = in[1];
      eof_ = false;
      ready_ = false;
    }
    int fd = out[0];
    reader_ = std::thread([this, fd] { ReadLoop(fd); });

    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return ready_ || eof_; }) || !ready_) {
      lk.unlock();
      Stop();
      return "broker did not become ready";
    }
    return "";
  }

  // Stops the broker (stdin closed, then SIGTERM, then SIGKILL) and reaps it.
  void Stop() {
    pid_t pid;
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      pid = pid_;
      fd = stdin_fd_;
      pid_ = -1;
      stdin_fd_ = -1;
    }
    if (fd >= 0) ::close(fd);
    if (pid > 0) {
      if (!WaitExit(pid, std::chrono::seconds(3))) {
        ::kill(pid, SIGTERM);
        if (!WaitExit(pid, std::chrono::seconds(3))) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    }
    if (reader_.joinable()) reader_.join();
    // The broker's listening socket closed with it; hold its port until the next one starts.
    if (pid > 0 && bound_ < 0) bound_ = testsupport::BoundSocket(Port(), true);
  }

  // Kills the broker at once, without closing anything in order.
  void Kill() {
    pid_t pid;
    {
      std::lock_guard<std::mutex> g(mu_);
      pid = pid_;
    }
    if (pid > 0) ::kill(pid, SIGKILL);
    Stop();
  }

  // Stops and starts the broker again on the same port.
  std::string Restart() {
    Stop();
    return Start();
  }

  // Freezes or thaws the broker: a frozen broker keeps its sockets but answers nothing.
  void Freeze(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
  }

  uint16_t Port() const {
    std::lock_guard<std::mutex> g(mu_);
    return port_;
  }

  std::string URL(const std::string& scheme = "amqp") const {
    return scheme + "://127.0.0.1:" + std::to_string(Port());
  }

  // Sends a control command ({"mode":...}, {"action":"drop"}, {"hold":...}) and waits
  // until the broker has applied it.
  bool Control(const nlohmann::json& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::size_t before;
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      before = CountLocked("control");
      fd = stdin_fd_;
    }
    if (fd < 0) return false;
    std::string line = cmd.dump() + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return CountLocked("control") > before; });
  }

  // The broker writes its events a little after it acts. A no-op control line is answered
  // after every event it has already produced, so reading after it sees all of them.
  void Sync() { Control(nlohmann::json::object()); }

  std::vector<nlohmann::json> Events(const std::string& kind = "") {
    Sync();
    std::lock_guard<std::mutex> g(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (kind.empty() || e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<nlohmann::json> Messages() { return Events("message"); }

  std::size_t Count(const std::string& kind) {
    Sync();
    std::lock_guard<std::mutex> g(mu_);
    return CountLocked(kind);
  }

  // Waits until at least n events of the kind that satisfy pred have arrived; returns them.
  std::vector<nlohmann::json> WaitFor(const std::string& kind, std::size_t n,
                                      std::function<bool(const nlohmann::json&)> pred = nullptr,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<nlohmann::json> found;
    cv_.wait_for(lk, timeout, [&] {
      found.clear();
      for (const auto& e : events_) {
        if (e.value("event", "") == kind && (!pred || pred(e))) found.push_back(e);
      }
      return found.size() >= n;
    });
    return found;
  }

  void ClearEvents() {
    Sync();
    std::lock_guard<std::mutex> g(mu_);
    std::vector<nlohmann::json> keep;
    for (auto& e : events_) {
      if (e.value("event", "") == "ready") keep.push_back(std::move(e));
    }
    events_ = std::move(keep);
  }

  // A described wire field of a message section: {"type":..., "value":...}, or null.
  static nlohmann::json Field(const nlohmann::json& msg, const std::string& section, const std::string& field) {
    for (const auto& s : msg.at("sections")) {
      if (s.value("section", "") != section) continue;
      const auto& fields = s.at("fields");
      if (fields.contains(field)) return fields.at(field);
    }
    return nullptr;
  }

  // A whole section ({"section":..., "fields"|"value":...}), or null.
  static nlohmann::json Section(const nlohmann::json& msg, const std::string& section) {
    for (const auto& s : msg.at("sections")) {
      if (s.value("section", "") == section) return s;
    }
    return nullptr;
  }

 private:
  std::size_t CountLocked(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.value("event", "") == kind;
    return n;
  }

  static bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void ReadLoop(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        std::lock_guard<std::mutex> g(mu_);
        if (j.value("event", "") == "ready") {
          port_ = j.value("port", uint16_t{0});
          ready_ = true;
        }
        events_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  static constexpr int kListenFd = 3;  // the broker's listening socket, in the broker

  Options opts_;
  int bound_ = -1;  // the port, bound and not listening, while no broker has it
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace testbroker
