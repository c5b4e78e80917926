/*
 * Builds one configuration tree from YAML texts and environment variables, then turns its nodes
 * into typed C++ values. LoadTree parses each file into a Node, merges them in order so that later
 * files win, and finally lays environment values on top. Scalars keep their source text plus a
 * guessed kind, and conversion waits until a Decode overload is called for a particular target
 * type. Failures travel as util::Error values rather than exceptions, and a Decode that meets a
 * null node succeeds without writing its output, so whatever the caller put there beforehand
 * stands.
 */
#include "modules/config/loader.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/util/text.h"

// POSIX leaves it to the program to declare this array of NAME=value strings, which ends with a
// null pointer.
extern char** environ;

namespace config {

namespace {

// The parts are views into path, so its storage must outlive them. There is at least one part:
// "a.b" gives "a" and "b", "a..b" has an empty middle part, and an empty path gives a single empty
// part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// An empty base means the root, whose children carry no leading dot in their paths.
std::string JoinPath(const std::string& base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return base + "." + std::string(key);
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoresOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore and '!' for anything else. "1_000" and "0x_1f" pass, while "_1",
  // "1__0" and "1_" fail. Other stray characters are let through here and left to the digit
  // parser.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII letter to lower case, so 0X and 0x are treated alike.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

using IntResult = util::IntStatus;

// Digits of s (no sign) with an optional base prefix, into a 64-bit magnitude; underscores
// have been checked to stand between digits.
IntResult ParseMagnitude(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return IntResult::Syntax;
  int base = 10;
  // The size test keeps a lone "0" decimal; without it, stripping the leading zero would leave no
  // digits and zero would be a syntax error.
  if (s[0] == '0' && s.size() >= 2) {
    char p = static_cast<char>(s[1] | 0x20);
    bool letter = p == 'x' || p == 'b' || p == 'o';
    // Base 8 covers both the 0o prefix and a bare leading zero, so "0o17" and "017" are both 15.
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(letter ? 2 : 1);  // a bare leading 0 is octal
    if (s.empty()) return IntResult::Syntax;  // a prefix without digits
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  return util::ParseDigits(digits, base, out);
}

std::string TypeName(bool is_signed, int bits) { return fmt::format("{}int{}", is_signed ? "" : "u", bits); }

util::Error IntError(std::string_view text, bool is_signed, int bits, IntResult r) {
  return util::Error::New(fmt::format("cannot parse \"{}\" as {}: {}", text, TypeName(is_signed, bits),
                                      r == IntResult::Range ? "value out of range" : "invalid syntax"));
}

// The empty string counts as null here, so PlainScalar has to ask this before trying integers:
// ParseInt accepts empty text as zero.
bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool IsBoolWord(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// YAML 1.2 core floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the
// infinities and NaN.
bool IsFloatWord(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // This compares s and not t, so a signed NaN is no float word, whereas infinities may carry a
  // sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  // Advances the shared index i past a run of digits and returns the length of the run, so a
  // caller can tell a missing part from a present one.
  auto digits = [&] {
    std::size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++n;
    return n;
  };
  std::size_t lead = digits();
  std::size_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    frac = digits();
    // At least one digit is needed on either side of the dot: "5." and ".5" are floats, "." alone
    // is not.
    if (lead == 0 && frac == 0) return false;
  } else if (lead == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The order of the tests decides the kind. Integers come before floats because the float pattern
// also accepts bare digits such as "42". The unsigned attempt keeps values above the int64
// maximum, such as 9223372036854775808, as Int. The original text is stored in each case, so
// nothing is lost if the target type reads it differently.
Node PlainScalar(const std::string& text) {
  if (IsNullWord(text)) return Node::Scalar(Node::Kind::Null, text);
  if (IsBoolWord(text)) return Node::Scalar(Node::Kind::Bool, text);
  if (!ParseInt(text, 64).second || !ParseUint(text, 64).second) return Node::Scalar(Node::Kind::Int, text);
  if (IsFloatWord(text)) return Node::Scalar(Node::Kind::Float, text);
  return Node::Scalar(Node::Kind::Text, text);
}

// Converts recursively and writes out only on success. Undefined and null nodes both become Null.
util::Error FromYAML(const YAML::Node& y, Node& out) {
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = Node::Scalar(Node::Kind::Null, "");
      return {};
    case YAML::NodeType::Scalar: {
      const std::string& tag = y.Tag();
      // Quoted and block scalars, and explicit strings, are always text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        out = Node::Scalar(Node::Kind::Text, y.Scalar());
      } else {
        out = PlainScalar(y.Scalar());
      }
      return {};
    }
    case YAML::NodeType::Sequence:
      // Only the fact that there is a list is recorded, not its elements; that is enough for the
      // Decode overloads to refuse it by kind.
      out = Node::Scalar(Node::Kind::List, "");
      return {};
    case YAML::NodeType::Map: {
      Node map;
      for (const auto& kv : y) {
        if (!kv.first.IsScalar()) {
          // yaml-cpp counts lines from zero, hence the + 1 for the message.
          return util::Error::New(fmt::format("line {}: mapping keys must be plain values", kv.first.Mark().line + 1));
        }
        Node child;
        if (auto err = FromYAML(kv.second, child)) return err;
        // Set splits the key at dots, so a key "a.b" yields the same nested nodes as b written
        // under a. Keys that share a path are merged by the rules of Node::Merge.
        map.Set(kv.first.Scalar(), std::move(child));
      }
      out = std::move(map);
      return {};
    }
  }
  return {};
}

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Map: return "a map";
    case Node::Kind::List: return "a list";
    default: return "a value";
  }
}

util::Error DecodeError(const std::string& path, const std::string& detail) {
  return util::Error::New(fmt::format("error decoding '{}': {}", path, detail));
}

bool IsScalarValue(const Node& n) { return n.kind() != Node::Kind::Map && n.kind() != Node::Kind::List; }

util::Error NotAValue(const Node& n, const std::string& path) {
  return DecodeError(path, fmt::format("expected a value, got {}", KindName(n.kind())));
}

// The decimal form of a YAML integer (which may be written in another base).
std::string IntText(const std::string& text) {
  if (auto [v, err] = ParseInt(text, 64); !err) return std::to_string(v);
  if (auto [v, err] = ParseUint(text, 64); !err) return std::to_string(v);
  return text;
}

}  // namespace

// Also used for Null and List nodes, which have no children; kind and text are not checked against
// each other.
Node Node::Scalar(Kind kind, std::string text) {
  Node n;
  n.kind_ = kind;
  n.text_ = std::move(text);
  return n;
}

// Lays other over this node. Maps are combined key by key, and anything that is not a map replaces
// what was here, even a whole sub-tree. That includes an explicit null: a later "db:" with no
// value discards an earlier db map. A null already here gives way to whatever comes.
void Node::Merge(const Node& other) {
  if (!other.IsMap() || kind_ == Kind::Null) {
    *this = other;
    return;
  }
  // A plain value stays under a sub-tree laid over it, so decoding reports the conflict
  // instead of a later layer hiding it.
  if (!IsMap()) return;
  for (const auto& [key, child] : other.children_) {
    auto it = children_.find(key);
    if (it == children_.end()) {
      children_.emplace(key, child);
    } else {
      it->second.Merge(child);
    }
  }
}

// Creates the missing maps along the path and merges value into the last node. It relies on a
// default-constructed Node being an empty map, both for new children and for the null replaced on
// the way. If a plain value or list blocks the path, the call returns with nothing set and no
// error.
void Node::Set(std::string_view dotted_path, Node value) {
  Node* cur = this;
  auto parts = SplitPath(dotted_path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (cur->kind() == Kind::Null) *cur = Node();
    if (!cur->IsMap()) return;  // a plain value on the way stands, as in Merge
    Node& child = cur->children_[std::string(parts[i])];
    if (i + 1 == parts.size()) {
      child.Merge(value);
      return;
    }
    cur = &child;
  }
}

// Matches each part exactly, unlike Fields::Lookup, which also ignores case. The result points
// into this tree and is null if a part is missing or a non-map stands in the way. An empty path
// looks for a child with an empty name, not for this node.
const Node* Node::Find(std::string_view dotted_path) const {
  const Node* cur = this;
  for (auto part : SplitPath(dotted_path)) {
    if (!cur->IsMap()) return nullptr;
    auto it = cur->children_.find(std::string(part));
    if (it == cur->children_.end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

std::pair<Node, util::Error> ParseYAML(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return {Node(), util::Error::New(e.what())};
  }
  // An empty document is a valid, empty configuration, so LoadTree counts such a file as loaded.
  if (doc.IsNull() || !doc.IsDefined()) return {Node(), {}};
  if (!doc.IsMap()) return {Node(), util::Error::New("the document is not a mapping")};
  Node out;
  // yaml-cpp can also throw while nodes are being read, so the conversion needs its own handler to
  // keep exceptions from reaching the caller.
  try {
    if (auto err = FromYAML(doc, out)) return {Node(), err};
  } catch (const YAML::Exception& e) {
    return {Node(), util::Error::New(e.what())};
  }
  return {std::move(out), {}};
}

// Precedence runs from low to high: files in list order, prefixed variables, then variables named
// in the custom mapping. The files themselves come from the filesystem map, keyed by path, not
// from disk.
std::pair<Node, util::Error> LoadTree(const std::string& prefix, const Filesystem& filesystem,
                                      const std::vector<std::string>& configFilePaths,
                                      const EnvMapping& customEnvToConfigMapping) {
  Node tree;
  std::vector<util::Error> errs;
  bool loaded = false;
  for (const auto& path : configFilePaths) {
    auto it = filesystem.find(path);
    if (it == filesystem.end()) {
      errs.push_back(util::Error::New(fmt::format("open {}: file does not exist", path)));
      continue;
    }
    auto [doc, err] = ParseYAML(it->second);
    if (err) {
      errs.push_back(util::WrapPrefix(fmt::format("parse {}: ", path), err));
      continue;
    }
    tree.Merge(doc);
    loaded = true;
  }
  // File errors are returned only if no file loaded; one good file is enough to go on. An empty
  // path list is no error and leaves the environment as the sole source.
  if (!loaded && !errs.empty()) return {Node(), util::Join(std::move(errs))};

  const std::string env_prefix = util::ToUpperASCII(prefix + "__");
  // Names and values are copied once, so both passes below work on the same snapshot of the
  // environment.
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" is A with "b=c".
    vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }

  for (const auto& [name, value] : vars) {
    // The prefix is upper-cased and the comparison is exact, so with prefix "app" only names
    // starting with "APP__" count.
    if (name.compare(0, env_prefix.size(), env_prefix) != 0) continue;
    std::string key = util::ToLowerASCII(std::string_view(name).substr(env_prefix.size()));
    if (key.empty()) continue;
    std::string dotted;
    for (std::size_t i = 0; i < key.size(); ++i) {
      // A double underscore separates levels and a single one stays in the name:
      // APP__DB__MAX_CONNS becomes db.max_conns. Pairs are taken from the left, so "a___b" becomes
      // "a._b".
      if (key[i] == '_' && i + 1 < key.size() && key[i + 1] == '_') {
        dotted += '.';
        ++i;
      } else {
        dotted += key[i];
      }
    }
    // Environment values are Text whatever they look like, so the Decode overloads that look at
    // the kind treat them differently from YAML numbers and booleans. If both APP__A and APP__A__B
    // are set, the plain value of a wins in either order, because Set neither descends through it
    // nor spares the map it replaces.
    tree.Set(dotted, Node::Scalar(Node::Kind::Text, value));
  }

  for (const auto& [name, value] : vars) {
    auto it = customEnvToConfigMapping.find(name);
    if (it == customEnvToConfigMapping.end()) continue;
    tree.Set(it->second, Node::Scalar(Node::Kind::Text, value));
  }
  return {std::move(tree), {}};
}

// Empty text is false without an error, in line with the zero that ParseInt and ParseUint give for
// it.
std::pair<bool, util::Error> ParseBool(std::string_view text) {
  if (text.empty()) return {false, {}};
  if (auto b = util::ParseBoolWord(text)) return {*b, {}};
  return {false, util::Error::New(fmt::format("cannot parse \"{}\" as bool: invalid syntax", text))};
}

// bits is the width of the target type and must lie between 1 and 64. A lone sign is a syntax
// error because ParseMagnitude refuses empty digits, while wholly empty text is zero.
std::pair<int64_t, util::Error> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return {0, {}};
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  IntResult r = UnderscoresOK(text) ? ParseMagnitude(digits, mag) : IntResult::Syntax;
  if (r == IntResult::Ok) {
    // For 8 bits the limit is 128: -128 passes, 128 is out of range and 127 is the largest
    // positive value.
    uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is one less
    if (negative ? mag > limit : mag >= limit) r = IntResult::Range;
  }
  if (r != IntResult::Ok) return {0, IntError(text, true, bits, r)};
  // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return {mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag), {}};
  return {static_cast<int64_t>(mag), {}};
}

// Any sign is refused, even '+'. Empty text is zero.
std::pair<uint64_t, util::Error> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return {0, {}};
  uint64_t mag = 0;
  IntResult r = IntResult::Syntax;
  if (text[0] != '+' && text[0] != '-' && UnderscoresOK(text)) r = ParseMagnitude(text, mag);
  // Shifting a 64-bit value by 64 is undefined, so the full width skips this test and relies on
  // ParseDigits to report overflow.
  if (r == IntResult::Ok && bits < 64 && mag >= (uint64_t{1} << bits)) r = IntResult::Range;
  if (r != IntResult::Ok) return {0, IntError(text, false, bits, r)};
  return {mag, {}};
}

