/*
 * Lets tests change environment variables for the length of a scope. Set and Unset save the old
 * state first, and the destructor writes it back.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace env {

// Tests: sets and unsets environment variables and puts every touched one back as it was.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    // Only the first touch is saved; a later one would store a value the test itself had set.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // Copied, since setenv may invalidate the pointer. nullopt marks a variable that was unset.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace env
