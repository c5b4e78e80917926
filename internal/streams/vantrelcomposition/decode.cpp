// Lenient JSON decoding of a measurement, driven by SAX events so that a duplicated key is
// decoded over the earlier value (objects merge) and wrong kinds are reported only after
// the whole value has been read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/text.h"

namespace vantrelcomposition {

const util::Error ErrNoRoom = util::Error::New("no room for the measurement");

namespace {

using json = nlohmann::json;

// The fewest bytes a unit of a list takes: "{}" and a comma. A shorter element is of the wrong
// kind, after which no unit is kept.
constexpr std::size_t kLeastUnitBytes = 3;

enum class Kind { Measurement, Header, Composition, UnitList, Unit, Text, SequenceNumber, StringInt, StringBool, Unknown };

// Where the next JSON value goes.
struct Slot {
  Kind kind = Kind::Unknown;
  void* target = nullptr;
  // Dotted keys, for error texts. Each field has one path whatever the document, so they are
  // literals: a path made per element would cost a list of many units an allocation each.
  std::string_view path;
};

struct Frame {
  Kind kind;  // Measurement, Header, Composition, Unit (objects) or UnitList (the array)
  void* target;
  std::string_view path;
  std::size_t index = 0;  // next element of the unit list
  Slot pending;           // set by the latest key of an object
};

const char* TypeName(Kind k) {
  switch (k) {
    case Kind::Measurement: return "VTCMeasurement";
    case Kind::Header: return "Header";
    case Kind::Composition: return "VTCMeasurementComposition";
    case Kind::UnitList: return "[]VantrelUnit";
    case Kind::Unit: return "VantrelUnit";
    case Kind::Text: return "string";
    case Kind::SequenceNumber: return "int64";
    case Kind::StringInt: return "StringInt";
    case Kind::StringBool: return "StringBoolean";
    case Kind::Unknown: break;
  }
  return "";
}

bool KeyIs(const std::string& key, std::string_view name) {
  if (key == name) return true;
  return util::EqualFold(key, name);
}

// Error texts show what was read, but only its start: a long bad value would otherwise come
// back whole in the answer and the log.
constexpr std::size_t kShownBytes = 24;

std::string Shortened(const std::string& s) { return util::ShortenedText(s, kShownBytes); }

std::string Quote(const std::string& s) {
  return json(Shortened(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

util::Error SyntaxError(const char* fn, const std::string& s) {
  return util::Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}

util::Error RangeError(const char* fn, const std::string& s) {
  return util::Error::New(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(s)));
}

// A strict decimal int64: optional sign, then digits only.
util::Error ParseInt(const std::string& s, int64_t& out) {
  switch (util::ParseDecimal(s, out)) {
    case util::IntStatus::Ok: return {};
    case util::IntStatus::Range: return RangeError("ParseInt", s);
    case util::IntStatus::Syntax: break;
  }
  return SyntaxError("ParseInt", s);
}

util::Error ParseBool(const std::string& s, bool& out) {
  auto b = util::ParseBoolWord(s);
  if (!b) return SyntaxError("ParseBool", s);
  out = *b;
  return {};
}

constexpr std::string_view kInvalidJSON = "syntax error: invalid JSON";

// One character for an error text: printable ASCII quoted, anything else by its number, so a
// byte of a broken UTF-8 sequence never reaches the answer.
std::string CharText(unsigned char c) {
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", static_cast<char>(c));
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0x80) return fmt::format("U+{:04X}", c);
  return fmt::format("byte 0x{:02X}", c);
}

// Where the parser stood, from its own fixed wording of the place ("while parsing object key").
std::string_view Where(std::string_view what) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"while parsing object key -", "looking for beginning of object key string"},
      {"while parsing object separator -", "after object key"},
      {"while parsing object -", "after object key:value pair"},
      {"while parsing array -", "after array element"},
      {"while parsing value -", "looking for beginning of value"},
  };
  for (const auto& [marker, place] : kPlaces) {
    if (what.find(marker) != std::string_view::npos) return place;
  }
  return "looking for beginning of value";
}

