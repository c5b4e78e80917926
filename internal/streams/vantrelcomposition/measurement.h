#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/logging/logging.h"
#include "pkg/util/budget.h"
#include "pkg/util/error.h"

namespace vantrelcomposition {

struct VantrelUnit {
  int64_t SortingNumber = 0;  // StringInt
  std::string CabA;
  bool CabAOperated = false;  // StringBoolean
  std::string CabB;
  bool CabBOperated = false;  // StringBoolean
  std::string VantrelUnit;
};

struct Header {
  std::string VantrelNumber;
  std::string MessageCreation;
  int64_t SequenceNumber = 0;
  std::string MessageType;
};

using Units = std::vector<VantrelUnit>;

struct VTCMeasurementComposition {
  std::string Source;
  std::string MeasurementTime;
  // Shared by every copy of one measurement, so the units are cleaned once.
  std::shared_ptr<Units> VantrelUnits = std::make_shared<Units>();
};

// The rules that Validate checks, in order; each is also the error's text.
extern const util::Error ErrNoVantrelNumber;     // "no vantrelNumber in header"
extern const util::Error ErrNoMessageCreation;   // "no messageCreation in header"
extern const util::Error ErrWrongMessageType;    // "wrong messageType in header"
extern const util::Error ErrNoVantrelUnits;      // "no vantrel units in composition"
extern const util::Error ErrInvalidSortingNumber;  // "sorting number is invalid"

// One composition measurement. Copies share the list of units; every operation works on
// that shared list, so cleaning through one copy is seen by all of them.
struct VTCMeasurement {
  // What the intake took from its memory budget for this measurement; given back when the
  // last copy is gone. Empty for an ordinary one. First, so that it is destroyed last: the
  // budget's drain hands memory back to the system, which must be free by then.
  std::shared_ptr<util::Reservation> Hold;
  vantrelcomposition::Header Header;
  VTCMeasurementComposition VantrelComposition;

  // No error when the measurement may be published, else the first rule it breaks.
  util::Error Validate() const;
  // True unless the units are numbered 1, 2, 3 ... in list order.
  bool SortingNumberIsInvalid() const;
  // True when the pattern of operated cabs is invalid and must be cleared.
  bool CorrectOperatedCab() const;
  // Logs the cleaning, then clears every operated flag.
  void CleanOperatedCabs();
  // Numbers the units from the other end when the last unit's cab B is operated.
  void CorrectSortingNumber();
  // CleanOperatedCabs when the cabs are invalid, else CorrectSortingNumber.
  void Clean();
};

// About the bytes the measurement holds: itself, its texts and its units with theirs.
std::size_t MemoryBytes(const VTCMeasurement& m);
// What a text of this capacity holds outside itself: nothing while it fits inside the string.
std::size_t TextHeapBytes(std::size_t capacity);

// The units of a measurement; an empty list when it holds none.
const Units& UnitsOf(const VTCMeasurement& m);

// Decoding stopped because the budget had no room for what the measurement would hold.
extern const util::Error ErrNoRoom;  // "no room for the measurement"

// Decodes a JSON document by the lenient rules of the VED2 intake: only the first value is
// read, keys match exactly or without regard to case, unknown keys are skipped. On failure
// the measurement is empty.
//
// With hold, whatever the measurement comes to hold (its unit list as it grows, its texts) is
// covered by hold before it is allocated, so a small body of many units cannot take memory
// the budget does not have; when the budget has no room, decoding stops at once with
// ErrNoRoom. A decoded measurement leaves hold covering what it holds, and no more.
std::pair<VTCMeasurement, util::Error> Decode(std::string_view body, util::Reservation* hold = nullptr);

// The measurement's values in field order, records in braces, lists in brackets.
std::string FormatMeasurement(const VTCMeasurement& m);
// The same, each record field preceded by its name and a colon.
std::string FormatMeasurementNamed(const VTCMeasurement& m);

// A posted text may be of any length; the stream task's lines show only its start, so one
// post cannot write a line of that size.
inline constexpr std::size_t kLogTextBytes = 64;
// Nor is the number of units bounded: a line shows the first kLogUnits of them and how many
// it left out...
inline constexpr std::size_t kLogUnits = 64;
// ...and fewer once the measurement would take more than kLogValueBytes as written, escapes
// included (64 control characters take 384 bytes in JSON). A line thus stays under 32 KB
// whatever was posted: a line of a megabyte breaks the log collectors, and a train's log sits
// on a small disk.
inline constexpr std::size_t kLogValueBytes = 16 * 1024;
// s unchanged when it is at most kLogTextBytes long, else its first kLogTextBytes bytes,
// without a split character, followed by "…(cut)".
std::string CutLogText(std::string_view s);
// How many units, from the first, a log line shows of m: all of them for an ordinary
// measurement, at most kLogUnits, and no more than fit kLogValueBytes.
std::size_t LoggedUnits(const VTCMeasurement& m);
// FormatMeasurementNamed of the first LoggedUnits(m) units, every text passed through
// CutLogText; the unit list ends with " …(N more)" when N units were left out.
std::string FormatMeasurementNamedForLog(const VTCMeasurement& m);
// The JSON form of the log field, texts whole: cab fields left out when empty or false.
nlohmann::json MeasurementJSON(const VTCMeasurement& m);
// The `measurement` log field: FormatMeasurement in text lines, MeasurementJSON in JSON
// lines, of the first LoggedUnits(m) units, every text passed through CutLogText. Units left
// out are counted: " …(N more)" at the end of the unit list in text, the key
// "vantrelUnitsOmitted" beside "vantrelUnits" in JSON.
logging::Value MeasurementLogValue(const VTCMeasurement& m);

// The package logger: the default logger with sensor=vantrelcomposition.
logging::Entry logger();

}  // namespace vantrelcomposition
