#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/util/error.h"

namespace util {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Cancellation, an optional deadline on the steady clock, and values, passed down a chain
// of parents. A child ends when its parent ends.
class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ErrCanceled or ErrDeadlineExceeded once the context has ended, else no error.
  Error Err() const;
  bool Done() const { return !Err().Empty(); }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or until t; returns Err() (empty when t came first).
  Error WaitUntil(std::chrono::steady_clock::time_point t) const;
  Error WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  Error Wait() const;

  // Waits on an outside condition variable until pred() holds or the context ends.
  // Returns whether pred() holds. lk must hold the mutex that cv is used with.
  template <typename Pred>
  bool WaitOn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const;

  // The value stored under key here or in a parent; empty when none.
  const std::any* Value(const void* key) const;

  // Calls fn once when the context ends (at once if it has). Returns an id for Remove.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        std::chrono::steady_clock::time_point d);
  friend ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

  Context() = default;
  void Cancel(const Error& err) const;
  static ContextPtr Derive(const ContextPtr& parent);

  ContextPtr parent_;
  bool can_end_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::any value_;

  uint64_t parent_hook_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Error err_;
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
  mutable bool firing_ = false;
  mutable std::thread::id firing_thread_;
};

ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               std::chrono::steady_clock::time_point d);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d);
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

template <typename Pred>
bool Context::WaitOn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
  std::mutex* m = lk.mutex();
  // The outcome is decided only while lk is held, so the caller acts on what it saw: the hook
  // is removed with lk released, and another thread may change the condition meanwhile.
  while (true) {
    if (pred()) return true;
    if (Done()) return false;
    // The hook takes the outside mutex, so it is registered and removed without holding it.
    lk.unlock();
    uint64_t id = OnDone([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    lk.lock();
    auto dl = Deadline();
    while (!pred() && !Done()) {
      if (dl) {
        cv.wait_until(lk, *dl);
      } else {
        cv.wait(lk);
      }
    }
    lk.unlock();
    RemoveOnDone(id);
    lk.lock();
  }
}

}  // namespace util
