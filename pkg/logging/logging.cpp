/*
 * Turns a log call into one line and sends it to standard error or, in tests, to a sink. A call
 * first passes Enabled, which reads an atomic level without a lock; Write then holds the
 * process-wide mutex while Format builds the line and the line goes out. Lines start in the plain
 * form until InitWithConfig switches them to coloured text or JSON and stores the service entry
 * that Logger and GetContextLogger fall back on. WrittenBytes and CutWritten measure a value as it
 * looks once escaped, so it can be bounded before it is logged.
 */
#include "pkg/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "pkg/util/json.h"
#include "pkg/util/process.h"
#include "pkg/util/text.h"

namespace logging {

namespace {

enum class Form { Plain, Text, JSON };

// mu guards the form, the default logger, the sink and the terminal override. level is atomic
// instead, so that a dropped line costs one load and no lock.
struct ProcessState {
  std::mutex mu;
  std::atomic<int> level{static_cast<int>(Level::Info)};
  Form form = Form::Plain;
  std::optional<Entry> default_logger;
  std::function<void(std::string_view)> sink;
  std::optional<bool> terminal_override;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Leaked on purpose: threads may log while the process ends.
ProcessState& State() {
  static ProcessState* st = new ProcessState();
  return *st;
}

// Only the address serves, as a context key that nothing else can equal by chance; the value 0
// carries no meaning.
const int kContextKey = 0;

std::string_view Tag(Level l) {
  switch (l) {
    case Level::Panic: return "PANI";
    case Level::Fatal: return "FATA";
    case Level::Error: return "ERRO";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
    case Level::Trace: return "TRAC";
  }
  return "UNKN";
}

int Colour(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    default: return 37;
  }
}

// Local time with its offset from UTC. An offset of -12600 seconds gives the sign '-', then 12600
// / 3600 = 3 and 1800 / 60 = 30, so the stamp ends in -03:30; a zero offset is written as Z.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// Control characters and invalid UTF-8 as escapes, so a value cannot forge a line.
std::string Escape(std::string_view s, bool quote_marks) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (quote_marks && c == '"') {
      out += "\\\"";
    } else if (quote_marks && c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c >= 0x80) {
      std::size_t n;
      // A valid character is copied whole and i moves past it, so continue skips the ++i below. n
      // == 0 marks a broken byte, which is escaped alone; decoding resumes at the next byte.
      util::DecodeRune(s, i, n);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// What a character of n bytes (0: a lone byte of broken UTF-8) takes once escaped, in the
// worst of the line forms: Escape in text, the JSON writer with its post-escape in JSON. Keep
// in step with both.
std::size_t WrittenCost(char32_t c, std::size_t n) {
  if (n == 0) return 4;                            // \xff; U+FFFD in JSON
  if (c < 0x20 || c == 0x7F) return 6;             // \u0001 in JSON
  if (c == '<' || c == '>' || c == '&') return 6;  // \u003c in JSON
  if (c == 0x2028 || c == 0x2029) return 6;        // \u2028 in JSON
  if (c == '"' || c == '\\') return 2;
  return n;
}

// How many bytes of s from its start are written in at most max bytes; whole characters only.
std::size_t WrittenStart(std::string_view s, std::size_t max, std::size_t& written) {
  written = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n;
    const char32_t c = util::DecodeRune(s, i, n);
    const std::size_t cost = WrittenCost(c, n);
    // Stops before the character that would pass max. For "ab" and a three-byte character with max
    // 4, 2 + 3 = 5 is too much, so written stays 2 and the result is 2.
    if (written + cost > max) break;
    written += cost;
    i += n == 0 ? 1 : n;
  }
  return i;
}

// An allow list by byte: blanks, '=', quotation marks, control characters and non-ASCII bytes call
// for quotes. An empty value does not, so its field reads key= with nothing behind it.
bool NeedsQuoting(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

std::string QuoteValue(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  out += Escape(s, true);
  out += '"';
  return out;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Keeps a caller's field from replacing or doubling the line's own time, level and message. The
// reserved names depend on the form: a field "time" becomes fields.time in text but stays time in
// JSON.
std::string FieldKey(const std::string& k, Form form) {
  std::string_view time_key = form == Form::JSON ? "@timestamp" : "time";
  std::string_view msg_key = form == Form::JSON ? "message" : "msg";
  if (k == time_key || k == "level" || k == msg_key) return "fields." + k;
  return k;
}

bool IsTerminal(const ProcessState& st) {
  if (st.terminal_override) return *st.terminal_override;
  return isatty(STDERR_FILENO) == 1;
}

std::string Format(const ProcessState& st, Level l, std::string_view msg, const Fields& fields) {
  if (st.form == Form::JSON) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : fields) j[FieldKey(k, st.form)] = v.Json();
    j["@timestamp"] = Timestamp();
    j["level"] = std::string(LevelName(l));
    j["message"] = std::string(msg);
    return util::DumpJSON(j) + "\n";
  }
  // The text forms drop one trailing line break, as the line gets its own; others are escaped. The
  // JSON branch above keeps the message as given.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  bool coloured = st.form == Form::Text || IsTerminal(st);
  if (!coloured) {
    std::string out =
        fmt::format("time={} level={} msg={}", QuoteValue(Timestamp()), QuoteValue(LevelName(l)), QuoteValue(msg));
    for (const auto& [k, v] : fields) out += fmt::format(" {}={}", FieldKey(k, st.form), QuoteValue(v.Text()));
    out += '\n';
    return out;
  }
  std::string stamp;
  if (st.form == Form::Text) {
    stamp = Timestamp();
  } else {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - st.start);
    stamp = fmt::format("{:04d}", secs.count());
  }
  int c = Colour(l);
  std::string text = Escape(msg, false);
  // Measured after escaping and in characters, not bytes, so that the fields behind short messages
  // line up. The check below also keeps the unsigned 44 - width from wrapping around.
  std::size_t width = CodePoints(text);
  if (width < 44) text.append(44 - width, ' ');
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {} ", c, Tag(l), stamp, text);
  for (const auto& [k, v] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m={}", c, FieldKey(k, st.form), QuoteValue(v.Text()));
  }
  return out + "\n";
}

// One lock spans formatting and output, so lines of different threads do not mix. The sink runs
// under it too: a sink that logs would wait on a mutex its own thread holds.
void Write(Level l, std::string_view msg, const Fields& fields) {
  ProcessState& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  std::string line = Format(st, l, msg, fields);
  if (st.sink) {
    st.sink(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line, so the loop goes on with the rest. An interrupted call
    // is repeated; another error or a zero result drops what is left without telling the caller.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t = util::ToLowerASCII(text);
  if (t == "panic") return Level::Panic;
  if (t == "fatal") return Level::Fatal;
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

Value::Value(double v) : json_(v) {
  if (std::isnan(v)) {
    text_ = "NaN";
    json_ = nullptr;
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "+Inf" : "-Inf";
    json_ = nullptr;
  } else {
    text_ = fmt::format("{}", v);
  }
}

Value Value::Structured(std::string text, nlohmann::json json) {
  Value v;
  v.text_ = std::move(text);
  v.json_ = std::move(json);
  return v;
}

Entry::Entry() : fields_(std::make_shared<const Fields>()) {}

// Copies the whole map into a new entry, so entries that share the old map keep their fields. A
// key that exists already is overwritten.
Entry Entry::WithField(const std::string& key, Value v) const {
  auto f = std::make_shared<Fields>(*fields_);
  (*f)[key] = std::move(v);
  Entry e;
  e.fields_ = std::move(f);
  return e;
}

Entry Entry::WithFields(std::initializer_list<std::pair<const std::string, Value>> fields) const {
  auto f = std::make_shared<Fields>(*fields_);
  for (const auto& [k, v] : fields) (*f)[k] = v;
  Entry e;
  e.fields_ = std::move(f);
  return e;
}

Entry Entry::WithError(const util::Error& err) const { return WithField("error", Value(err)); }

bool Entry::Enabled(Level l) const { return static_cast<int>(l) <= State().level.load(); }

void Entry::Log(Level l, std::string_view msg) const {
  if (!Enabled(l)) return;
  Write(l, msg, *fields_);
}

void Entry::Fatal(std::string_view m) const {
  if (Enabled(Level::Fatal)) Write(Level::Fatal, m, *fields_);
  util::Exit(1);
}

Entry InitWithConfig(const Config& cfg) {
  if (cfg.Service.empty() || cfg.Team.empty()) return Logger();
  ProcessState& st = State();
  // Starts from the bare entry, so a second set-up replaces the earlier service fields instead of
  // adding to them.
  Entry svc = ProcessLogger().WithFields({{"service", cfg.Service}, {"team", cfg.Team}});
  {
    // The block ends the lock before Infof below, which takes mu again in Write and would deadlock
    // otherwise.
    std::lock_guard<std::mutex> g(st.mu);
    st.form = cfg.JSON ? Form::JSON : Form::Text;
    st.default_logger = svc;
  }
  st.level.store(static_cast<int>(cfg.Level));
  svc.Infof("Logging from {} level.", LevelName(cfg.Level));
  return svc;
}

Entry Logger() {
  ProcessState& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  if (st.default_logger) return *st.default_logger;
  return Entry();
}

Entry ProcessLogger() { return Entry(); }

Entry GetContextLogger(const util::ContextPtr& ctx) {
  if (ctx) {
    if (const std::any* v = ctx->Value(&kContextKey)) {
      // The pointer form of any_cast gives null for another type instead of throwing, so the
      // lookup falls through to Logger.
      if (const Entry* e = std::any_cast<Entry>(v)) return *e;
    }
  }
  return Logger();
}

util::ContextPtr ContextWithLogger(const util::ContextPtr& ctx, const Entry& e) {
  return util::WithValue(ctx ? ctx : util::Background(), &kContextKey, e);
}

std::size_t WrittenBytes(std::string_view s) {
  std::size_t written;
  WrittenStart(s, static_cast<std::size_t>(-1), written);
  return written;
}

std::string CutWritten(std::string_view s, std::size_t max) {
  std::size_t written;
  // kept counts bytes of s, while max limits their escaped size. The marker comes on top of max,
  // so a caller with a hard limit must leave room for it.
  const std::size_t kept = WrittenStart(s, max, written);
  if (kept == s.size()) return std::string(s);
  std::string out(s.substr(0, kept));
  out += fmt::format("…(cut from {} bytes)", s.size());
  return out;
}

Level GetLevel() { return static_cast<Level>(State().level.load()); }

void SetLevel(Level l) { State().level.store(static_cast<int>(l)); }

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  ProcessState& st = State();
  // Since Write calls the sink under mu, no thread is still inside the old sink once this function
  // returns.
  std::lock_guard<std::mutex> g(st.mu);
  st.sink = std::move(sink);
}

void SetTerminalForTest(std::optional<bool> is_terminal) {
  ProcessState& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  st.terminal_override = is_terminal;
}

// Leaves the sink and the terminal override as they are; a test that set them has to undo them
// itself.
void ResetForTest() {
  ProcessState& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  st.form = Form::Plain;
  st.default_logger.reset();
  st.level.store(static_cast<int>(Level::Info));
}

}  // namespace logging