// Whether the character at i broke off a true, false or null begun just before it.
bool InLiteral(std::string_view body, std::size_t i) {
  for (std::string_view word : {"true", "false", "null"}) {
    for (std::size_t k = 1; k < word.size() && k <= i; ++k) {
      if (body.substr(i - k, k) == word.substr(0, k)) return true;
    }
  }
  return false;
}

// A short text for the kind of fault: nlohmann's own text quotes the whole offending token and
// its position, which would echo a body of any size into the answer and the log and make
// every malformed body a message of its own. Only the parser's fixed wording is looked at;
// the single character named comes from the body at the point of failure.
std::string SyntaxText(std::string_view body, std::size_t position, const std::string& last_token,
                       const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "syntax error: number out of range";
  if (ex.id != 101) return std::string(kInvalidJSON);
  // Everything from "; last read: '" on is the body's own bytes.
  std::string_view what = ex.what();
  what = what.substr(0, what.find("; last read: '"));
  const std::string_view where = Where(what);
  // The parser counts the character it failed on, or one beyond the end at the end of input.
  if (position > body.size() || what.find("unexpected end of input") != std::string_view::npos) {
    return "syntax error: unexpected end of input";
  }
  const std::string bad = position > 0 ? CharText(static_cast<unsigned char>(body[position - 1])) : "";
  auto says = [&](std::string_view words) { return what.find(words) != std::string_view::npos; };
  if (says("- invalid literal")) {
    if (InLiteral(body, position - 1)) return fmt::format("syntax error: invalid character {} in literal", bad);
    return fmt::format("syntax error: invalid character {} {}", bad, where);
  }
  if (says("- invalid number")) return fmt::format("syntax error: invalid character {} in numeric literal", bad);
  if (says("ill-formed UTF-8 byte")) return "syntax error: invalid UTF-8 in string literal";
  if (says("control character")) return fmt::format("syntax error: invalid character {} in string literal", bad);
  if (says("must be followed by 4 hex digits")) {
    return fmt::format("syntax error: invalid character {} in \\u hexadecimal character escape", bad);
  }
  if (says("surrogate U+")) return "syntax error: invalid surrogate pair in \\u escape";
  if (says("forbidden character after backslash")) {
    return fmt::format("syntax error: invalid character {} in string escape code", bad);
  }
  if (says("invalid BOM")) return "syntax error: invalid byte order mark";
  if (says("- unexpected ")) {
    // A whole token the grammar does not allow here, named by its first character. The lexer
    // holds the text of a string, number or literal token; a structural one is the character
    // just read.
    std::string_view token = what.substr(what.find("- unexpected ") + 13);
    token = token.substr(0, token.find(';'));
    std::string first = bad;
    if (token.ends_with("literal") && !last_token.empty()) first = CharText(static_cast<unsigned char>(last_token[0]));
    return fmt::format("syntax error: invalid character {} {}", first, where);
  }
  return std::string(kInvalidJSON);
}

class Decoder : public nlohmann::json_sax<json> {
 public:
  // hold, when given, covers what m comes to hold.
  Decoder(VTCMeasurement& m, std::string_view body, util::Reservation* hold) : m_(m), body_(body), hold_(hold) {}

  // Covers what the measurement holds before anything is decoded into it.
  bool Begin() { return !hold_ || Take(MemoryBytes(m_)); }

  util::Error Result() const {
    if (no_room_) return ErrNoRoom;
    if (syntax_) return syntax_;
    if (abort_) return abort_;
    return wrong_kind_;
  }

  bool null() override {
    Slot s;
    if (!TakeSlot(s)) return Go();
    // null leaves every field as it is, but empties the unit list.
    if (s.kind == Kind::UnitList && !Doomed()) ListOf(s.target).clear();
    return true;
  }

  bool boolean(bool val) override {
    Slot s;
    if (!TakeSlot(s)) return Go();
    if (s.kind == Kind::StringBool) {
      *static_cast<bool*>(s.target) = val;
    } else if (s.kind != Kind::StringInt) {
      WrongKind(s, "bool");
    }
    return true;
  }

