#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/error.h"

namespace util {

extern const Error ErrQueueClosed;  // "queue closed"

// A bounded first-in-first-out queue. Push waits while it is full, Pop while it is empty;
// both give up when their context ends or the queue is closed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  Error Push(const ContextPtr& ctx, T v) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = ctx->WaitOn(lk, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return ErrQueueClosed;
    if (!ok) return ctx->Err();
    items_.push_back(std::move(v));
    // Woken after the unlock, the consumer does not run straight into the held lock.
    lk.unlock();
    not_empty_.notify_one();
    return {};
  }

  // The next item, or nothing with the reason.
  std::optional<T> Pop(const ContextPtr& ctx, Error* err = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = ctx->WaitOn(lk, not_empty_, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty() && ok) {
      T v = std::move(items_.front());
      items_.pop_front();
      lk.unlock();
      not_full_.notify_one();
      return v;
    }
    if (err) *err = closed_ ? ErrQueueClosed : ctx->Err();
    return std::nullopt;
  }

  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A value set once by one side and awaited by another. The first Set wins; a Set after the
// waiter has given up is harmless because both hold the shared state.
template <typename T>
class OneShot {
 public:
  OneShot() : st_(std::make_shared<State>()) {}

  void Set(T v) const {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      if (st_->value) return;
      st_->value.emplace(std::move(v));
    }
    // After the unlock, so the woken waiter does not run straight into the held lock.
    st_->cv.notify_all();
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
