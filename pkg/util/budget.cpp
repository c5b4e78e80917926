/*
 * Bounds the bytes many holders keep together with a lock-free counter. Reservation turns a
 * holder's total into the part beyond its share and takes or gives back only the change. Reaching
 * a quarter of the limit or being refused marks heavy use, and the give that brings the counter to
 * zero then fires on_drained.
 */
#include "pkg/util/budget.h"

#include <utility>

namespace util {

MemoryBudget::MemoryBudget(std::size_t limit, std::size_t share, std::function<void()> on_drained)
    : limit_(limit), share_(share), on_drained_(std::move(on_drained)) {}

bool MemoryBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Use stays within the limit, so this difference can't wrap, while used + n could for a huge
    // n.
    if (n > limit_ - used) {
      heavy_.store(true, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  if (used + n >= limit_ / 4 && !heavy_.load(std::memory_order_relaxed)) heavy_.store(true, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::Give(std::size_t n) {
  if (n == 0) return;
  // fetch_sub returns the value before, which equals n just for the give that empties the budget.
  if (used_.fetch_sub(n, std::memory_order_relaxed) != n) return;
  // A take racing with this may leave an episode open or end it early: it only decides when the
  // next refusal is told and whether memory is handed back once more.
  told_.store(false, std::memory_order_relaxed);
  if (heavy_.exchange(false, std::memory_order_relaxed) && on_drained_) on_drained_();
}

bool MemoryBudget::FirstRefusal() { return !told_.exchange(true, std::memory_order_relaxed); }

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Goes first, so the bytes return to the budget they came from.
    Release();
    budget_ = std::move(o.budget_);
    held_ = std::exchange(o.held_, 0);
    peak_ = o.peak_;
  }
  return *this;
}

bool Reservation::Cover(std::size_t total) {
  if (!budget_ || total <= budget_->Share()) return true;
  const std::size_t want = total - budget_->Share();
  if (want <= held_) return true;
  if (!budget_->TryTake(want - held_)) return false;
  held_ = want;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void Reservation::ShrinkTo(std::size_t total) {
  if (!budget_) return;
  const std::size_t want = total > budget_->Share() ? total - budget_->Share() : 0;
  if (want >= held_) return;
  const std::size_t extra = held_ - want;
  held_ = want;
  budget_->Give(extra);
}

void Reservation::Release() {
  if (budget_ && held_ > 0) budget_->Give(std::exchange(held_, 0));
}

}  // namespace util
