/*
 * Parses RFC 3339 texts into seconds, nanoseconds and offset, and prints instants as UTC with
 * milliseconds. The last character picks the Z or the offset form; ReadForm then walks the text
 * once with a Reader, checks the ranges and gets the day number from DaysFromCivil. Printing goes
 * the other way, through CivilFromSeconds and CivilFromDays. A failed parse gives the zero time
 * and an error that quotes the start of the input.
 */
#include "pkg/datetimeutil/datetimeutil.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pkg/util/text.h"

namespace datetimeutil {

// Years are counted from March, so a leap day is the last day of its year, and grouped in eras of
// 400 years or 146097 days. 719468 is the number of days from 0000-03-01 to 1970-01-01. For
// 2024-01-26 the March year is 2023: era 5, yoe 23, doy 331, doe 8731, result 19748.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is first lowered by 399 to round down; this
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes DaysFromCivil: 19748 gives era 5, doe 8731, yoe 23, doy 331 and mp 10, which is January
// 26 of March year 2023, so the year becomes 2024.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ReadForm checks the month before calling this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

enum class Zone { kZ, kOffset };

// The layout serves just the error text. Where fraction is false, ReadForm still takes an optional
// fraction.
struct Form {
  Zone zone;
  bool fraction;  // a point and at least one digit required after the seconds
  const char* layout;
};

constexpr Form kZForm{Zone::kZ, false, "YYYY-MM-DDThh:mm:ssZ"};
constexpr Form kZFractionForm{Zone::kZ, true, "YYYY-MM-DDThh:mm:ss.fffZ"};
constexpr Form kOffsetForm{Zone::kOffset, false, "YYYY-MM-DDThh:mm:ss+hh:mm"};
constexpr Form kOffsetFractionForm{Zone::kOffset, true, "YYYY-MM-DDThh:mm:ss.fff+hh:mm"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text. A read that fails leaves the position alone, so Rest() begins at the
// piece that did not fit.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Exactly n digits.
  std::optional<int> Number(size_t n) {
    if (s_.size() - pos_ < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!IsDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  bool Literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool PeekDigitAt(size_t ahead) const { return pos_ + ahead < s_.size() && IsDigit(s_[pos_ + ahead]); }
  bool AtEnd() const { return pos_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(pos_); }

  // Digits of a fraction; those beyond the ninth are dropped.
  int32_t Fraction() {
    int32_t ns = 0;
    int n = 0;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) {
      if (n < 9) {
        ns = ns * 10 + (s_[pos_] - '0');
        ++n;
      }
      ++pos_;
    }
    // Pads to nanoseconds: "1234" becomes 123400000. Nine digits still fit an int32_t.
    for (; n < 9; ++n) ns *= 10;
    return ns;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// A bad value may be a whole posted text, and the error is logged; only its start is
// quoted. A time of any form with up to nine fraction digits (35 bytes) still fits whole.
constexpr std::size_t kShownBytes = 64;

std::string Shown(std::string_view s) { return util::ShortenedText(s, kShownBytes); }

util::Error ParseError(std::string_view s, const Form& form, std::string_view why) {
  return util::Error::Wrapf(fmt::format("parsing time \"{}\" as \"{}\": {}", Shown(s), form.layout, why), {});
}

// Syntax is judged before ranges: "2024-13-01T00:00:00Zx" is refused for its extra text, not for
// month 13. The zone offset is the exception, its range being checked as soon as it is read.
std::pair<util::Time, util::Error> ReadForm(std::string_view s, const Form& form) {
  Reader r(s);
  auto bad = [&](std::string_view why) { return std::pair{util::kZeroTime, ParseError(s, form, why)}; };
  auto syntax = [&]() { return bad(fmt::format("cannot parse \"{}\"", Shown(r.Rest()))); };

  auto year = r.Number(4);
  if (!year || !r.Literal('-')) return syntax();
  auto month = r.Number(2);
  if (!month || !r.Literal('-')) return syntax();
  auto day = r.Number(2);
  if (!day || !r.Literal('T')) return syntax();
  auto hour = r.Number(2);
  if (!hour || !r.Literal(':')) return syntax();
  auto minute = r.Number(2);
  if (!minute || !r.Literal(':')) return syntax();
  auto second = r.Number(2);
  if (!second) return syntax();

  int32_t nsec = 0;
  if (form.fraction) {
    // Looks ahead without consuming, so the error quotes the text from the point on.
    if (!r.Peek('.') || !r.PeekDigitAt(1)) return syntax();
    r.Literal('.');
    nsec = r.Fraction();
  } else if ((r.Peek('.') || r.Peek(',')) && r.PeekDigitAt(1)) {
    r.Literal(r.Peek('.') ? '.' : ',');
    nsec = r.Fraction();
  }

  int32_t offset = 0;
  if (form.zone == Zone::kZ) {
    if (!r.Literal('Z')) return syntax();
  } else {
    int sign = r.Literal('+') ? 1 : (r.Literal('-') ? -1 : 0);
    if (sign == 0) return syntax();
    auto oh = r.Number(2);
    if (!oh || !r.Literal(':')) return syntax();
    auto om = r.Number(2);
    if (!om) return syntax();
    if (*oh > 23 || *om > 59) return bad("time zone offset out of range");
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!r.AtEnd()) return bad(fmt::format("extra text \"{}\"", Shown(r.Rest())));

  if (*month < 1 || *month > 12) return bad("month out of range");
  if (*day < 1 || static_cast<unsigned>(*day) > DaysInMonth(*year, *month)) return bad("day out of range");
  if (*hour > 23) return bad("hour out of range");
  if (*minute > 59) return bad("minute out of range");
  if (*second > 59) return bad("second out of range");

  // Local time minus offset is UTC: 12:16:54+01:00 becomes 11:16:54. The offset is kept beside the
  // instant.
  int64_t sec = DaysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset;
  return {util::Time{sec, nsec, offset}, {}};
}

}  // namespace

CivilDateTime CivilFromSeconds(int64_t sec) {
  int64_t days = sec / kSecondsPerDay;
  int64_t rem = sec % kSecondsPerDay;
  // For -1 the division gives day 0 and remainder -1; the correction makes that 23:59:59 of the
  // day before.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  return CivilDateTime{CivilFromDays(days), rem / 3600, rem / 60 % 60, rem % 60};
}

std::string RFC3339Time::RFC3339String() const {
  const CivilDateTime t = CivilFromSeconds(Time.sec);
  const CivilDate& date = t.date;
  // The sign is written apart because the width of 4 would otherwise count it as one of the four
  // characters.
  std::string year = date.year < 0 ? fmt::format("-{:04d}", -date.year) : fmt::format("{:04d}", date.year);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", year, date.month, date.day, t.hour, t.minute,
                     t.second, Time.nsec / 1000000);
}

RFC3339Time Now(const util::Clock& clock) { return RFC3339Time{clock.Now()}; }

std::pair<RFC3339Time, util::Error> ParseRFC339Time(std::string_view s) {
  std::pair<util::Time, util::Error> read;
  if (!s.empty() && s.back() == 'Z') {
    read = ReadForm(s, kZForm);
    // The plain form already takes a fraction, so this second pass accepts nothing new; it makes
    // the error name the layout with ".fff".
    if (read.second && s.find('.') != std::string_view::npos) read = ReadForm(s, kZFractionForm);
  } else {
    read = ReadForm(s, kOffsetForm);
    if (read.second && s.find('.') != std::string_view::npos) read = ReadForm(s, kOffsetFractionForm);
  }
  if (read.second) return {RFC3339Time{util::kZeroTime}, read.second};
  return {RFC3339Time{read.first}, {}};
}

std::string ToCurrentTimeRFC339(const util::Clock& clock) { return Now(clock).RFC3339String(); }

std::pair<std::string, util::Error> ToRFC3339DateTime(std::string_view s) {
  auto [t, err] = ParseRFC339Time(s);
  if (err) return {"", err};
  // Only years 0000 to 9999 fit the fixed-width form; an offset can push a four-digit
  // year just outside it.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kAfterLast = 253402300800;  // 10000-01-01T00:00:00Z
  // 9999-12-31T23:30:00-01:00 is 10000-01-01T00:30:00 in UTC, which would print a five-digit year.
  if (t.Time.sec < kFirst || t.Time.sec >= kAfterLast) {
    return {"", util::Error::Wrapf(fmt::format("time \"{}\" is outside the years 0000 to 9999 in UTC", Shown(s)), {})};
  }
  return {t.RFC3339String(), {}};
}

}  // namespace datetimeutil
