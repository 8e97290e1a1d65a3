#include "engine/types/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vev {
namespace {

TEST(DateTime, DayNumbers) {
  struct Case {
    int64_t y;
    int m, d;
    int32_t day;
  };
  const Case cases[] = {
      {1, 1, 1, 1},         {1, 12, 31, 365},     {2, 1, 1, 366},          {1899, 12, 30, 693594},
      {1900, 1, 1, 693596}, {1900, 3, 1, 693655}, {2000, 2, 29, 730179},   {2000, 3, 1, 730180},
      {0, 12, 31, 0},       {0, 1, 1, -365},      {9999, 12, 31, 3652059},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeVEVDate(c.y, c.m, c.d), c.day) << c.y << "-" << c.m << "-" << c.d;
    const auto civil = DecodeVEVDate(c.day);
    ASSERT_TRUE(civil);
    EXPECT_EQ(civil->Year, c.y);
    EXPECT_EQ(civil->Month, c.m);
    EXPECT_EQ(civil->Day, c.d);
  }
  // Calendar rules: 1900 is no leap year, 2000 and 2024 are.
  EXPECT_FALSE(EncodeVEVDate(1900, 2, 29));
  EXPECT_FALSE(EncodeVEVDate(2023, 2, 29));
  EXPECT_TRUE(EncodeVEVDate(2024, 2, 29));
  EXPECT_FALSE(EncodeVEVDate(2024, 4, 31));
  EXPECT_FALSE(EncodeVEVDate(2024, 13, 1));
  EXPECT_FALSE(EncodeVEVDate(2024, 0, 1));
  EXPECT_FALSE(DecodeVEVDate(kNullDate));
  // Decoding and encoding agree on consecutive days across eras and signs.
  for (int32_t day = -800000; day <= 800000; day += 97) {
    const auto c = DecodeVEVDate(day);
    ASSERT_TRUE(c);
    ASSERT_EQ(EncodeVEVDate(c->Year, c->Month, c->Day), day);
  }
}

TEST(DateTime, CalendarValues) {
  const double ms = 1.0 / kMSecsPerDay;
  struct Case {
    double x;
    TVEVDateTime dt;
  };
  const Case cases[] = {
      {0.0, {693594, 0}},
      {0.5, {693594, 43200000}},
      {1.25, {693595, 21600000}},
      {-0.5, {693594, -43200000}},  // the fraction keeps the sign
      {-693593.0, {1, 0}},
      // Within half a millisecond of midnight: the next day, never 00:00 of the same day.
      {2.0 - 0.4 * ms, {693596, 0}},
      {1.0 + 86399999.4 * ms, {693595, 86399999}},
      // Half a millisecond rounds to even (1/2048 day is exactly 42187.5 ms).
      {1.0 / 2048, {693594, 42188}},
      {3.0 / 2048, {693594, 126562}},
      // Negative values: a whole negative day carries back, and the "no time" marker is never
      // produced by rounding (the sum of both parts is kept).
      {-2.0 + 0.4 * ms - 1.0, {693591, 0}},
      {-3.0 - 0.6 * ms, {693590, 86399999}},
  };
  for (const auto& c : cases) {
    const auto dt = CalendarToVEVDateTime(c.x);
    ASSERT_TRUE(dt) << c.x;
    EXPECT_EQ(dt->Date, c.dt.Date) << c.x;
    EXPECT_EQ(dt->Time, c.dt.Time) << c.x;
    EXPECT_NE(dt->Time, kNoTime);
    EXPECT_NEAR(VEVDateTimeToCalendar(*dt), c.x, 1e-8);
  }
  EXPECT_FALSE(CalendarToVEVDateTime(3e9));
  EXPECT_FALSE(CalendarToVEVDateTime(-3e9));
  EXPECT_FALSE(CalendarToVEVDateTime(NAN));
  EXPECT_FALSE(CalendarToVEVDateTime(INFINITY));

  // Back to calendar values: the null date and "no time" count as 0.
  EXPECT_EQ(VEVDateTimeToCalendar({693594, 43200000}), 0.5);
  EXPECT_EQ(VEVDateTimeToCalendar({693600, kNoTime}), 6.0);
  EXPECT_EQ(VEVDateTimeToCalendar({kNullDate, 21600000}), 0.25);
  EXPECT_EQ(VEVDateToCalendar(kNullDate), 0.0);
  EXPECT_EQ(VEVTimeToCalendar(kNoTime), 0.0);
  EXPECT_EQ(VEVTimeToCalendar(kMSecsPerDay + 21600000), 0.25);
}

TEST(DateTime, TextForms) {
  const int32_t leapDay = *EncodeVEVDate(2024, 2, 29);
  EXPECT_EQ(VEVDateToText(leapDay), "2024-02-29");
  EXPECT_EQ(VEVDateToText(1), "0001-01-01");
  EXPECT_EQ(VEVDateToText(kNullDate), "");
  EXPECT_EQ(VEVTimeToText(45015999), "12:30:15");
  EXPECT_EQ(VEVTimeToText(kNoTime), "");
  EXPECT_EQ(VEVDateTimeToText({leapDay, 45015000}), "2024-02-29 12:30:15");
  EXPECT_EQ(VEVDateTimeToText({leapDay, 0}), "2024-02-29");
  EXPECT_EQ(VEVDateTimeToText({leapDay, kNoTime}), "2024-02-29");
  EXPECT_EQ(VEVDateTimeToText({kNullDate, 45015000}), "12:30:15");
  EXPECT_EQ(VEVDateTimeToText({kNullDate, kNoTime}), "");

  EXPECT_EQ(TextToVEVDate(" 2024-02-29 "), leapDay);
  EXPECT_EQ(TextToVEVTime("12:30"), 45000000);
  EXPECT_EQ(TextToVEVTime("12:30:15.5"), 45015500);
  EXPECT_EQ(TextToVEVTime("00:00:00.123"), 123);
  EXPECT_EQ(TextToVEVDateTime("2024-02-29 12:30:15"), (TVEVDateTime{leapDay, 45015000}));
  EXPECT_EQ(TextToVEVDateTime("2024-02-29"), (TVEVDateTime{leapDay, 0}));
  EXPECT_EQ(TextToVEVDateTime("06:00"), (TVEVDateTime{kDateDelta, 21600000}));
  for (const char* bad : {"", "2024-02-30", "2024-13-01", "2024/02/01", "abc", "2024-02-29x"})
    EXPECT_FALSE(TextToVEVDate(bad)) << bad;
  for (const char* bad : {"", "24:00", "12:60", "12", "12:30:61", "12:30:15."})
    EXPECT_FALSE(TextToVEVTime(bad)) << bad;
  for (const char* bad : {"2024-02-29 25:00", "2024-02-29 12", "x"})
    EXPECT_FALSE(TextToVEVDateTime(bad)) << bad;
}

}  // namespace
}  // namespace vev