// Reads an optional sign and then one or more number-and-unit pairs that are added up: "1h30m" is
// 3600 s plus 1800 s, or 5400000000000 ns. Each number needs a unit, so "30" is refused, and so is
// empty text, unlike in the integer parsers.
std::pair<std::chrono::nanoseconds, util::Error> ParseDuration(std::string_view text) {
  auto invalid = [&](std::string_view why = "invalid duration") {
    return std::pair{std::chrono::nanoseconds(0), util::Error::New(fmt::format("{} \"{}\"", why, text))};
  };
  // This is the magnitude of the int64 minimum. Sums are kept unsigned up to this value, and the
  // stricter positive limit is applied at the end.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 + 9 cannot go past 2^63.
      if (v > (kMaxMagnitude - 9) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Surplus digits are still consumed, or they would be taken for the start of the unit.
        // Neither frac nor scale changes for them, so the two stay in step.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;  // further digits are below the precision kept
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A dot with no digit on either side is not a number.
    if (!pre && !post) return invalid();
    // The unit is everything up to the next digit or dot, so a space or sign in between becomes
    // part of it and makes it unknown.
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    if (i == 0) return invalid("missing unit in duration");
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return {std::chrono::nanoseconds(0),
              util::Error::New(fmt::format("unknown unit \"{}\" in duration \"{}\"", unit_text, text))};
    }
    // Dividing the limit avoids overflowing the product: 2562047h passes and 2562048h does not.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns.
      // The cast drops any fraction of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) {
    return {std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(total)), {}};
  }
  // The positive range ends one below the negative one, at 2^63 - 1.
  if (total > kMaxMagnitude - 1) return invalid();
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), {}};
}

