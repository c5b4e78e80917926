#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zqx {

// The direction of a flow of data, seen from the train unit; the first part of a
// monitoring title.
enum class Prefix : int {
  PrefixFromVT = 0,
  PrefixToVT = 1,
  PrefixFromUlvo = 2,
  PrefixToUlvo = 3,
};

inline constexpr Prefix PrefixFromVT = Prefix::PrefixFromVT;
inline constexpr Prefix PrefixToVT = Prefix::PrefixToVT;
inline constexpr Prefix PrefixFromUlvo = Prefix::PrefixFromUlvo;
inline constexpr Prefix PrefixToUlvo = Prefix::PrefixToUlvo;

// "FromVT", "ToVT", "FromULVO", "ToULVO"; "" for a value outside the enumeration.
std::string String(Prefix p);

// The prefix text followed by the names, joined by "_". The names are used unchanged.
std::string GetName(Prefix p, std::initializer_list<std::string_view> names = {});

}  // namespace zqx
