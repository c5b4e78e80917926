#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/oneshot.h"
#include "pkg/util/time.h"

namespace util {

extern const Error ErrQueueClosed;  // "queue closed"

// A bounded first-in-first-out queue with one line of waiting producers. A producer that finds
// it full, or finds others already waiting, waits behind them: each take that makes room lets
// the first waiter in, so the order of arrival is kept and no waiter is left out while there
// is room. A waiter either holds its thread (Push) or parks a callback (PushAsync); both wait
// in the same line.
//
// Under a flood, telling each waiter the moment it is let in makes the taker pay a wake-up of
// another thread on every item. So the waiters let in are told in groups, on the taker's
// thread: when the line is empty, when half the queue's places went to waiters not yet told,
// when the first of them was let in kTellHold ago, or at once when the taker is slower than
// that (the take before came kTellHold or longer ago). Their items are in the queue
// meanwhile; only the word comes later, at a take.
template <typename T>
class BoundedQueue {
 public:
  static constexpr std::chrono::milliseconds kTellHold{10};

  // Called once with no error when the item is in the queue, or with the reason it never
  // will be; it runs on whichever thread decided, and must be short and must not throw.
  using Done = std::function<void(Error)>;

  explicit BoundedQueue(std::size_t capacity, std::shared_ptr<Clock> clock = SystemClock())
      : core_(std::make_shared<Core>(capacity, std::move(clock))) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits in the line; gives up when ctx ends or the queue closes.
  Error Push(const ContextPtr& ctx, T v) {
    OneShot<Error> result;
    const uint64_t id = core_->Park(ctx, std::move(v), [result](Error e) { result.Set(std::move(e)); });
    Error err;
    if (auto r = result.Wait(ctx, &err)) return *r;
    switch (core_->Abandon(id)) {
      case Outcome::kDropped:
        return err;
      case Outcome::kIn:
        return {};  // it will be taken; the word would come at a later take
      case Outcome::kTold:
        break;
    }
    return *result.Wait(Background());
  }

  // Never blocks: v goes in at once when there is room and nobody waits (done runs before
  // this returns), else it waits in the line with no thread. Cancelling ctx drops it from the
  // line (a deadline alone does not). When this throws, v is not in the queue or the line.
  void PushAsync(const ContextPtr& ctx, T v, Done done) {
    // The hook is set before the waiter joins the line: a waiter whose hook could not be set
    // (out of memory) would stay in the line after its request had given up.
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    std::weak_ptr<Core> weak = core_;
    const uint64_t hook = ctx->OnDone([weak, id] {
      const uint64_t waiter = id->load();
      if (auto c = weak.lock(); c && waiter != 0) c->Abandon(waiter);
    });
    uint64_t waiter = 0;
    try {
      waiter = core_->Park(ctx, std::move(v), std::move(done), hook);
    } catch (...) {
      ctx->RemoveOnDone(hook);
      throw;
    }
    if (waiter == 0) {
      ctx->RemoveOnDone(hook);
      return;
    }
    id->store(waiter);
    // Cancelled after the hook was set but before it knew the waiter: it dropped nothing.
    if (ctx->Done()) core_->Abandon(waiter);
  }

  // Puts v in only when that can be done at once; v is left alone otherwise.
  bool TryPush(T& v) { return core_->TryPush(v); }

  // The next item, or nothing with the reason.
  std::optional<T> Pop(const ContextPtr& ctx, Error* err = nullptr) { return core_->Pop(ctx, err); }

  // Wakes the taker and tells every waiter that its item is not taken.
  void Close() { core_->Close(); }

  std::size_t Size() const { return core_->Size(); }
  std::size_t Waiting() const { return core_->Waiting(); }
  std::size_t Capacity() const { return core_->capacity; }

 private:
  struct Waiter {
    T item;
    Done done;
    ContextPtr ctx;  // whose hook drops the waiter
    uint64_t hook = 0;
  };

  // What became of a waiter that gives up: dropped from the line, let in but not told yet,
  // or told already (or being told).
  enum class Outcome { kDropped, kIn, kTold };

  // Outlives the queue while cancellation hooks may still reach it.
  struct Core {
    Core(std::size_t cap, std::shared_ptr<Clock> c)
        : capacity(cap), clock(c ? std::move(c) : SystemClock()), last_take(clock->SteadyNow()) {}