util::Error NotAMap(const Node& node, const std::string& path) {
  return DecodeError(path, fmt::format("expected a map, got {}", KindName(node.kind())));
}

// An exact match wins; otherwise the first child whose name matches without regard to case is
// taken. This lets lower-cased environment keys serve fields with mixed-case names. path receives
// the spelling found in the tree, so messages name the key as the user wrote it, and stays
// untouched when the result is null.
const Node* Fields::Lookup(std::string_view key, std::string& path) const {
  const auto& children = map_.Children();
  auto it = children.find(std::string(key));
  if (it == children.end()) {
    for (auto c = children.begin(); c != children.end(); ++c) {
      if (util::EqualFold(c->first, key)) {
        it = c;
        break;
      }
    }
  }
  if (it == children.end()) return nullptr;
  path = JoinPath(path_, it->first);
  return &it->second;
}

// The node's text is parsed whatever its scalar kind, so a quoted "true" works like a plain one.
// On error, out keeps its old value.
util::Error Decode(const Node& node, const std::string& path, bool& out) {
  if (node.kind() == Node::Kind::Null) return {};
  if (!IsScalarValue(node)) return NotAValue(node, path);
  auto [v, err] = ParseBool(node.Text());
  if (err) return DecodeError(path, err.Text());
  out = v;
  return {};
}