  bool number_integer(number_integer_t val) override { return Integer(static_cast<double>(val), val, true, std::to_string(val)); }

  bool number_unsigned(number_unsigned_t val) override {
    bool fits = val <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return Integer(static_cast<double>(val), fits ? static_cast<int64_t>(val) : 0, fits, std::to_string(val));
  }

  bool number_float(number_float_t val, const string_t& raw) override {
    Slot s;
    if (!TakeSlot(s)) return Go();
    if (s.kind == Kind::StringInt) {
      SetStringIntFromNumber(s, val, raw);
    } else if (s.kind != Kind::StringBool) {
      WrongKind(s, "number " + Shortened(raw));
    }
    return true;
  }

  bool string(string_t& val) override {
    Slot s;
    if (!TakeSlot(s)) return Go();
    switch (s.kind) {
      case Kind::Text:
        if (!Doomed() && !Store(*static_cast<std::string*>(s.target), val)) return false;
        break;
      case Kind::StringInt:
        Abort(ParseInt(val, *static_cast<int64_t*>(s.target)));
        break;
      case Kind::StringBool:
        Abort(ParseBool(val, *static_cast<bool*>(s.target)));
        break;
      default:
        WrongKind(s, "string");
    }
    return true;
  }

  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    Slot s;
    if (!TakeSlot(s)) {
      ++skip_;
      return Go();
    }
    switch (s.kind) {
      case Kind::Measurement:
      case Kind::Header:
      case Kind::Composition:
      case Kind::Unit:
        stack_.push_back(Frame{s.kind, s.target, s.path, 0, {}});
        return true;
      case Kind::StringInt:
      case Kind::StringBool:
        break;  // ignored, keeps the value
      default:
        WrongKind(s, "object");
    }
    ++skip_;
    return true;
  }

  bool key(string_t& k) override {
    if (skip_ > 0 || Stopped() || stack_.empty()) return true;
    Frame& f = stack_.back();
    f.pending = Field(f, k);
    return true;
  }

  bool end_object() override { return End(); }

  bool start_array(std::size_t) override {
    Slot s;
    if (!TakeSlot(s)) {
      ++skip_;
      return Go();
    }
    if (s.kind == Kind::UnitList) {
      stack_.push_back(Frame{Kind::UnitList, s.target, s.path, 0, {}});
      return true;
    }
    if (s.kind != Kind::StringInt && s.kind != Kind::StringBool) WrongKind(s, "array");
    ++skip_;
    return true;
  }

  bool end_array() override { return End(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    syntax_ = util::Error::New(SyntaxText(body_, position, last_token, ex));
    return false;
  }

 private:
  bool Stopped() const { return static_cast<bool>(abort_) || no_room_; }
  // Whether the parser goes on: a refusal ends it at once.
  bool Go() const { return !no_room_; }
  // The decoding fails whatever follows: nothing more needs to be kept.
  bool Doomed() const { return static_cast<bool>(wrong_kind_); }

  // Covers `more` bytes that the measurement is about to hold on top of what it holds; false,
  // and decoding stops, when the budget has no room for them.
  bool Take(std::size_t more) {
    if (!hold_) return true;
    live_ += more;
    if (hold_->Cover(live_)) return true;
    no_room_ = true;
    return false;
  }
  void Gave(std::size_t less) {
    if (hold_) live_ -= std::min(less, live_);
  }

  // Makes room in a full unit list for one more, covering the new list beside the old one, which
  // lives until its units are moved over.
  bool Grow(vantrelcomposition::Units& list) {
    const std::size_t n = list.size();
    if (n < list.capacity()) return true;
    // The most units a list of this body can hold: each takes some bytes of it.
    const std::size_t most = std::max(n + 1, body_.size() / kLeastUnitBytes + 1);
    std::size_t want = std::min(std::max<std::size_t>(2 * n, 4), most);
    // Near the end of what the body can hold, the list goes there at once rather than by
    // doubling: the last doubling would need the old list and twice its size together.
    if (most <= 4 * n) want = most;
    if (!Take(want * sizeof(VantrelUnit))) return false;
    list.reserve(want);
    Gave(n * sizeof(VantrelUnit));
    return true;
  }

  // A text of exactly its own size, covered before it is made.
  bool Store(std::string& target, const std::string& val) {
    const std::size_t had = TextHeapBytes(target.capacity());
    if (!Take(TextHeapBytes(val.size()))) return false;
    target = std::string(val);
    Gave(had + TextHeapBytes(val.size()) - TextHeapBytes(target.capacity()));
    return true;
  }

  static vantrelcomposition::Units& ListOf(void* target) {
    auto& list = *static_cast<std::shared_ptr<vantrelcomposition::Units>*>(target);
    if (!list) list = std::make_shared<vantrelcomposition::Units>();
    return *list;
  }

  // The slot of the value that starts now; false when the value is to be skipped.
  bool TakeSlot(Slot& s) {
    if (skip_ > 0 || Stopped()) return false;
    if (stack_.empty()) {
      if (root_done_) return false;
      root_done_ = true;
      s = Slot{Kind::Measurement, &m_, ""};
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::UnitList) {
      if (Doomed()) {
        // Its units are never kept: the rest is read only for the errors it may hold.
        scratch_ = VantrelUnit{};
        s = Slot{Kind::Unit, &scratch_, f.path};
        ++f.index;
        return true;
      }
      auto& list = ListOf(f.target);
      // A repeated list is decoded over the earlier one, element by element.
      if (f.index >= list.size()) {
        if (!Grow(list)) return false;
        list.emplace_back();
      }
      s = Slot{Kind::Unit, &list[f.index], f.path};
      ++f.index;
      return true;
    }
    s = std::move(f.pending);
    f.pending = Slot{};
    return s.kind != Kind::Unknown;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (Stopped() || stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.kind == Kind::UnitList && !Doomed()) {
      ListOf(f.target).resize(f.index);
    }
    stack_.pop_back();
    return true;
  }

  Slot Field(const Frame& f, const std::string& k) {
    auto match = [&](std::string_view name, std::string_view path, Kind kind, void* target) -> std::optional<Slot> {
      if (KeyIs(k, name)) return Slot{kind, target, path};
      return std::nullopt;
    };
    std::optional<Slot> s;
    switch (f.kind) {
      case Kind::Measurement: {
        auto* m = static_cast<VTCMeasurement*>(f.target);
        (s = match("header", "header", Kind::Header, &m->Header)) ||
            (s = match("vantrelComposition", "vantrelComposition", Kind::Composition, &m->VantrelComposition));
        break;
      }
      case Kind::Header: {
        auto* h = static_cast<Header*>(f.target);
        (s = match("vantrelNumber", "header.vantrelNumber", Kind::Text, &h->VantrelNumber)) ||
            (s = match("messageCreation", "header.messageCreation", Kind::Text, &h->MessageCreation)) ||
            (s = match("sequenceNumber", "header.sequenceNumber", Kind::SequenceNumber, &h->SequenceNumber)) ||
            (s = match("messageType", "header.messageType", Kind::Text, &h->MessageType));
        break;
      }
      case Kind::Composition: {
        auto* c = static_cast<VTCMeasurementComposition*>(f.target);
        (s = match("source", "vantrelComposition.source", Kind::Text, &c->Source)) ||
            (s = match("measurementTime", "vantrelComposition.measurementTime", Kind::Text, &c->MeasurementTime)) ||
            (s = match("vantrelUnits", "vantrelComposition.vantrelUnits", Kind::UnitList, &c->VantrelUnits));
        break;
      }
      case Kind::Unit: {
        auto* u = static_cast<VantrelUnit*>(f.target);
        (s = match("sortingNumber", "vantrelComposition.vantrelUnits.sortingNumber", Kind::StringInt,
                   &u->SortingNumber)) ||
            (s = match("cabA", "vantrelComposition.vantrelUnits.cabA", Kind::Text, &u->CabA)) ||
            (s = match("cabAOperated", "vantrelComposition.vantrelUnits.cabAOperated", Kind::StringBool,
                       &u->CabAOperated)) ||
            (s = match("cabB", "vantrelComposition.vantrelUnits.cabB", Kind::Text, &u->CabB)) ||
            (s = match("cabBOperated", "vantrelComposition.vantrelUnits.cabBOperated", Kind::StringBool,
                       &u->CabBOperated)) ||
            (s = match("vantrelUnit", "vantrelComposition.vantrelUnits.vantrelUnit", Kind::Text, &u->VantrelUnit));
        break;
      }
      default:
        break;
    }
    return s ? *s : Slot{};
  }

  bool Integer(double asDouble, int64_t exact, bool fits, const std::string& raw) {
    Slot s;
    if (!TakeSlot(s)) return Go();
    if (s.kind == Kind::SequenceNumber) {
      if (fits) {
        *static_cast<int64_t*>(s.target) = exact;
      } else {
        WrongKind(s, "number " + Shortened(raw));
      }
    } else if (s.kind == Kind::StringInt) {
      SetStringIntFromNumber(s, asDouble, raw);
    } else if (s.kind != Kind::StringBool) {
      WrongKind(s, "number " + Shortened(raw));
    }
    return true;
  }

  // Numbers are read as doubles and truncated; what no int64 holds fails instead of being
  // narrowed into an arbitrary value.
  void SetStringIntFromNumber(const Slot& s, double v, const std::string& raw) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(v) || v < -kTwo63 || v >= kTwo63) {
      Abort(util::Error::New(
          fmt::format("json: cannot unmarshal number {} into field {} of type StringInt: value out of range", Shortened(raw), s.path)));
      return;
    }
    *static_cast<int64_t*>(s.target) = static_cast<int64_t>(std::trunc(v));
  }

  void WrongKind(const Slot& s, const std::string& what) {
    if (wrong_kind_) return;
    if (s.path.empty()) {
      wrong_kind_ = util::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", what, TypeName(s.kind)));
    } else {
      wrong_kind_ = util::Error::New(
          fmt::format("json: cannot unmarshal {} into field {} of type {}", what, s.path, TypeName(s.kind)));
    }
  }

  // A field rule failed: decoding stops, but the input is still read to its end so that a
  // syntax error further on is the one reported.
  void Abort(util::Error err) {
    if (err && !abort_) abort_ = std::move(err);
  }

  VTCMeasurement& m_;
  std::string_view body_;
  util::Reservation* hold_;
  // What the measurement holds now, as the budget counts it.
  std::size_t live_ = 0;
  bool no_room_ = false;
  // Where the units of a doomed list go.
  VantrelUnit scratch_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;
  bool root_done_ = false;
  util::Error syntax_;
  util::Error abort_;
  util::Error wrong_kind_;
};

}  // namespace

std::pair<VTCMeasurement, util::Error> Decode(std::string_view body, util::Reservation* hold) {
  util::Error err;
  {
    // Whatever was decoded is gone before the caller lets go of hold.
    VTCMeasurement m;
    Decoder d(m, body, hold);
    try {
      if (d.Begin()) json::sax_parse(body.begin(), body.end(), &d, json::input_format_t::json, /*strict=*/false);
      err = d.Result();
    } catch (const std::exception&) {
      err = util::Error::New(std::string(kInvalidJSON));  // its text may quote the body
    }
    if (!err) {
      if (hold) {
        // The growing list's old copies are gone: only what it holds now stays covered.
        const std::size_t bytes = MemoryBytes(m);
        if (hold->Cover(bytes)) {
          hold->ShrinkTo(bytes);
        } else {
          err = ErrNoRoom;
        }
      }
      if (!err) return {std::move(m), {}};
    }
  }
  return {VTCMeasurement{}, err};
}

}  // namespace vantrelcomposition
