/*
 * Works out which defaults files apply to this unit, from its type and two feature switches.
 * GetDefaultConfigFiles turns the type into a word for the file name and builds slash-separated
 * paths with JoinPath.
 */
#include "pkg/configutil/configutil.h"

#include "pkg/env/env.h"
#include "pkg/util/text.h"
#include "modules/vantrel/vantrel.h"

namespace configutil {

// The order matters: the first code found anywhere in the type wins.
const std::vector<std::pair<std::string, std::string>> vtuMapping = {
    {"WJX", "SOVEN"},
    {"BWL", "BWL"},
    {"PZW", "PZW"},
    {"OZRA", "OZRA"},
};

namespace {

std::string DefaultsFile(const std::string& word) {
  // Only the ASCII letters: the names are keys of the compiled-in set, which are ASCII.
  return JoinPath({"defaults", "defaults-" + util::ToLowerASCII(word) + ".yml"});
}

}  // namespace

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it. With none left it is kept in a relative path and
      // dropped in a rooted one: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Elements that cancel out, such as "a/..", give "." rather than an empty path.
  return out.empty() ? "." : out;
}

std::string getConfigVantrelType() {
  // Upper case, to match the spelling of the codes.
  std::string type = util::ToUpper(vantrel::GetVantrelVTUType());
  for (const auto& [code, word] : vtuMapping) {
    if (type.find(code) != std::string::npos) return word;
  }
  for (auto& c : type) {
    if (c == ' ') c = '_';
  }
  return type;
}

std::vector<std::string> GetDefaultConfigFiles() {
  const std::string word = getConfigVantrelType();
  const bool ved2 = env::HasVED2();
  const bool ccethernet = env::HasOZRATCMS();
  std::vector<std::string> files = {JoinPath({"defaults", "defaults.yml"}), DefaultsFile(word)};
  // At most one of these two files is added, and it comes last.
  if (ved2 && !ccethernet) files.push_back(JoinPath({"defaults", "defaults-ved2.yml"}));
  if (ccethernet) files.push_back(DefaultsFile("ozra-tcms"));
  return files;
}

}  // namespace configutil
