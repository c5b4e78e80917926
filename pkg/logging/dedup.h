#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/logging/logging.h"

namespace logging {

struct DupliSpec {
  std::string RepeatGroup;
  Level LogLevelOfFirstOccurrence = Level::Error;
  Level LogLevelOfRepeatedOccurrences = Level::Warn;
};

struct RecordedMsg {
  std::string Msg;
  int64_t RepeatCount = 0;
  int64_t RepeatLogTrigger = 1;
  std::string RepeatGroup;
};

// Logs a message in full the first time, its repetitions at debug level and a count line
// at 5, 25, 125 ... repetitions. Remembers at most 11 messages. Never copy one in use.
class LogDeduplicator {
 public:
  // One argument in its default text form, and whether it is a text.
  struct Arg {
    std::string text;
    bool is_text;
  };

  LogDeduplicator() = default;
  LogDeduplicator(const LogDeduplicator&) = delete;
  LogDeduplicator& operator=(const LogDeduplicator&) = delete;

  template <typename... A>
  void Log(const Entry& entry, const DupliSpec& spec, A&&... args) {
    LogArgs(entry, spec, {ToArg(std::forward<A>(args))...});
  }
  void LogArgs(const Entry& entry, const DupliSpec& spec, std::vector<Arg> args);

  // As Log, for an entry whose fields cost something to build: make() runs only when the
  // line is written, not for repetitions that the level drops.
  template <typename Make, typename... A>
  void LogWith(Make&& make, const DupliSpec& spec, A&&... args) {
    if (auto line = Count(spec, {ToArg(std::forward<A>(args))...})) make().Log(line->level, line->text);
  }

  // A snapshot of the remembered messages, most recent first.
  std::vector<RecordedMsg> Snapshot() const;

 private:
  template <typename T>
  static Arg ToArg(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<D, std::string_view>) {
      return Arg{std::string(std::string_view(v)), true};
    } else if constexpr (std::is_same_v<D, util::Error>) {
      return Arg{v ? v.Text() : "<nil>", false};
    } else {
      return Arg{fmt::format("{}", v), false};
    }
  }

  struct Line {
    Level level;
    std::string text;
  };
  // Counts the message; returns the line to write, if any at the current level.
  std::optional<Line> Count(const DupliSpec& spec, std::vector<Arg> args);

  static constexpr std::size_t maxLookBack = 10;
  mutable std::mutex lastMsgMutex;
  std::vector<RecordedMsg> lastMsg;
};

}  // namespace logging
