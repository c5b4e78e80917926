/*
 * Checks, corrects and prints composition measurements, and estimates the memory they hold.
 * Reading goes through UnitsOf, which turns a null list pointer into an empty list, while Clean
 * and its helpers write to the list that copies of a measurement share. Clean may number the units
 * downwards, which Validate rejects for more than one unit, so Validate has to run first. The full
 * forms and the shortened ones for the log come from the same templates, Format and JSONOf, told
 * apart by the text function and unit count passed in.
 */
#include "internal/streams/vantrelcomposition/measurement.h"

#include <cstddef>

#include <fmt/format.h>

#include "pkg/logging/dedup.h"
#include "pkg/util/text.h"

namespace vantrelcomposition {

const util::Error ErrNoVantrelNumber = util::Error::New("no vantrelNumber in header");
const util::Error ErrNoMessageCreation = util::Error::New("no messageCreation in header");
const util::Error ErrWrongMessageType = util::Error::New("wrong messageType in header");
const util::Error ErrNoVantrelUnits = util::Error::New("no vantrel units in composition");
const util::Error ErrInvalidSortingNumber = util::Error::New("sorting number is invalid");

namespace {

// Shared by the two lines that Clean causes for one measurement; they differ in their fields, not
// in this text.
constexpr std::string_view kCleanMessage = "Clean operated cabs because of invalid operated cabs composition";

// Takes 8 bytes, as the ellipsis is 3 in UTF-8. LoggedTextBytes adds this size, so a longer mark
// is counted there by itself.
constexpr std::string_view kCutMark = "…(cut)";

const char* Bool(bool b) { return b ? "true" : "false"; }

const std::string& AsIs(const std::string& s) { return s; }

// text is applied to the string fields only; numbers and flags are printed whole. Doubled braces
// in a format string print one brace, so the unnamed form of a unit reads {1 A1 true B1 false
// 2401}.
template <typename Text>
std::string FormatUnit(const VantrelUnit& u, bool named, Text text) {
  if (named) {
    return fmt::format("{{SortingNumber:{} CabA:{} CabAOperated:{} CabB:{} CabBOperated:{} VantrelUnit:{}}}",
                       u.SortingNumber, text(u.CabA), Bool(u.CabAOperated), text(u.CabB), Bool(u.CabBOperated),
                       text(u.VantrelUnit));
  }
  return fmt::format("{{{} {} {} {} {} {}}}", u.SortingNumber, text(u.CabA), Bool(u.CabAOperated), text(u.CabB),
                     Bool(u.CabBOperated), text(u.VantrelUnit));
}

// The first `shown` units, then how many were left out.
template <typename Text>
std::string Format(const VTCMeasurement& m, bool named, Text text, std::size_t shown) {
  std::string units = "[";
  const Units& us = UnitsOf(m);
  // shown must not exceed the number of units, since us[i] is unchecked; the callers pass the full
  // size or the result of LoggedUnits.
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) units += ' ';
    units += FormatUnit(us[i], named, text);
  }
  // With 65 units and 64 shown this appends " …(1 more)". The space is dropped when no unit
  // precedes it, which gives "[…(65 more)]".
  if (shown < us.size()) {
    if (shown > 0) units += ' ';
    units += fmt::format("…({} more)", us.size() - shown);
  }
  units += ']';
  const auto& h = m.Header;
  const auto& c = m.VantrelComposition;
  if (named) {
    return fmt::format(
        "{{Header:{{VantrelNumber:{} MessageCreation:{} SequenceNumber:{} MessageType:{}}} "
        "VantrelComposition:{{Source:{} MeasurementTime:{} VantrelUnits:{}}}}}",
        text(h.VantrelNumber), text(h.MessageCreation), h.SequenceNumber, text(h.MessageType), text(c.Source),
        text(c.MeasurementTime), units);
  }
  return fmt::format("{{{{{} {} {} {}}} {{{} {} {}}}}}", text(h.VantrelNumber), text(h.MessageCreation),
                     h.SequenceNumber, text(h.MessageType), text(c.Source), text(c.MeasurementTime), units);
}

// A reader of this form has to take a missing cab text as empty and a missing flag as false.
// sortingNumber and vantrelUnit are written even when they are 0 or empty.
template <typename Text>
nlohmann::json JSONOf(const VTCMeasurement& m, Text text, std::size_t shown) {
  const Units& us = UnitsOf(m);
  nlohmann::json units = nlohmann::json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    const VantrelUnit& u = us[i];
    nlohmann::json j = nlohmann::json::object();
    j["sortingNumber"] = u.SortingNumber;
    if (!u.CabA.empty()) j["cabA"] = text(u.CabA);
    if (u.CabAOperated) j["cabAOperated"] = true;
    if (!u.CabB.empty()) j["cabB"] = text(u.CabB);
    if (u.CabBOperated) j["cabBOperated"] = true;
    j["vantrelUnit"] = text(u.VantrelUnit);
    units.push_back(std::move(j));
  }
  nlohmann::json composition = {{"source", text(m.VantrelComposition.Source)},
                                {"measurementTime", text(m.VantrelComposition.MeasurementTime)},
                                {"vantrelUnits", std::move(units)}};
  // Counted from us, because the units array has been moved into composition by now. The full form
  // passes the whole size as shown and so never gets this key.
  if (shown < us.size()) composition["vantrelUnitsOmitted"] = us.size() - shown;
  return nlohmann::json{
      {"header",
       {{"vantrelNumber", text(m.Header.VantrelNumber)},
        {"messageCreation", text(m.Header.MessageCreation)},
        {"sequenceNumber", m.Header.SequenceNumber},
        {"messageType", text(m.Header.MessageType)}}},
      {"vantrelComposition", std::move(composition)},
  };
}

