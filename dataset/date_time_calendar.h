// The engine's calendar for the framework's date-time fields, and the conversions between the
// timestamp record and the engine's date-time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/types/date_time.h"
#include "framework/db.h"

namespace vev {

// Between the timestamp record and the engine's date-time. A date outside the calendar (or the
// null date) gives none; "no time" is midnight.
std::optional<TSQLTimeStamp> VEVDateTimeToSQLTimeStamp(const TVEVDateTime& dt);
std::optional<TVEVDateTime> SQLTimeStampToVEVDateTime(const TSQLTimeStamp& ts);

// Text forms and timestamps as the engine reads and writes them (engine/types/date_time.h).
class TVEVDateTimeCalendar final : public TDateTimeCalendar {
 public:
  std::string DateToText(int32_t day) const override;
  std::optional<std::string> CalendarToText(double value) const override;
  std::optional<double> TextToCalendar(std::string_view text) const override;
  std::optional<double> TimeStampToCalendar(const TSQLTimeStamp& ts) const override;
  std::optional<TSQLTimeStamp> CalendarToTimeStamp(double value) const override;
};

// The one engine calendar, shared by every dataset.
const TVEVDateTimeCalendar& EngineCalendar();

}  // namespace vev
