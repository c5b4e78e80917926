#include "pkg/util/budget.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Reservation, WithinTheShareNeedsNoBudget) {
  // No room at all beyond the share: only what passes it can be refused.
  auto budget = std::make_shared<MemoryBudget>(0, 100);
  Reservation r(budget);
  for (std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
    EXPECT_TRUE(r.Cover(total)) << total;
    EXPECT_EQ(r.Held(), 0u) << total;
  }
  EXPECT_FALSE(r.Cover(101));
  EXPECT_EQ(r.Held(), 0u);
  EXPECT_EQ(budget->Used(), 0u);

  Reservation unbounded;
  EXPECT_TRUE(unbounded.Cover(std::size_t{1} << 40));
  EXPECT_EQ(unbounded.Held(), 0u);
}

// One reservation covering step after step, beside another holder that keeps part of the
// budget: what it holds only grows, by the difference, and a refused step changes nothing.
struct CoverStep {
  std::size_t total;
  bool ok;
  std::size_t held;  // after the step
};

struct CoverCase {
  const char* name;
  std::size_t other;  // held by another holder throughout
  std::vector<CoverStep> steps;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class Covering : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Covering, GrowsOnlyByWhatPassesTheShare) {
  const auto& c = GetParam();
  auto budget = std::make_shared<MemoryBudget>(1000, 100);
  Reservation other(budget);
  ASSERT_TRUE(other.Cover(100 + c.other));
  Reservation r(budget);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": cover " + std::to_string(s.total));
    EXPECT_EQ(r.Cover(s.total), s.ok);
    EXPECT_EQ(r.Held(), s.held);
    EXPECT_EQ(budget->Used(), c.other + s.held);
  }
  r.Release();
  EXPECT_EQ(r.Held(), 0u);
  EXPECT_EQ(budget->Used(), c.other);
}

