// Dates and times as the engine stores them.
//
//   date  signed 32-bit day number; 1 January of year 1 is day 1, 30 December 1899 is day 693594.
//         INT32_MIN is the null date: a present value meaning "no date".
//   time  signed 32-bit milliseconds since midnight; -1 means "no time part".
//   TVEVDateTime  8 bytes:  OFFSET | SIZE | MEANING
//                           0      | 4    | Date (Int32)
//                           4      | 4    | Time (Int32)
//
// Calendar values (the dataset layer's date-times) are days since 30 December 1899 with the time
// of day as the fraction; a negative value keeps its fraction's sign (-0.5 is Date 693594,
// Time -43200000).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vev {

struct TVEVDateTime {
  int32_t Date;
  int32_t Time;
  friend bool operator==(const TVEVDateTime&, const TVEVDateTime&) = default;
};
static_assert(sizeof(TVEVDateTime) == 8);

inline constexpr int32_t kNullDate = std::numeric_limits<int32_t>::min();
inline constexpr int32_t kNoTime = -1;
inline constexpr int32_t kDateDelta = 693594;  // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDay = 86400000;

// Calendar value -> engine date-time. Date = Trunc(x) + 693594, Time = Round(Frac(x) * 86400000)
// with round-half-to-even. A time that rounds to a whole day carries into the next day (or the
// previous one for a negative value), and a time that would round to -1 (the "no time" marker) is
// written as the last millisecond of the previous day, so the sum of both parts stays x.
// Returns nothing when the date leaves the 32-bit range or x is not finite.
std::optional<TVEVDateTime> CalendarToVEVDateTime(double x);
// Engine date-time -> calendar value: the date part alone when Time is -1, else the sum.
// Keeps a date-time split into days and milliseconds consistent: a time of a whole day (either
// sign) carries into the date, and -1 (the "no time" marker) becomes the last millisecond of the
// previous day so the sum is kept. None when the date leaves the 32-bit range.
std::optional<TVEVDateTime> NormalizeVEVDateTime(long double date, long double time);
double VEVDateTimeToCalendar(TVEVDateTime dt);
// Day number -> calendar days (0 for the null date).
double VEVDateToCalendar(int32_t date);
// Milliseconds -> fraction of a day (0 for -1).
double VEVTimeToCalendar(int32_t time);

// Proleptic Gregorian calendar day <-> day number. DecodeVEVDate returns nothing for the null
// date; EncodeVEVDate returns nothing for an invalid calendar day.
struct TVEVCivilDate {
  int64_t Year;
  int Month;
  int Day;
};
std::optional<int32_t> EncodeVEVDate(int64_t year, int month, int day);
std::optional<TVEVCivilDate> DecodeVEVDate(int32_t date);

// Text forms. The engine uses fixed, locale-independent forms so that stored and compared text
// never depends on the user's settings:
//   date       "YYYY-MM-DD"          (years outside 1..9999 are written with as many digits
//                                     as needed and a leading '-' when negative)
//   time       "HH:MM:SS"            (milliseconds are dropped, as by a long time format)
//   date-time  "YYYY-MM-DD HH:MM:SS" (the date alone when Time is -1 or 0, the time alone
//                                     for the null date)
// The parsers accept these, an optional ".mmm" millisecond part and minutes without seconds,
// with surrounding blanks. They return nothing on a parse error. A date-time text is read as a
// calendar value: without a time it is midnight (Time 0), a time alone falls on day 693594.
std::string VEVDateToText(int32_t date);  // "" for the null date
std::string VEVTimeToText(int32_t time);  // "" for -1
std::string VEVDateTimeToText(TVEVDateTime dt);
std::optional<int32_t> TextToVEVDate(std::string_view text);
std::optional<int32_t> TextToVEVTime(std::string_view text);
std::optional<TVEVDateTime> TextToVEVDateTime(std::string_view text);

}  // namespace vev
