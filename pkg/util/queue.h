#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace util {

extern const Error ErrQueueClosed;  // "queue closed"

// A bounded first-in-first-out queue. Push waits while it is full, Pop while it is empty;
// both give up when their context ends or the queue is closed.
//
// Under a flood, waking a waiting producer for every single place that comes free makes the
// consumer share the processor with the producers on every item, which cost about a third of
// its rate. So once full, a take lets the waiting producers in only when the queue has
// drained to half, when it has been full for kFullHold, or when the take before came
// kFullHold or longer ago. A consumer slower than that lets them in at every take, as if
// there were no hold; a faster one makes them wait at most about kFullHold longer. Producers
// that come meanwhile wait as well, so none overtakes one already waiting.
template <typename T>
class BoundedQueue {
 public:
  static constexpr std::chrono::milliseconds kFullHold{10};

  explicit BoundedQueue(std::size_t capacity, std::shared_ptr<Clock> clock = SystemClock())
      : capacity_(capacity), clock_(std::move(clock)), last_take_(clock_->SteadyNow()) {}

  Error Push(const ContextPtr& ctx, T v) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = ctx->WaitOn(lk, not_full_, [&] { return closed_ || (!full_ && items_.size() < capacity_); });
    if (closed_) return ErrQueueClosed;
    if (!ok) return ctx->Err();
    items_.push_back(std::move(v));
    if (!full_ && items_.size() >= capacity_) {
      full_ = true;
      full_since_ = clock_->SteadyNow();
    }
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
      const SteadyTime now = clock_->SteadyNow();
      const bool open = full_ && (items_.size() <= capacity_ / 2 || now - full_since_ >= kFullHold ||
                                  now - last_take_ >= kFullHold);
      if (open) full_ = false;
      last_take_ = now;
      lk.unlock();
      if (open) not_full_.notify_all();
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
  const std::shared_ptr<Clock> clock_;
  bool full_ = false;  // producers wait until a take lets them in
  SteadyTime full_since_;
  SteadyTime last_take_;  // the queue's creation before the first take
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
