#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace util {

// One thread that runs jobs in the order they were posted, for work too long for the threads
// that must stay quick (the server's, which also answer probes). The thread starts with the
// first job, so a worker that is never used costs none.
class Worker {
 public:
  Worker();
  // Jobs not yet run are dropped; a job still running is waited for, unless it is the one that
  // destroys the worker.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs job on the worker's thread, or at once on the caller's when no thread can be had.
  void Post(std::function<void()> job);
  // Jobs posted and not yet finished.
  std::size_t Pending() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& st);

  // Shared with the thread, which may outlive the worker by the end of its last job.
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace util
