/*
 * Implements a tree of contexts that carry cancellation, deadlines and values from parent to
 * child. Derive copies the parent's deadline and, if the parent can end, leaves a weak hook on it,
 * so that Cancel on one context reaches its descendants. mu_ guards err_ and the hooks, and cv_
 * wakes both waiters and a RemoveOnDone that must sit out a running hook. A deadline passes
 * without Cancel: Err and the waits compare it with the clock themselves.
 */
#include "pkg/util/context.h"

#include <thread>
#include <vector>

namespace util {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Context::~Context() {
  if (parent_ && parent_hook_) parent_->RemoveOnDone(parent_hook_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  if (err_) return err_;
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return {};
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return deadline_; }

Error Context::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Stops at whichever comes first. With t 5 s away and the deadline 3 s away it returns
  // ErrDeadlineExceeded after 3 s; the other way round it returns an empty error after 3 s.
  auto until = (deadline_ && *deadline_ < t) ? *deadline_ : t;
  while (!err_ && std::chrono::steady_clock::now() < until) {
    cv_.wait_until(lk, until);
  }
  if (err_) return err_;
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return {};
}

Error Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

Error Context::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  while (!err_) {
    if (deadline_) {
      if (std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded;
      cv_.wait_until(lk, *deadline_);
    } else {
      cv_.wait(lk);
    }
  }
  return err_;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    // The nearest context wins, so a child can shadow its parent's value for the same key.
    if (c->key_ == key && c->value_.has_value()) return &c->value_;
  }
  return nullptr;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended: runs at once, outside the lock because fn may call back into this context, as
  // Derive's hook does with Err.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (hooks_.erase(id) > 0) return;
  // The hook may be running right now; its owner must not go away under it. A hook that
  // drops the last reference to a child ends up here on the firing thread itself.
  if (firing_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return !firing_; });
}

void Context::Cancel(const Error& err) const {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The first error stays; later calls change nothing.
    if (err_) return;
    err_ = err;
    hooks.swap(hooks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  // Runs unlocked, since the hook from Derive locks mu_ again through p->Err().
  for (auto& [id, fn] : hooks) fn();
  {
    std::lock_guard<std::mutex> g(mu_);
    firing_ = false;
    firing_thread_ = std::thread::id();
    cv_.notify_all();
  }
}

ContextPtr Background() {
  static const ContextPtr bg = ContextPtr(new Context());
  return bg;
}

ContextPtr Context::Derive(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  c->deadline_ = parent->deadline_;
  c->can_end_ = parent->can_end_;
  if (parent->can_end_) {
    // The child ends with its parent. The hook holds the child weakly, so a dropped child
    // does not live on in its parent; the child removes the hook when it goes.
    std::weak_ptr<const Context> weak = c;
    const Context* p = parent.get();
    // If the parent has already ended, this cancels the child before returning, and the 0 it gives
    // leaves the destructor nothing to remove.
    c->parent_hook_ = parent->OnDone([weak, p] {
      if (auto child = weak.lock()) child->Cancel(p->Err());
    });
  }
  return c;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr c = Context::Derive(parent);
  c->can_end_ = true;
  std::weak_ptr<const Context> weak = c;
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(ErrCanceled);
  };
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               std::chrono::steady_clock::time_point d) {
  auto [c, cancel] = WithCancel(parent);
  // A child may shorten the inherited deadline, never extend it.
  if (!c->deadline_ || d < *c->deadline_) c->deadline_ = d;
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  ContextPtr c = Context::Derive(parent);
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

}  // namespace util