util::Error Decode(const Node& node, const std::string& path, std::string& out) {
  switch (node.kind()) {
    case Node::Kind::Null: return {};
    case Node::Kind::Map:
    case Node::Kind::List: return NotAValue(node, path);
    // Plain YAML booleans become "1" or "0"; a quoted "true", or one from the environment, is Text
    // and stays "true".
    case Node::Kind::Bool: out = ParseBool(node.Text()).first ? "1" : "0"; return {};
    case Node::Kind::Int: out = IntText(node.Text()); return {};
    // Floats keep their spelling, so "1.50" is not shortened to "1.5".
    default: out = node.Text(); return {};
  }
}

// The kind picks the reading: a plain YAML 1000 is 1000 ns, but a quoted or environment "1000" is
// Text, goes through ParseDuration and fails for want of a unit.
util::Error Decode(const Node& node, const std::string& path, std::chrono::nanoseconds& out) {
  switch (node.kind()) {
    case Node::Kind::Null: return {};
    case Node::Kind::Map:
    case Node::Kind::List: return NotAValue(node, path);
    case Node::Kind::Int: {
      // A YAML number is a count of nanoseconds.
      auto [v, err] = ParseInt(node.Text(), 64);
      if (err) return DecodeError(path, err.Text());
      out = std::chrono::nanoseconds(v);
      return {};
    }
    case Node::Kind::Float: {
      double d = std::strtod(node.Text().c_str(), nullptr);
      // Converting a double outside the int64 range is undefined, so the bounds come before the
      // cast. The constant is 2^63 as a double: the upper end is excluded because int64 stops one
      // short of it, while the lower end is representable.
      if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
        return DecodeError(path, fmt::format("duration {} out of range", node.Text()));
      }
      out = std::chrono::nanoseconds(static_cast<int64_t>(d));
      return {};
    }
    case Node::Kind::Bool: return DecodeError(path, fmt::format("cannot use {} as a duration", node.Text()));
    default: {
      auto [v, err] = ParseDuration(node.Text());
      if (err) return DecodeError(path, err.Text());
      out = v;
      return {};
    }
  }
}

