/*
 * Converts between the timestamp record and the engine's date-time, and builds the engine calendar
 * on top of them. Each calendar call goes through a TVEVDateTime: text and timestamps are turned
 * into one first, then into or out of the calendar's double. Any step that gives none makes the
 * whole call give none. EngineCalendar hands out one shared instance.
 */
#include "dataset/date_time_calendar.h"

namespace vev {

std::optional<TSQLTimeStamp> VEVDateTimeToSQLTimeStamp(const TVEVDateTime& dt) {
  const std::optional<TVEVCivilDate> civil = DecodeVEVDate(dt.Date);
  if (!civil) return std::nullopt;
  TSQLTimeStamp ts;
  ts.Year = static_cast<int16_t>(civil->Year);
  ts.Month = static_cast<uint16_t>(civil->Month);
  ts.Day = static_cast<uint16_t>(civil->Day);
  // A negative time is read as midnight. Otherwise the time is split as milliseconds since
  // midnight: 47655500 gives hour 13, minute 14, second 15 and fractions 500.
  const int32_t ms = dt.Time < 0 ? 0 : dt.Time;
  ts.Hour = static_cast<uint16_t>(ms / 3600000);
  ts.Minute = static_cast<uint16_t>(ms / 60000 % 60);
  ts.Second = static_cast<uint16_t>(ms / 1000 % 60);
  ts.Fractions = static_cast<uint32_t>(ms % 1000);
  return ts;
}

std::optional<TVEVDateTime> SQLTimeStampToVEVDateTime(const TSQLTimeStamp& ts) {
  const std::optional<int32_t> day = EncodeVEVDate(ts.Year, ts.Month, ts.Day);
  // Fractions are taken as milliseconds here, so anything above 999 is refused, as is any field
  // out of its clock range or a date the calendar cannot encode.
  if (!day || ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions > 999) {
    return std::nullopt;
  }
  // This is the reverse of the split above: 13:14:15 with fractions 500 gives
  // ((13*60+14)*60+15)*1000+500 = 47655500.
  return TVEVDateTime{*day, ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000 +
                                static_cast<int32_t>(ts.Fractions)};
}

std::string TVEVDateTimeCalendar::DateToText(int32_t day) const { return VEVDateToText(day); }

std::optional<std::string> TVEVDateTimeCalendar::CalendarToText(double value) const {
  const std::optional<TVEVDateTime> dt = CalendarToVEVDateTime(value);
  if (!dt) return std::nullopt;
  return VEVDateTimeToText(*dt);
}

std::optional<double> TVEVDateTimeCalendar::TextToCalendar(std::string_view text) const {
  const std::optional<TVEVDateTime> dt = TextToVEVDateTime(text);
  if (!dt) return std::nullopt;
  return VEVDateTimeToCalendar(*dt);
}

std::optional<double> TVEVDateTimeCalendar::TimeStampToCalendar(const TSQLTimeStamp& ts) const {
  const std::optional<TVEVDateTime> dt = SQLTimeStampToVEVDateTime(ts);
  if (!dt) return std::nullopt;
  return VEVDateTimeToCalendar(*dt);
}

std::optional<TSQLTimeStamp> TVEVDateTimeCalendar::CalendarToTimeStamp(double value) const {
  const std::optional<TVEVDateTime> dt = CalendarToVEVDateTime(value);
  if (!dt) return std::nullopt;
  return VEVDateTimeToSQLTimeStamp(*dt);
}

const TVEVDateTimeCalendar& EngineCalendar() {
  // A function-local static is built once, on the first call, and the language makes that first
  // build thread-safe. Every later call gets the same object.
  static const TVEVDateTimeCalendar calendar;
  return calendar;
}

}  // namespace vev