    // 0 when done has already been called; else the waiter's place in the line. hook is the
    // waiter's cancellation hook on ctx, removed when it is let in.
    uint64_t Park(const ContextPtr& ctx, T v, Done done, uint64_t hook = 0) {
      std::unique_lock<std::mutex> lk(mu);
      Error err;
      if (closed) {
        err = ErrQueueClosed;
      } else if (waiters.empty() && items.size() < capacity) {
        items.push_back(std::move(v));
        lk.unlock();
        // Woken after the unlock, the taker does not run straight into the held lock.
        not_empty.notify_one();
        Call(done, {});
        return 0;
      } else if (Error e = ctx->Err()) {
        err = e;
      } else {
        const uint64_t id = next_id++;
        waiters.emplace(id, Waiter{std::move(v), std::move(done), ctx, hook});
        return id;
      }
      lk.unlock();
      Call(done, err);
      return 0;
    }

    // Drops a waiter still in the line.
    Outcome Abandon(uint64_t id) {
      std::unique_lock<std::mutex> lk(mu);
      auto it = waiters.find(id);
      if (it == waiters.end()) return untold.count(id) ? Outcome::kIn : Outcome::kTold;
      Waiter w = std::move(it->second);
      waiters.erase(it);
      lk.unlock();
      Error err = w.ctx->Err();
      Call(w.done, err ? err : ErrCanceled);
      return Outcome::kDropped;
    }

    bool TryPush(T& v) {
      std::unique_lock<std::mutex> lk(mu);
      if (closed || !waiters.empty() || items.size() >= capacity) return false;
      items.push_back(std::move(v));
      lk.unlock();
      not_empty.notify_one();
      return true;
    }

    std::optional<T> Pop(const ContextPtr& ctx, Error* err) {
      std::unique_lock<std::mutex> lk(mu);
      bool ok = ctx->WaitOn(lk, not_empty, [&] { return closed || !items.empty(); });
      if (items.empty() || !ok) {
        if (err) *err = closed ? ErrQueueClosed : ctx->Err();
        return std::nullopt;
      }
      T v = std::move(items.front());
      items.pop_front();
      const SteadyTime now = clock->SteadyNow();
      if (!waiters.empty()) {
        auto first = waiters.begin();
        items.push_back(std::move(first->second.item));
        if (untold.empty()) untold_since = now;
        untold.emplace(first->first, std::move(first->second));
        waiters.erase(first);
      }
      std::map<uint64_t, Waiter> tell;
      if (!untold.empty() && (waiters.empty() || untold.size() >= capacity / 2 || now - untold_since >= kTellHold ||
                              now - last_take >= kTellHold)) {
        tell.swap(untold);
      }
      last_take = now;
      lk.unlock();
      for (auto& [id, w] : tell) LetIn(w);
      return v;
    }

    void Close() {
      std::map<uint64_t, Waiter> in;
      std::map<uint64_t, Waiter> out;
      {
        std::lock_guard<std::mutex> g(mu);
        closed = true;
        in.swap(untold);
        out.swap(waiters);
      }
      not_empty.notify_all();
      for (auto& [id, w] : in) LetIn(w);
      for (auto& [id, w] : out) {
        if (w.hook) w.ctx->RemoveOnDone(w.hook);
        Call(w.done, ErrQueueClosed);
      }
    }

    std::size_t Size() const {
      std::lock_guard<std::mutex> g(mu);
      return items.size();
    }
    std::size_t Waiting() const {
      std::lock_guard<std::mutex> g(mu);
      return waiters.size();
    }

    // Outside the lock: the hook's removal waits for a hook that is running, which takes it.
    static void LetIn(Waiter& w) {
      if (w.hook) w.ctx->RemoveOnDone(w.hook);
      Call(w.done, {});
    }
    static void Call(Done& done, Error err) {
      try {
        if (done) done(std::move(err));
      } catch (...) {
        // The taker must not be stopped by a waiter's callback.
      }
    }

    const std::size_t capacity;
    const std::shared_ptr<Clock> clock;
    mutable std::mutex mu;
    std::condition_variable not_empty;
    std::deque<T> items;
    // By place in the line: the ids only grow, so the first entry is the oldest waiter.
    std::map<uint64_t, Waiter> waiters;
    // Let in, their items queued, not told yet (the item has moved out of each).
    std::map<uint64_t, Waiter> untold;
    SteadyTime untold_since;
    SteadyTime last_take;
    uint64_t next_id = 1;
    bool closed = false;
  };

  const std::shared_ptr<Core> core_;
};

}  // namespace util
