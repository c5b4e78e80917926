#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/logging/logging.h"
#include "pkg/util/error.h"

// A layered configuration loader: YAML files, then prefixed environment variables, then
// aliases, merged into one key tree and decoded into a settings record.
namespace config {

// One node of the key tree: a map of named children, or a scalar with its text and kind.
class Node {
 public:
  enum class Kind { Map, Text, Int, Float, Bool, Null, List };

  Node() : kind_(Kind::Map) {}
  static Node Scalar(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  bool IsMap() const { return kind_ == Kind::Map; }
  const std::string& Text() const { return text_; }
  const std::map<std::string, Node>& Children() const { return children_; }

  // Merges other over this node: maps key by key, a plain value replaces. A sub-tree over a
  // plain value (other than null) leaves the plain value, which the decoder then refuses.
  void Merge(const Node& other);
  // Sets the value under a dot-separated path, making maps of what is missing or null on the
  // way; a plain value on the way stays and the value is dropped, as in Merge.
  void Set(std::string_view dotted_path, Node value);
  // The node under a dot-separated path, or nullptr.
  const Node* Find(std::string_view dotted_path) const;

 private:
  Kind kind_;
  std::string text_;
  std::map<std::string, Node> children_;
};

// The embedded files by name; names are only keys, never paths on disk.
using Filesystem = std::map<std::string, std::string>;
// Environment variable name to key path.
using EnvMapping = std::map<std::string, std::string>;

// Parses one YAML document into a tree; the top level must be a mapping (or empty).
std::pair<Node, util::Error> ParseYAML(const std::string& text);

// Builds the merged tree: files in order, then the variables that start with
// PREFIX__ (prefix upper-cased), then the aliases. Fails only when no file loads.
std::pair<Node, util::Error> LoadTree(const std::string& prefix, const Filesystem& filesystem,
                                      const std::vector<std::string>& configFilePaths,
                                      const EnvMapping& customEnvToConfigMapping);

// The text conversions of the decoder.
std::pair<bool, util::Error> ParseBool(std::string_view text);
std::pair<int64_t, util::Error> ParseInt(std::string_view text, int bits);
std::pair<uint64_t, util::Error> ParseUint(std::string_view text, int bits);
std::pair<std::chrono::nanoseconds, util::Error> ParseDuration(std::string_view text);

// Specialise for each settings record: static void Describe(Fields&, T&) names its fields
// by YAML key.
template <typename T>
struct Schema;

class Fields;

template <typename T>
concept Record = requires(Fields& f, T& t) { Schema<T>::Describe(f, t); };

util::Error Decode(const Node& node, const std::string& path, bool& out);
util::Error Decode(const Node& node, const std::string& path, std::string& out);
util::Error Decode(const Node& node, const std::string& path, std::chrono::nanoseconds& out);
util::Error Decode(const Node& node, const std::string& path, logging::Level& out);
util::Error DecodeSigned(const Node& node, const std::string& path, int bits, int64_t& out);
util::Error DecodeUnsigned(const Node& node, const std::string& path, int bits, uint64_t& out);

template <std::integral I>
  requires(!std::same_as<I, bool>)
util::Error Decode(const Node& node, const std::string& path, I& out) {
  constexpr int bits = std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0);
  if constexpr (std::is_signed_v<I>) {
    int64_t v = out;
    auto err = DecodeSigned(node, path, bits, v);
    if (!err) out = static_cast<I>(v);
    return err;
  } else {
    uint64_t v = out;
    auto err = DecodeUnsigned(node, path, bits, v);
    if (!err) out = static_cast<I>(v);
    return err;
  }
}

// The fields of one record while it is decoded from a map node.
class Fields {
 public:
  Fields(const Node& map, std::string path) : map_(map), path_(std::move(path)) {}

  // Decodes the child under key (exact match first, then ignoring case) into out; an
  // absent key leaves out as it is.
  template <typename T>
  Fields& Field(std::string_view key, T& out);

  // Every failure of the record, one per line.
  util::Error Err() const { return util::Join(errors_); }

 private:
  // The child and its full path, or nullptr.
  const Node* Lookup(std::string_view key, std::string& path) const;

  const Node& map_;
  std::string path_;
  std::vector<util::Error> errors_;
};

util::Error NotAMap(const Node& node, const std::string& path);

template <Record T>
util::Error Decode(const Node& node, const std::string& path, T& out) {
  if (node.kind() == Node::Kind::Null) return {};
  if (!node.IsMap()) return NotAMap(node, path);
  Fields f(node, path);
  Schema<T>::Describe(f, out);
  return f.Err();
}

template <typename T>
Fields& Fields::Field(std::string_view key, T& out) {
  std::string path;
  if (const Node* n = Lookup(key, path)) {
    errors_.push_back(Decode(*n, path, out));
  }
  return *this;
}

// Fills config from the layers; returns the joined errors of the files when none loads,
// or the decoder's errors.
template <Record T>
util::Error LoadIntoMultiple(T& config, const std::string& prefix, const Filesystem& filesystem,
                             const std::vector<std::string>& configFilePaths,
                             const EnvMapping& customEnvToConfigMapping) {
  auto [tree, err] = LoadTree(prefix, filesystem, configFilePaths, customEnvToConfigMapping);
  if (err) return err;
  return Decode(tree, "", config);
}

// A new record filled by LoadIntoMultiple, or nothing and the error.
template <Record T>
std::pair<std::optional<T>, util::Error> LoadMultiple(const std::string& prefix, const Filesystem& filesystem,
                                                      const std::vector<std::string>& configFilePaths,
                                                      const EnvMapping& customEnvToConfigMapping) {
  T config{};
  auto err = LoadIntoMultiple(config, prefix, filesystem, configFilePaths, customEnvToConfigMapping);
  if (err) return {std::nullopt, err};
  return {std::move(config), {}};
}

// The logger's own settings record.
template <>
struct Schema<logging::Config> {
  static void Describe(Fields& f, logging::Config& c) {
    f.Field("service", c.Service).Field("team", c.Team).Field("level", c.Level).Field("json", c.JSON);
  }
};

}  // namespace config
