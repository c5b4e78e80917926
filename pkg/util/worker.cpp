#include "pkg/util/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace util {

struct Worker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t running = 0;
  bool stop = false;
};

Worker::Worker() : st_(std::make_shared<State>()) {}

Worker::~Worker() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stop = true;
    dropped.swap(st_->jobs);
  }
  st_->cv.notify_all();
  // Before the wait: what they hold may be what the running job waits for.
  dropped.clear();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Worker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(st_->mu);
    bool ready = !st_->stop;
    if (ready && !thread_.joinable()) {
      try {
        thread_ = std::thread([st = st_] { Run(st); });
      } catch (const std::system_error&) {
        ready = false;
      }
    }
    if (ready) {
      st_->jobs.push_back(std::move(job));
      st_->cv.notify_one();
      return;
    }
  }
  job();
}

std::size_t Worker::Pending() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->jobs.size() + st_->running;
}

void Worker::Run(const std::shared_ptr<State>& st) {
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    st->cv.wait(lk, [&] { return st->stop || !st->jobs.empty(); });
    if (st->stop) return;
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    ++st->running;
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A job answers for itself; one that throws must not end the others.
    }
    // What the job holds goes before the next one starts.
    job = nullptr;
    lk.lock();
    --st->running;
  }
}

}  // namespace util