util::Error Decode(const Node& node, const std::string& path, logging::Level& out) {
  if (node.kind() == Node::Kind::Null) return {};
  if (!IsScalarValue(node)) return NotAValue(node, path);
  // Only plain YAML integers take this path; digits from quotes or the environment are Text and go
  // to ParseLevel. The range check comes before the cast, and it relies on Trace having the
  // highest number of the levels.
  if (node.kind() == Node::Kind::Int) {
    // A number is the level's own number.
    auto [v, err] = ParseInt(node.Text(), 64);
    if (err || v < 0 || v > static_cast<int64_t>(logging::Level::Trace)) {
      return DecodeError(path, fmt::format("not a valid logging level: \"{}\"", node.Text()));
    }
    out = static_cast<logging::Level>(v);
    return {};
  }
  auto level = logging::ParseLevel(node.Text());
  if (!level) return DecodeError(path, fmt::format("not a valid logging level: \"{}\"", node.Text()));
  out = *level;
  return {};
}

// out is 64 bits wide whatever the target. ParseInt has checked the value against bits, so a
// caller may narrow it to that width without loss; 300 with 8 bits is an error, not 44.
util::Error DecodeSigned(const Node& node, const std::string& path, int bits, int64_t& out) {
  if (node.kind() == Node::Kind::Null) return {};
  if (!IsScalarValue(node)) return NotAValue(node, path);
  auto [v, err] = ParseInt(node.Text(), bits);
  if (err) return DecodeError(path, err.Text());
  out = v;
  return {};
}

// The unsigned counterpart of DecodeSigned; a negative number is reported as a syntax error, since
// ParseUint takes no sign.
util::Error DecodeUnsigned(const Node& node, const std::string& path, int bits, uint64_t& out) {
  if (node.kind() == Node::Kind::Null) return {};
  if (!IsScalarValue(node)) return NotAValue(node, path);
  auto [v, err] = ParseUint(node.Text(), bits);
  if (err) return DecodeError(path, err.Text());
  out = v;
  return {};
}

}  // namespace config
