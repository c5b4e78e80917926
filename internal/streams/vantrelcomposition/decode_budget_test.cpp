// Decoding on a memory budget: what a measurement comes to hold is covered before it is
// allocated, a decode that outgrows its room stops, and one that fits decodes as it would
// without a budget.
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/budget.h"

// What this thread allocates while a watch is on, and the most of it live at once: the bytes a
// decode really takes, whatever it tells its budget.
namespace {
struct AllocationWatch {
  long long live = 0;
  long long peak = 0;
};
thread_local AllocationWatch* g_watch = nullptr;

void* Allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (g_watch) {
    g_watch->live += static_cast<long long>(malloc_usable_size(p));
    g_watch->peak = std::max(g_watch->peak, g_watch->live);
  }
  return p;
}

void Free(void* p) noexcept {
  if (!p) return;
  if (g_watch) g_watch->live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace vantrelcomposition {
namespace {

constexpr std::size_t kShare = std::size_t{16} << 10;

std::string Composition(const std::string& units, const std::string& header = "") {
  return R"({"header":{"vantrelNumber":"2401","messageCreation":"2024-01-26T12:16:54Z","messageType":"vantrelcomposition")" +
         header + R"(},"vantrelComposition":{"measurementTime":"2024-01-26T12:16:53Z","vantrelUnits":[)" + units + "]}}";
}

std::string Repeated(const std::string& one, std::size_t n) {
  std::string out;
  out.reserve(n * (one.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += one;
  }
  return out;
}

std::string EmptyUnits(std::size_t n) { return Composition(Repeated("{}", n)); }

std::string NumberedUnits(std::size_t n, const std::string& cab) {
  std::string units;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) units += ',';
    units += R"({"sortingNumber":)" + std::to_string(i) + R"(,"cabA":")" + cab + R"(","vantrelUnit":")" +
             std::to_string(93000 + i) + "\"}";
  }
  return Composition(units);
}

struct BudgetCase {
  const char* name;
  std::string body;
  std::size_t room;      // what the budget has beyond the share
  bool fits;
  // The longest run the parser keeps in its own buffers, outside the budget: a text, or the
  // structure between two texts (it keeps every character it reads until its next token that
  // is not structure).
  std::size_t parser_run;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class DecodeOnBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DecodeOnBudget, CoversWhatItHoldsBeforeItHoldsIt) {
  const auto& c = GetParam();
  auto budget = std::make_shared<util::MemoryBudget>(c.room, kShare);
  std::pair<VTCMeasurement, util::Error> got;
  AllocationWatch watch;
  std::size_t peak = 0;
  {
    util::Reservation hold(budget);
    g_watch = &watch;
    got = Decode(c.body, &hold);
    g_watch = nullptr;
    peak = hold.Peak();
    if (c.fits) {
      ASSERT_FALSE(got.second) << got.second.Text();
      // What stays covered is what the measurement holds now, not its growth's old copies.
      EXPECT_EQ(hold.Held() + kShare, std::max(MemoryBytes(got.first), kShare));
    } else {
      EXPECT_TRUE(got.second.Is(ErrNoRoom)) << got.second.Text();
      EXPECT_EQ(UnitsOf(got.first).size(), 0u);
    }
  }
  EXPECT_LE(peak, c.room);
  EXPECT_EQ(budget->Used(), 0u);
  // The bytes really taken never ran past what was covered, but for the share, the parser's own
  // two buffers growing over its longest run, and its few small blocks.
  const long long slack = static_cast<long long>(kShare + 5 * c.parser_run + (64 << 10));
  EXPECT_LE(watch.peak, static_cast<long long>(peak) + slack) << "covered " << peak << " bytes";

  if (c.fits) {
    // Exactly as without a budget.
    auto [plain, err] = Decode(c.body);
    ASSERT_FALSE(err);
    EXPECT_EQ(FormatMeasurementNamed(got.first), FormatMeasurementNamed(plain));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeOnBudget,
    ::testing::Values(
        // About 60,000 units of 120 bytes in a body of 180 KB: refused part way, never doubled
        // past the room.
        BudgetCase{"UnitListOutgrowsTheRoom", EmptyUnits(60000), std::size_t{4} << 20, false, 180000},
        BudgetCase{"UnitListRefusedAtOnce", EmptyUnits(60000), 0, false, 180000},
        BudgetCase{"LongHeaderTextOutgrowsTheRoom",
                   Composition("{}", R"(,"vantrelNumber":")" + std::string(300000, '7') + "\""), 200000, false, 300000},
        BudgetCase{"UnitTextsOutgrowTheRoom", NumberedUnits(5000, std::string(200, 'A')), std::size_t{1} << 20, false,
                   200},
        BudgetCase{"ManyUnitsFit", NumberedUnits(5000, "A"), std::size_t{8} << 20, true, 64},
        BudgetCase{"LongTextsFit", NumberedUnits(500, std::string(1000, 'B')), std::size_t{4} << 20, true, 1000},
        // A whole body of empty units, as large as a body may be, fits the service's own budget
        // beside the body itself.
        BudgetCase{"MebibyteOfEmptyUnitsFitsAnEmptyBudget", EmptyUnits((std::size_t{1} << 20) / 3 - 60),
                   (std::size_t{64} << 20) - (std::size_t{1} << 20), true, std::size_t{1} << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A document that fails whatever follows keeps no more units: the rest is read only for the
// error it may hold, which stays the one reported without a budget.
TEST(DecodeOnBudget, FailingDocumentKeepsNoUnitsAndTellsItsOwnError) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases{
      {"NumbersForUnits", Composition(Repeated("1", 400000))},
      {"WrongKindThenBadField", Composition("7," + Repeated("{}", 200000) + R"(,{"sortingNumber":"x"})")},
      {"WrongKindThenSyntax", Composition("true," + Repeated("{}", 200000)) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plain_m, plain] = Decode(c.body);
    ASSERT_TRUE(plain);
    auto budget = std::make_shared<util::MemoryBudget>(std::size_t{64} << 10, kShare);
    util::Reservation hold(budget);
    auto [m, err] = Decode(c.body, &hold);
    EXPECT_EQ(err.Text(), plain.Text());
    EXPECT_LE(hold.Peak(), std::size_t{64} << 10);
  }
}

// The budget hands memory back to the system once it is empty: by then the units a
// measurement held must be free, whichever of its copies goes last.
TEST(DecodeOnBudget, BudgetDrainsOnlyOnceTheUnitsAreFree) {
  std::weak_ptr<Units> units;
  int drained = 0;
  auto budget = std::make_shared<util::MemoryBudget>(std::size_t{16} << 20, kShare, [&] {
    ++drained;
    EXPECT_TRUE(units.expired()) << "the budget drained while the units were still held";
  });
  util::Reservation hold(budget);
  auto [m, err] = Decode(EmptyUnits(50000), &hold);
  ASSERT_FALSE(err) << err.Text();
  m.Hold = std::make_shared<util::Reservation>(std::move(hold));
  units = m.VantrelComposition.VantrelUnits;
  std::vector<VTCMeasurement> copies(3, m);
  m = VTCMeasurement{};
  copies.clear();
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
}  // namespace vantrelcomposition
