#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace logging {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);
// Accepts the level names and "warn", in any letter case.
std::optional<Level> ParseLevel(std::string_view text);

// A field's value: its text form (text lines) and its JSON form (JSON lines).
class Value {
 public:
  Value() : text_("<nil>"), json_(nullptr) {}
  Value(const char* s) : text_(s ? s : "<nil>"), json_(text_) {}
  Value(std::string s) : text_(std::move(s)), json_(text_) {}
  Value(std::string_view s) : text_(s), json_(text_) {}
  Value(bool b) : text_(b ? "true" : "false"), json_(b) {}
  Value(int v) : text_(std::to_string(v)), json_(v) {}
  Value(long v) : text_(std::to_string(v)), json_(v) {}
  Value(long long v) : text_(std::to_string(v)), json_(v) {}
  Value(unsigned v) : text_(std::to_string(v)), json_(v) {}
  Value(unsigned long v) : text_(std::to_string(v)), json_(v) {}
  Value(unsigned long long v) : text_(std::to_string(v)), json_(v) {}
  Value(double v);
  Value(const util::Error& e) : text_(e ? e.Text() : "<nil>"), json_(e ? nlohmann::json(e.Text()) : nullptr) {}
  // A value with separate text and JSON forms (a record logged as a nested object).
  static Value Structured(std::string text, nlohmann::json json);

  const std::string& Text() const { return text_; }
  const nlohmann::json& Json() const { return json_; }

 private:
  std::string text_;
  nlohmann::json json_;
};

using Fields = std::map<std::string, Value>;

// The settings of the process logger.
struct Config {
  std::string Service;
  std::string Team;
  logging::Level Level = logging::Level::Info;
  bool JSON = false;
};

// A logger entry: the process logger plus fields. Entries never change once made.
class Entry {
 public:
  Entry();

  Entry WithField(const std::string& key, Value v) const;
  Entry WithFields(std::initializer_list<std::pair<const std::string, Value>> fields) const;
  Entry WithError(const util::Error& err) const;

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg) const;
  template <typename... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(l)) Log(l, fmt::format(f, std::forward<A>(args)...));
  }

  void Trace(std::string_view m) const { Log(Level::Trace, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Warn(std::string_view m) const { Log(Level::Warn, m); }
  void Error(std::string_view m) const { Log(Level::Error, m); }
  // Writes the line (unless the level is panic), then ends the process with status 1 at once.
  [[noreturn]] void Fatal(std::string_view m) const;
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Info, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Debug, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Trace, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Warn, f, std::forward<A>(args)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Error, f, std::forward<A>(args)...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) const {
    Fatal(fmt::format(f, std::forward<A>(args)...));
  }

  const Fields& GetFields() const { return *fields_; }

 private:
  std::shared_ptr<const Fields> fields_;
};

// Configures the process logger once both Service and Team are set; returns the service
// logger (fields service and team). Otherwise changes nothing and returns Logger().
Entry InitWithConfig(const Config& cfg);
// The service logger once set up, else an entry without fields.
Entry Logger();
// The bare process logger: no fields.
Entry ProcessLogger();
// The entry the context carries, else Logger().
Entry GetContextLogger(const util::ContextPtr& ctx);
util::ContextPtr ContextWithLogger(const util::ContextPtr& ctx, const Entry& e);

Level GetLevel();
void SetLevel(Level l);

// The most bytes s takes as a value in a line of any form, escapes included: a control
// character or "<" takes six in JSON (\u0001, \u003c), a byte of broken UTF-8 four in text
// (\xff), a quotation mark or backslash two; anything else its own bytes.
std::size_t WrittenBytes(std::string_view s);
// s whole when WrittenBytes(s) is at most max; else its longest start, without a split
// character, that is written in at most max bytes, followed by "…(cut from N bytes)" with the
// length of s.
std::string CutWritten(std::string_view s, std::size_t max);
// A trace line shows at most this much of a whole payload, as written: a line of a megabyte
// breaks the log collectors, and a train's log sits on a small disk. Lines stay under 32 KB.
inline constexpr std::size_t kPayloadBytes = 16 * 1024;

// Tests: capture every written line (nullptr restores standard error), and pretend that
// standard error is or is not a terminal. Resetting brings back the initial plain form.
void SetOutputForTest(std::function<void(std::string_view line)> sink);
void SetTerminalForTest(std::optional<bool> is_terminal);
void ResetForTest();

}  // namespace logging
