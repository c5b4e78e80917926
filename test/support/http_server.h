#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A real HTTP server on 127.0.0.1 for tests: records every request and answers with the
// status it is told, after the delay it is told.
class RecordingHttpServer {
 public:
  RecordingHttpServer();
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  int Port() const { return port_; }
  void SetAnswer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::vector<RecordedRequest> Requests() const;
  std::size_t Count() const;
  // Keeps only the count, so a long run does not hold every body.
  void SetRecordBodies(bool on);
  // Waits until n requests have arrived; returns them.
  std::vector<RecordedRequest> WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  int port_ = 0;
  std::thread acceptor_;
};

}  // namespace testsupport