// Upper bounds of what a measurement takes as written besides its texts, in the widest of
// its forms (JSON): the header's names, numbers and brackets with the count of units left
// out, and one unit's with its separator, both with numbers of 20 characters.
constexpr std::size_t kHeaderFrameBytes = 256;
constexpr std::size_t kUnitFrameBytes = 128;

// What CutLogText(s) takes as written, at most.
std::size_t LoggedTextBytes(std::string_view s) {
  // Only a text over the limit gets the mark: 64 plain letters count 64 bytes, 65 of them 64 + 8 =
  // 72.
  const std::size_t mark = s.size() > kLogTextBytes ? kCutMark.size() : 0;
  return logging::WrittenBytes(util::TruncateUTF8(s, kLogTextBytes)) + mark;
}

}  // namespace

std::size_t TextHeapBytes(std::size_t capacity) {
  // The capacity of an empty string is what fits inside the object without a heap block. Beyond it
  // the block also holds the terminating zero: a capacity of 100 counts 100 + 1 + 16 = 117.
  static const std::size_t kInline = std::string().capacity();
  // With the allocator's own word or two per block.
  return capacity > kInline ? capacity + 1 + 16 : 0;
}

namespace {

std::size_t HeapBytes(const std::string& s) { return TextHeapBytes(s.capacity()); }

}  // namespace

// Counts the shared unit list in full for whichever copy is asked, so a sum over several copies
// counts it several times. Of Hold only the pointer is included, through sizeof m.
std::size_t MemoryBytes(const VTCMeasurement& m) {
  std::size_t n = sizeof m + HeapBytes(m.Header.VantrelNumber) + HeapBytes(m.Header.MessageCreation) +
                  HeapBytes(m.Header.MessageType) + HeapBytes(m.VantrelComposition.Source) +
                  HeapBytes(m.VantrelComposition.MeasurementTime);
  if (const auto& units = m.VantrelComposition.VantrelUnits) {
    // Capacity, not size: a list that grew also holds spare slots. The string objects lie within
    // sizeof(VantrelUnit), so the loop adds just their heap blocks.
    n += sizeof(Units) + 16 + units->capacity() * sizeof(VantrelUnit);
    for (const VantrelUnit& u : *units) n += HeapBytes(u.CabA) + HeapBytes(u.CabB) + HeapBytes(u.VantrelUnit);
  }
  return n;
}

const Units& UnitsOf(const VTCMeasurement& m) {
  // Static, so that the reference returned for a null list stays valid after the call.
  static const Units kNone;
  return m.VantrelComposition.VantrelUnits ? *m.VantrelComposition.VantrelUnits : kNone;
}

logging::Entry logger() { return logging::Logger().WithField("sensor", "vantrelcomposition"); }

// The chain stops at the first broken rule, so one call writes at most one debug line. Trimming
// serves the test alone and leaves the header as it was. MessageType is compared without regard to
// case but untrimmed, so " vantrelcomposition" fails.
util::Error VTCMeasurement::Validate() const {
  util::Error failed;
  if (util::TrimSpace(Header.VantrelNumber).empty()) {
    failed = ErrNoVantrelNumber;
  } else if (util::TrimSpace(Header.MessageCreation).empty()) {
    failed = ErrNoMessageCreation;
  } else if (util::ToLowerASCII(Header.MessageType) != "vantrelcomposition") {
    failed = ErrWrongMessageType;
  } else if (UnitsOf(*this).empty()) {
    // Has to be tested before the numbering, which finds nothing wrong in an empty list.
    failed = ErrNoVantrelUnits;
  } else if (SortingNumberIsInvalid()) {
    failed = ErrInvalidSortingNumber;
  }
  if (failed) logger().Debug(failed.Text());
  return failed;
}

bool VTCMeasurement::SortingNumberIsInvalid() const {
  const Units& us = UnitsOf(*this);
  for (std::size_t i = 0; i < us.size(); ++i) {
    // Units numbered 1, 3 fail at i = 1, where 2 is expected.
    if (us[i].SortingNumber != static_cast<int64_t>(i) + 1) return true;
  }
  return false;
}

