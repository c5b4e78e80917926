#include "modules/morvane/names.h"

namespace morvane {

namespace {
// A byte loop rather than a regular expression: std::regex recurses per byte and overflows
// the stack on long input.
bool validByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
}  // namespace

bool IsValidName(std::string_view name) {
  for (unsigned char c : name) {
    if (!validByte(c)) return false;
  }
  return true;
}

std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (unsigned char c : text) {
    if (validByte(c)) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.append(replacement);
      inRun = true;
    }
  }
  return out;
}

}  // namespace morvane
