#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace datetimeutil {

// A point in time with the offset it was read in.
struct RFC3339Time {
  util::Time Time;

  // UTC with exactly three digits of milliseconds (truncated) and a literal "Z",
  // e.g. 2024-01-26T11:16:54.120Z.
  std::string RFC3339String() const;
};

// The clock's current wall-clock time.
RFC3339Time Now(const util::Clock& clock);

// Reads an RFC 3339 date-time with seconds and a "Z" or a numeric +hh:mm offset; a
// fraction of any length (point or comma) may follow the seconds, digits beyond the
// ninth are dropped. A "Z" time comes back in UTC, an offset time at its own offset.
// On error the time is the zero time.
std::pair<RFC3339Time, util::Error> ParseRFC339Time(std::string_view s);

// RFC3339String of Now.
std::string ToCurrentTimeRFC339(const util::Clock& clock);

// The instant of s in the UTC millisecond form; on error the empty text.
std::pair<std::string, util::Error> ToRFC3339DateTime(std::string_view s);

// Days since 1970-01-01 on the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate CivilFromDays(int64_t days);

// Seconds since 1970-01-01T00:00:00Z as a UTC date and time of day.
struct CivilDateTime {
  CivilDate date;
  int64_t hour;
  int64_t minute;
  int64_t second;
};
CivilDateTime CivilFromSeconds(int64_t sec);

}  // namespace datetimeutil
