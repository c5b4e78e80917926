#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace util {

// A value set once by one side and awaited by another. The first Set wins; a Set after the
// waiter has given up is harmless because both hold the shared state (copies share it too).
template <typename T>
class OneShot {
 public:
  OneShot() : st_(std::make_shared<State>()) {}

  // False when a value was set before: a waiter that gave up and set its own failure learns
  // that a result came first after all, which it can still read with Wait.
  bool Set(T v) const {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      if (st_->value) return false;
      st_->value.emplace(std::move(v));
    }
    // After the unlock, so the woken waiter does not run straight into the held lock.
    st_->cv.notify_all();
    return true;
  }

  // The value, or nothing when the context ended first (err gets the context's error).
  std::optional<T> Wait(const ContextPtr& ctx, Error* err = nullptr) const {
    std::unique_lock<std::mutex> lk(st_->mu);
    if (ctx->WaitOn(lk, st_->cv, [&] { return st_->value.has_value(); })) return *st_->value;
    if (err) *err = ctx->Err();
    return std::nullopt;
  }

  bool IsSet() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->value.has_value();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> st_;
};

}  // namespace util
