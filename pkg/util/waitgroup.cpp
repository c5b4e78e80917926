#include "pkg/util/waitgroup.h"

namespace util {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

}  // namespace util