INSTANTIATE_TEST_SUITE_P(
    Reservation, Covering,
    ::testing::Values(
        CoverCase{"GrowsByTheDifference", 0, {{300, true, 200}, {500, true, 400}, {1100, true, 1000}}},
        CoverCase{"NeverShrinks", 0, {{600, true, 500}, {200, true, 500}, {50, true, 500}, {600, true, 500}}},
        CoverCase{"RefusedStepChangesNothing", 700, {{300, true, 200}, {400, true, 300}, {401, false, 300},
                                                     {5000, false, 300}, {350, true, 300}}},
        CoverCase{"RefusedFirstStepTakesNothing", 950, {{151, false, 0}, {150, true, 50}, {151, false, 50}}},
        CoverCase{"FullBudgetStillCoversTheShare", 1000, {{100, true, 0}, {101, false, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A holder whose need fell gives back what passes it, and only that; the most it held stays
// known. Shrinking to nothing beyond the share ends a heavy episode like a release does.
TEST(Reservation, ShrinkGivesBackOnlyWhatPassesTheTotal) {
  int drained = 0;
  auto budget = std::make_shared<MemoryBudget>(1000, 100, [&] { ++drained; });
  Reservation r(budget);
  ASSERT_TRUE(r.Cover(900));
  struct Step {
    std::size_t total;
    std::size_t held;
  };
  for (const Step& s : {Step{1000, 800}, Step{600, 500}, Step{700, 500}, Step{101, 1}}) {
    r.ShrinkTo(s.total);
    EXPECT_EQ(r.Held(), s.held) << s.total;
    EXPECT_EQ(budget->Used(), s.held) << s.total;
  }
  EXPECT_EQ(drained, 0);
  // Room given back is room for others at once.
  Reservation other(budget);
  EXPECT_TRUE(other.Cover(100 + 999));
  other.Release();
  r.ShrinkTo(100);
  EXPECT_EQ(r.Held(), 0u);
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(r.Peak(), 800u);
  EXPECT_TRUE(r.Cover(300));
  EXPECT_EQ(r.Peak(), 800u);
  EXPECT_TRUE(r.Cover(1000));
  EXPECT_EQ(r.Peak(), 900u);

  Reservation unbounded;
  unbounded.ShrinkTo(0);
  EXPECT_EQ(unbounded.Held(), 0u);
}

TEST(Reservation, ReleaseDestructionAndMoveGiveBackExactly) {
  auto budget = std::make_shared<MemoryBudget>(1000, 10);
  Reservation a(budget);
  ASSERT_TRUE(a.Cover(110));  // 100
  {
    Reservation b(budget);
    ASSERT_TRUE(b.Cover(40));  // 30
    EXPECT_EQ(budget->Used(), 130u);
  }
  EXPECT_EQ(budget->Used(), 100u) << "destruction";

  Reservation moved(std::move(a));
  EXPECT_EQ(moved.Held(), 100u);
  EXPECT_EQ(a.Held(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from one holds nothing
  a.Release();
  EXPECT_EQ(budget->Used(), 100u) << "the moved-from one gave back what it no longer holds";

  // Assigned over, a holder gives back its own and keeps the other's.
  Reservation c(budget);
  ASSERT_TRUE(c.Cover(60));  // 50
  EXPECT_EQ(budget->Used(), 150u);
  c = std::move(moved);
  EXPECT_EQ(c.Held(), 100u);
  EXPECT_EQ(budget->Used(), 100u);
  // Growing after the move takes only the difference from the budget it came with.
  ASSERT_TRUE(c.Cover(210));
  EXPECT_EQ(budget->Used(), 200u);
  c.Release();
  c.Release();
  EXPECT_EQ(budget->Used(), 0u);
}

TEST(MemoryBudget, FirstRefusalIsToldOncePerEpisode) {
  auto budget = std::make_shared<MemoryBudget>(100, 0);
  ASSERT_TRUE(budget->TryTake(60));
  EXPECT_FALSE(budget->TryTake(41));
  EXPECT_EQ(budget->Used(), 60u) << "a refused take took something";
  EXPECT_TRUE(budget->FirstRefusal());
  EXPECT_FALSE(budget->TryTake(50));
  EXPECT_FALSE(budget->FirstRefusal());
  EXPECT_FALSE(budget->FirstRefusal());
  // Use falling without reaching zero keeps the episode open.
  budget->Give(30);
  ASSERT_TRUE(budget->TryTake(20));
  EXPECT_FALSE(budget->TryTake(51));
  EXPECT_FALSE(budget->FirstRefusal());

  budget->Give(50);
  ASSERT_EQ(budget->Used(), 0u);
  EXPECT_FALSE(budget->TryTake(101));
  EXPECT_TRUE(budget->FirstRefusal()) << "a drain ends the episode";
  EXPECT_FALSE(budget->FirstRefusal());
}

// When on_drained runs: only as use falls to zero, and only after heavy use (a quarter of the
// limit at once) or a refused take since the last drain.
struct DrainCase {
  const char* name;
  std::vector<long> ops;  // > 0 take, < 0 give back, in order
  std::vector<int> drained;  // calls seen after each op
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class Draining : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Draining, AfterHeavyUseOrARefusalOnly) {
  const auto& c = GetParam();
  int calls = 0;
  auto budget = std::make_shared<MemoryBudget>(100, 0, [&calls] { ++calls; });
  ASSERT_EQ(c.ops.size(), c.drained.size());
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    if (c.ops[i] > 0) {
      budget->TryTake(static_cast<std::size_t>(c.ops[i]));
    } else {
      budget->Give(static_cast<std::size_t>(-c.ops[i]));
    }
    EXPECT_EQ(calls, c.drained[i]) << "after op " << i << " (" << c.ops[i] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    MemoryBudget, Draining,
    ::testing::Values(
        DrainCase{"LightUse", {10, 14, -10, -14, 24, -24}, {0, 0, 0, 0, 0, 0}},
        DrainCase{"QuarterAtOnce", {25, -25}, {0, 1}},
        DrainCase{"QuarterTogether", {20, 5, -20, -5}, {0, 0, 0, 1}},
        // Heavy once, a later drain without it is light again.
        DrainCase{"OncePerHeavyEpisode", {30, -30, 10, -10}, {0, 1, 1, 1}},
        DrainCase{"RefusalMakesItHeavy", {10, 91, -10}, {0, 0, 1}},
        DrainCase{"OnlyAtZero", {60, 30, -60, -29, -1}, {0, 0, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Holders on several threads grow and give back at once: what they hold together never
// passes the limit, and all of it comes back.
TEST(MemoryBudget, ConcurrentHoldersNeverPassTheLimit) {
  constexpr std::size_t kLimit = 1000;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  auto budget = std::make_shared<MemoryBudget>(kLimit, 16);
  std::atomic<std::size_t> held{0};  // what the holders believe they hold
  std::atomic<std::size_t> worst{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Reservation r(budget);
        // Sizes from a small pattern, different per thread: some fit, some do not.
        const std::size_t first = 16 + static_cast<std::size_t>((i * 37 + t * 101) % 300);
        if (!r.Cover(first)) continue;
        std::size_t mine = r.Held();
        std::size_t now = held.fetch_add(mine) + mine;
        if (r.Cover(first + static_cast<std::size_t>((i * 53 + t * 7) % 150))) {
          held.fetch_add(r.Held() - mine);
          now = held.load();
          mine = r.Held();
        }
        granted.fetch_add(1);
        std::size_t w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        const std::size_t used = budget->Used();
        if (used > kLimit) {
          ADD_FAILURE() << "used " << used;
        }
        held.fetch_sub(mine);
        // r gives back as it goes out of scope.
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(held.load(), 0u);
}

}  // namespace
}  // namespace util
