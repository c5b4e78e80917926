#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

// Counts running background tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();

  // Marks the group done when it leaves scope, so no exit path of a task forgets it.
  class Guard {
   public:
    explicit Guard(WaitGroup& wg) : wg_(&wg) {}
    ~Guard() {
      if (wg_) wg_->Done();
    }
    Guard(Guard&& o) noexcept : wg_(o.wg_) { o.wg_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WaitGroup* wg_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace util
