/*
 * Getters read environment variables through one process-wide cache guarded by one mutex.
 * lookupEnv does the cached read, and Required adds the fatal exit for variables that must exist.
 * The cache holds the raw text, so parsing and upper-casing are repeated on each call.
 */
#include "modules/vantrel/vantrel.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/logging/logging.h"
#include "pkg/util/text.h"
#include "modules/vantrel/testing.h"

namespace vantrel {

namespace {

// Leaked on purpose: request threads may still read identities while the process exits.
std::mutex& Lock() {
  static auto* m = new std::mutex;
  return *m;
}

// Hold Lock() while using the returned reference; the map has no locking of its own.
std::map<std::string, std::string>& Cache() {
  static auto* c = new std::map<std::string, std::string>;
  return *c;
}

// A present value is cached for good; a missing one is looked up again next time.
std::optional<std::string> lookupEnv(const std::string& name) {
  std::lock_guard<std::mutex> guard(Lock());
  auto& cache = Cache();
  // The result is copied while the guard is still held, so no caller keeps a reference into the
  // map.
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  cache.emplace(name, v);
  return std::string(v);
}

std::string Required(const std::string& name, std::string_view fatal_message) {
  auto v = lookupEnv(name);
  // The dereference below relies on Fatal ending the process.
  if (!v) logging::ProcessLogger().Fatal(fatal_message);
  return *v;
}

}  // namespace

void ResetCacheForTest() {
  std::lock_guard<std::mutex> guard(Lock());
  Cache().clear();
}

std::string GetVantrelNumber() { return Required("ULVO_VTU_NR", "No ULVO_VTU_NR defined"); }

std::pair<int64_t, util::Error> GetValidVantrelNumber() {
  const std::string text = GetVantrelNumber();
  // Decimal only: an optional sign, then digits, within 32 bits.
  int64_t value = 0;
  // Parsing is 64-bit and the range is checked afterwards, so 2147483648 parses but still counts
  // as not an integer, while -2147483648 passes here and fails the sign check below.
  bool ok = util::ParseDecimal(text, value) == util::IntStatus::Ok && value >= INT32_MIN && value <= INT32_MAX;
  if (!ok) {
    return {0, util::Error::New(fmt::format("ULVO_VTU_NR is {} but should be an integer", text))};
  }
  if (value <= 0) {
    // Prints the parsed value, not the text, so "-0" is reported as 0.
    return {0, util::Error::New(fmt::format("ULVO_VTU_NR is {} but should be larger than 0", value))};
  }
  return {value, {}};
}

std::string GetVantrelTrainType() {
  return util::ToUpper(Required("ULVO_VTU_ZQX_TYPE", "No ULVO_VTU_ZQX_TYPE defined"));
}

std::string GetVantrelTrainSubType() {
  // Skips Required because this variable may be missing; a missing and an empty value both give
  // "".
  auto v = lookupEnv("ULVO_VTU_ZQX_SUBTYPE");
  return v ? util::ToUpper(*v) : std::string();
}

std::string GetVantrelVTUType() { return util::ToUpper(Required("ULVO_VTU_TYPE", "no ULVO_VTU_TYPE defined")); }

}  // namespace vantrel
