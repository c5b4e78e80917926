#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace util {

// A bound on the bytes that many holders (connections, the requests they wait with) keep
// together. Each holder's first share bytes are its own and need none of it, so ordinary
// requests are never refused; only what passes the share is taken from the budget.
//
// Once the budget has been used heavily (a quarter of it, or a take refused) and its use falls
// back to zero, on_drained runs on the thread that gave the last bytes back: the crowd is gone,
// and whatever the process kept for it can be handed back.
class MemoryBudget {
 public:
  MemoryBudget(std::size_t limit, std::size_t share, std::function<void()> on_drained = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes when they fit; false, with nothing taken, otherwise.
  bool TryTake(std::size_t n);
  void Give(std::size_t n);

  // True for the first refused take since the budget was last drained: a crowd is refused as
  // one episode, and told once.
  bool FirstRefusal();

  std::size_t Limit() const { return limit_; }
  std::size_t Share() const { return share_; }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  const std::size_t share_;
  const std::function<void()> on_drained_;
  std::atomic<std::size_t> used_{0};
  // Heavy use since the last drain, and whether this episode's refusal has been told.
  std::atomic<bool> heavy_{false};
  std::atomic<bool> told_{false};
};

// What one holder keeps beyond its share, taken from a budget and given back on Release or
// destruction. Without a budget everything is covered.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~Reservation() { Release(); }
  Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), held_(o.held_), peak_(o.peak_) {
    o.held_ = 0;
  }
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Makes total bytes of this holder covered; it only ever grows until Release. False, with
  // nothing changed, when the budget has no room for the part beyond the share.
  bool Cover(std::size_t total);
  // Gives back what passes total: a holder whose need fell (a copy it made while growing is
  // gone) keeps only what it still holds.
  void ShrinkTo(std::size_t total);
  void Release();
  std::size_t Held() const { return held_; }
  // The most it held at once since it was made.
  std::size_t Peak() const { return peak_; }
  const std::shared_ptr<MemoryBudget>& Budget() const { return budget_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace util
