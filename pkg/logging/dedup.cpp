/*
 * Thins out repeated log messages. Count compares the joined arguments with the remembered
 * messages under a mutex and decides whether a line is due and at which level; LogArgs writes it
 * after the lock is released.
 */
#include "pkg/logging/dedup.h"

namespace logging {

namespace {

// Arguments in their default text form; a blank between two neighbours only when neither
// is a text.
std::string Concat(const std::vector<LogDeduplicator::Arg>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i - 1].is_text && !args[i].is_text) out += ' ';
    out += args[i].text;
  }
  return out;
}

std::string Bracketed(const std::vector<LogDeduplicator::Arg>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].text;
  }
  return out + "]";
}

}  // namespace

void LogDeduplicator::LogArgs(const Entry& entry, const DupliSpec& spec, std::vector<Arg> args) {
  if (auto line = Count(spec, std::move(args))) entry.Log(line->level, line->text);
}

std::optional<LogDeduplicator::Line> LogDeduplicator::Count(const DupliSpec& spec, std::vector<Arg> args) {
  if (args.empty()) args.push_back(Arg{"no message", true});
  std::string identity = Concat(args);
  // Texts are built only for lines the level lets through.
  auto line = [](Level l, auto&& text) -> std::optional<Line> {
    // A dropped line has still been counted, as the level affects just the output.
    if (static_cast<int>(l) > static_cast<int>(GetLevel())) return std::nullopt;
    return Line{l, text()};
  };

  std::lock_guard<std::mutex> g(lastMsgMutex);
  for (auto& rec : lastMsg) {
    if (rec.Msg != identity) continue;
    rec.RepeatCount++;
    auto repeated = [&] { return fmt::format("(repeated {}x) {}", rec.RepeatCount, Bracketed(args)); };
    if (rec.RepeatCount % rec.RepeatLogTrigger != 0) return line(Level::Debug, repeated);
    // The trigger goes 1, 5, 25, 125. The first repetition meets trigger 1 and writes nothing, 2
    // to 4 go to debug, and the fifth gets the level for repetitions.
    rec.RepeatLogTrigger *= 5;
    if (rec.RepeatCount != 1) return line(spec.LogLevelOfRepeatedOccurrences, repeated);
    return std::nullopt;
  }

  std::vector<RecordedMsg> next;
  next.reserve(maxLookBack + 1);
  next.push_back(RecordedMsg{identity, 0, 1, spec.RepeatGroup});
  // With 11 records held, the oldest is dropped. Otherwise records of another non-empty group go,
  // and their messages count as new when they return.
  if (lastMsg.size() > maxLookBack) {
    next.insert(next.end(), lastMsg.begin(), lastMsg.begin() + maxLookBack);
  } else {
    for (auto& rec : lastMsg) {
      if (rec.RepeatGroup.empty() || rec.RepeatGroup == spec.RepeatGroup) next.push_back(std::move(rec));
    }
  }
  lastMsg = std::move(next);
  // identity was copied into the new record above, so it can be moved out here.
  return line(spec.LogLevelOfFirstOccurrence, [&] { return std::move(identity); });
}

std::vector<RecordedMsg> LogDeduplicator::Snapshot() const {
  std::lock_guard<std::mutex> g(lastMsgMutex);
  return lastMsg;
}

}  // namespace logging
