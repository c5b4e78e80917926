#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// What the server does with one request.
struct HttpAnswer {
  enum class Kind {
    Full,         // the status, the headers and the whole body
    HeadersOnly,  // the status and headers announcing the body, which never comes
    Silent,       // nothing at all
    Close,        // closes the connection without a word
    Reset,        // resets the connection
    Raw,          // body as it is, taken for the whole answer, then closes
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is written
  Kind kind = Kind::Full;
};

// A real HTTP server on 127.0.0.1 for tests: records every request and answers as it is
// told, keeping connections alive as HTTP/1.1 clients ask. A connection that got an
// unfinished answer stays open until the client closes it or the server ends.
class RecordingHttpServer {
 public:
  RecordingHttpServer();
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path) const;
  // Every request gets this status after this delay, with an empty body.
  void SetAnswer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Each request gets what answer returns for it; called on the connection's thread.
  void SetResponder(std::function<HttpAnswer(const RecordedRequest&)> answer);
  std::vector<RecordedRequest> Requests() const;
  std::size_t Count() const;
  // Connections accepted so far, and those not yet closed.
  std::size_t Connections() const;
  std::size_t OpenConnections() const;
  // Waits until exactly n connections are open; returns whether they are.
  bool WaitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Keeps only the count, so a long run does not hold every body.
  void SetRecordBodies(bool on);
  // Waits until n requests have arrived, recorded or only counted; returns whether they had.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until n requests have arrived; returns them.
  std::vector<RecordedRequest> WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  int port_ = 0;
  std::thread acceptor_;
};

}  // namespace testsupport
