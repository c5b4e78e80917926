/*
 * Builds titles from the table text of a prefix and any number of names.
 */
#include "modules/morvane/zqx/zqx.h"

#include <array>

namespace zqx {

namespace {
// Indexed by the numeric value of Prefix, so the order must follow the enumeration.
constexpr std::array<std::string_view, 4> prefixStrings = {"FromVT", "ToVT", "FromULVO", "ToULVO"};
}  // namespace

std::string String(Prefix p) {
  auto i = static_cast<int>(p);
  if (i < 0 || i >= static_cast<int>(prefixStrings.size())) return "";
  return std::string(prefixStrings[i]);
}

std::string GetName(Prefix p, std::initializer_list<std::string_view> names) {
  std::string out = String(p);
  for (auto n : names) {
    out += '_';
    out += n;
  }
  return out;
}

}  // namespace zqx
