#include "engine/types/date_time.h"

#include <cmath>
#include <cstdio>

namespace vev {

std::optional<TVEVDateTime> CalendarToVEVDateTime(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double whole = std::trunc(x);
  const double date = whole + kDateDelta;
  // nearbyint rounds half to even in the default rounding mode.
  const double time = std::nearbyint((x - whole) * kMSecsPerDay);
  // A fraction within half a millisecond of the next (or previous) midnight belongs to that day.
  const std::optional<TVEVDateTime> dt = NormalizeVEVDateTime(date, time);
  if (!dt || dt->Date == kNullDate) return std::nullopt;
  return dt;
}

std::optional<TVEVDateTime> NormalizeVEVDateTime(long double date, long double time) {
  if (time >= kMSecsPerDay) {
    date += 1;
    time = 0;
  } else if (time <= -kMSecsPerDay) {
    date -= 1;
    time = 0;
  } else if (time == kNoTime) {
    // One millisecond before midnight of a negative value: keep the sum, avoid the marker.
    date -= 1;
    time = kMSecsPerDay - 1;
  }
  if (!(date >= std::numeric_limits<int32_t>::min() && date <= std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  return TVEVDateTime{static_cast<int32_t>(date), static_cast<int32_t>(time)};
}

double VEVDateToCalendar(int32_t date) {
  if (date == kNullDate) return 0;
  return static_cast<double>(date) - kDateDelta;
}

double VEVTimeToCalendar(int32_t time) {
  if (time == kNoTime) return 0;
  const double days = static_cast<double>(time) / kMSecsPerDay;
  return days - std::trunc(days);
}

double VEVDateTimeToCalendar(TVEVDateTime dt) {
  if (dt.Time == kNoTime) return VEVDateToCalendar(dt.Date);
  return VEVDateToCalendar(dt.Date) + VEVTimeToCalendar(dt.Time);
}

// Days from 1 January of year 1 (day 1) in the proleptic Gregorian calendar, by 400-year eras.
std::optional<int32_t> EncodeVEVDate(int64_t year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (year < -6000000 || year > 6000000) return std::nullopt;
  // Count from 1 March of year 0 so that the leap day ends the counting year.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day 0 of this count is 1 March of year 0, which is day number -305.
  const int64_t result = era * 146097 + doe - 305;
  if (result <= kNullDate || result > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(result);
}

std::optional<TVEVCivilDate> DecodeVEVDate(int32_t date) {
  if (date == kNullDate) return std::nullopt;
  const int64_t z = static_cast<int64_t>(date) + 305;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return TVEVCivilDate{year, month, day};
}

std::string VEVDateToText(int32_t date) {
  const auto civil = DecodeVEVDate(date);
  if (!civil) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02d", civil->Year < 0 ? "-" : "",
                static_cast<long long>(civil->Year < 0 ? -civil->Year : civil->Year), civil->Month,
                civil->Day);
  return buf;
}

std::string VEVTimeToText(int32_t time) {
  if (time == kNoTime) return {};
  // Times outside one day (possible from integer conversions) show their position in the day.
  int64_t t = time % kMSecsPerDay;
  if (t < 0) t += kMSecsPerDay;
  const int64_t secs = t / 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string VEVDateTimeToText(TVEVDateTime dt) {
  if (dt.Date == kNullDate) return VEVTimeToText(dt.Time);
  if (dt.Time == kNoTime || dt.Time == 0) return VEVDateToText(dt.Date);
  return VEVDateToText(dt.Date) + " " + VEVTimeToText(dt.Time);
}

namespace {

// A cursor over text being parsed; every read checks the end.
struct TParser {
  std::string_view S;
  size_t P = 0;

  void SkipBlanks() {
    while (P < S.size() && (S[P] == ' ' || S[P] == '\t')) ++P;
  }
  bool AtEnd() const { return P >= S.size(); }
  bool Take(char c) {
    if (P < S.size() && S[P] == c) {
      ++P;
      return true;
    }
    return false;
  }
  // 1 to maxDigits decimal digits.
  std::optional<int64_t> Number(int maxDigits) {
    int64_t v = 0;
    int n = 0;
    while (P < S.size() && n < maxDigits && S[P] >= '0' && S[P] <= '9') {
      v = v * 10 + (S[P] - '0');
      ++P;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }

  std::optional<int32_t> Date() {
    const bool negative = Take('-');
    const auto y = Number(7);
    if (!y || !Take('-')) return std::nullopt;
    const auto m = Number(2);
    if (!m || !Take('-')) return std::nullopt;
    const auto d = Number(2);
    if (!d) return std::nullopt;
    return EncodeVEVDate(negative ? -*y : *y, static_cast<int>(*m), static_cast<int>(*d));
  }

  std::optional<int32_t> Time() {
    const auto h = Number(2);
    if (!h || !Take(':')) return std::nullopt;
    const auto m = Number(2);
    if (!m) return std::nullopt;
    int64_t s = 0, ms = 0;
    if (Take(':')) {
      const auto sv = Number(2);
      if (!sv) return std::nullopt;
      s = *sv;
      if (Take('.')) {
        const size_t start = P;
        const auto mv = Number(3);
        if (!mv) return std::nullopt;
        ms = *mv;
        for (size_t digits = P - start; digits < 3; ++digits) ms *= 10;
      }
    }
    if (*h > 23 || *m > 59 || s > 59) return std::nullopt;
    return static_cast<int32_t>(((*h * 60 + *m) * 60 + s) * 1000 + ms);
  }
};

}  // namespace

std::optional<int32_t> TextToVEVDate(std::string_view text) {
  TParser p{text};
  p.SkipBlanks();
  const auto d = p.Date();
  p.SkipBlanks();
  if (!d || !p.AtEnd()) return std::nullopt;
  return d;
}

std::optional<int32_t> TextToVEVTime(std::string_view text) {
  TParser p{text};
  p.SkipBlanks();
  const auto t = p.Time();
  p.SkipBlanks();
  if (!t || !p.AtEnd()) return std::nullopt;
  return t;
}

std::optional<TVEVDateTime> TextToVEVDateTime(std::string_view text) {
  // A date, a date and a time, or a time alone; read as a calendar value, so a missing time is
  // midnight and a missing date is day 0 of the calendar (30 December 1899).
  TParser p{text};
  p.SkipBlanks();
  const size_t start = p.P;
  if (auto d = p.Date()) {
    p.SkipBlanks();
    if (p.AtEnd()) return TVEVDateTime{*d, 0};
    if (p.Take('T')) p.SkipBlanks();
    const auto t = p.Time();
    p.SkipBlanks();
    if (!t || !p.AtEnd()) return std::nullopt;
    return TVEVDateTime{*d, *t};
  }
  p.P = start;
  const auto t = p.Time();
  p.SkipBlanks();
  if (!t || !p.AtEnd()) return std::nullopt;
  return TVEVDateTime{kDateDelta, *t};
}

}  // namespace vev