// Only the outer ends of the list may be operated: cab A of the first unit or cab B of the last,
// and not both. A single unit owns both outer cabs, so it has a rule of its own. The test for n ==
// 0 keeps front() and back() off an empty list.
bool VTCMeasurement::CorrectOperatedCab() const {
  const Units& us = UnitsOf(*this);
  const std::size_t n = us.size();
  if (n == 0) return false;
  if (n == 1) return us[0].CabAOperated && us[0].CabBOperated;
  if (us.front().CabBOperated || us.back().CabAOperated) return true;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (us[i].CabAOperated || us[i].CabBOperated) return true;
  }
  return us.front().CabAOperated && us.back().CabBOperated;
}

void VTCMeasurement::CleanOperatedCabs() {
  // A deduplicator of its own: this line is written every time.
  logging::LogDeduplicator ld;
  // Logged before the flags are cleared, so the line shows the pattern that was rejected. It is
  // written for a null list too.
  ld.Log(logger().WithFields({{"measurement", MeasurementLogValue(*this)}, {"operated_cabs_cleaned", true}}),
         logging::DupliSpec{"fail", logging::Level::Error, logging::Level::Warn}, kCleanMessage);
  if (!VantrelComposition.VantrelUnits) return;
  for (auto& u : *VantrelComposition.VantrelUnits) {
    u.CabAOperated = false;
    u.CabBOperated = false;
  }
}

// Works from position and list length, not from the old numbers, so repeating it changes nothing:
// three units become 3, 2, 1 each time, and a single unit becomes 1.
void VTCMeasurement::CorrectSortingNumber() {
  if (!VantrelComposition.VantrelUnits) return;
  Units& us = *VantrelComposition.VantrelUnits;
  if (us.empty() || !us.back().CabBOperated) return;
  const auto n = static_cast<int64_t>(us.size());
  for (int64_t i = 0; i < n; ++i) us[static_cast<std::size_t>(i)].SortingNumber = n - i;
}

void VTCMeasurement::Clean() {
  // The bare process logger on purpose: this line carries neither service nor team.
  logging::Entry entry = logging::ProcessLogger().WithFields({{"sensor", "vantrel"}, {"source", "VED2"}});
  logging::LogDeduplicator ld;
  if (CorrectOperatedCab()) {
    // Has to precede CleanOperatedCabs, which clears the flags this line shows. After that a
    // second Clean does nothing, as no cab is operated any more.
    ld.Log(entry.WithFields({{"measurement", MeasurementLogValue(*this)}, {"clean_operated_cabs", true}}),
           logging::DupliSpec{"", logging::Level::Error, logging::Level::Warn}, kCleanMessage);
    CleanOperatedCabs();
  } else {
    CorrectSortingNumber();
  }
}

std::string FormatMeasurement(const VTCMeasurement& m) { return Format(m, false, AsIs, UnitsOf(m).size()); }

std::string FormatMeasurementNamed(const VTCMeasurement& m) { return Format(m, true, AsIs, UnitsOf(m).size()); }

std::string CutLogText(std::string_view s) { return util::ShortenedText(s, kLogTextBytes, kCutMark); }

// Adds up an upper bound instead of formatting. If every text takes 384 bytes as written, the
// header counts 256 + 5 * 384 = 2176 and a unit 128 + 3 * 384 = 1280. Eleven units reach 16256, a
// twelfth would pass 16384, so 11 are shown.
std::size_t LoggedUnits(const VTCMeasurement& m) {
  const auto& h = m.Header;
  const auto& c = m.VantrelComposition;
  std::size_t written = kHeaderFrameBytes + LoggedTextBytes(h.VantrelNumber) + LoggedTextBytes(h.MessageCreation) +
                        LoggedTextBytes(h.MessageType) + LoggedTextBytes(c.Source) +
                        LoggedTextBytes(c.MeasurementTime);
  std::size_t shown = 0;
  for (const VantrelUnit& u : UnitsOf(m)) {
    if (shown == kLogUnits) break;
    written += kUnitFrameBytes + LoggedTextBytes(u.CabA) + LoggedTextBytes(u.CabB) + LoggedTextBytes(u.VantrelUnit);
    // Tested before ++shown, so the unit that crosses the bound is left out, while a sum equal to
    // the bound still passes.
    if (written > kLogValueBytes) break;
    ++shown;
  }
  return shown;
}

std::string FormatMeasurementNamedForLog(const VTCMeasurement& m) {
  return Format(m, true, CutLogText, LoggedUnits(m));
}

nlohmann::json MeasurementJSON(const VTCMeasurement& m) { return JSONOf(m, AsIs, UnitsOf(m).size()); }

logging::Value MeasurementLogValue(const VTCMeasurement& m) {
  // Counted once for both forms, so text and JSON show the same units.
  const std::size_t shown = LoggedUnits(m);
  return logging::Value::Structured(Format(m, false, CutLogText, shown), JSONOf(m, CutLogText, shown));
}

}  // namespace vantrelcomposition
