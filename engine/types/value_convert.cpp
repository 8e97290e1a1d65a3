// Conversion rules, by the family of the source: text (and the BLOB family, read as text),
// integers, floats, dates, times, date-times, logicals and currency. Each source family is read
// into a plain C++ value first; the writers below then encode that value in the target type.
#include "engine/types/value_convert.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "engine/base/exception.h"
#include "engine/types/date_time.h"
#include "platform/text.h"

namespace vev {

// Scalar and ReadScalar copy values byte for byte, so stored byte order is the machine's; the
// build stops on a big-endian target.
static_assert(std::endian::native == std::endian::little,
              "value encodings are little-endian and read with memcpy");
// A 64-bit mantissa marks the x87 80-bit format, whose first 10 bytes Float and ConvertValue copy
// for bftExtended.
static_assert(std::numeric_limits<long double>::digits == 64,
              "bftExtended needs the x87 80-bit extended format");

namespace {

// Both failure kinds raise the same exception with the two SQL type names as message arguments;
// only the error definition differs.
[[noreturn]] void CastFailure(const TVEVErrorDef& error, TVEVBaseFieldType from,
                              TVEVBaseFieldType to) {
  throw EVEVException(error, {BaseFieldTypeToSQLName(from), BaseFieldTypeToSQLName(to)});
}

// The conversion under way; knows both types for the failure messages.
class TConversion {
 public:
  TConversion(TVEVBaseFieldType from, TVEVBaseFieldType to) : FFrom(from), FTo(to) {}

  // Fail is for a pair that converts but a value that does not; NotConvertible is for the pair
  // itself.
  [[noreturn]] void Fail() const { CastFailure(err::CastStepFailed, FFrom, FTo); }
  [[noreturn]] void NotConvertible() const { CastFailure(err::CastNotConvertible, FFrom, FTo); }

  TVEVConvertedValue Bytes(const void* data, size_t size) const {
    // Zero bytes, or more than an int32 can count, raise CastStepFailed; Size is kept as an int32.
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) Fail();
    TVEVConvertedValue r;
    r.Data = MakeMemBlock(size);
    std::memcpy(r.Data.get(), data, size);
    r.Size = static_cast<int32_t>(size);
    return r;
  }
  template <typename T>
  TVEVConvertedValue Scalar(T v) const {
    return Bytes(&v, sizeof v);
  }

  // An integer value, cut to an integer target's width.
  TVEVConvertedValue CutInteger(int64_t v) const {
    // Narrowing casts keep the low bits: 70000 to bftSignedInt16 gives 70000 - 65536 = 4464, and
    // -1 to bftUnsignedInt16 gives 0xFFFF. Any target outside the seven listed raises
    // CastNotConvertible.
    switch (FTo) {
      case bftSignedInt8:
        return Scalar(static_cast<int8_t>(v));
      case bftUnsignedInt8:
        return Scalar(static_cast<uint8_t>(v));
      case bftSignedInt16:
        return Scalar(static_cast<int16_t>(v));
      case bftUnsignedInt16:
        return Scalar(static_cast<uint16_t>(v));
      case bftSignedInt32:
        return Scalar(static_cast<int32_t>(v));
      case bftUnsignedInt32:
        return Scalar(static_cast<uint32_t>(v));
      case bftSignedInt64:
        return Scalar(v);
      default:
        NotConvertible();
    }
  }

  // A number into a float target or currency (the amount as a double).
  TVEVConvertedValue Float(long double v) const {
    switch (FTo) {
      case bftSingle: {
        const float f = static_cast<float>(v);
        // Only a finite value that turns infinite fails, e.g. 1e300 to float; an infinite or NaN
        // source is stored as such.
        if (std::isfinite(static_cast<double>(v)) && !std::isfinite(f)) Fail();
        return Scalar(f);
      }
      case bftDouble:
      case bftCurrency: {
        const double d = static_cast<double>(v);
        // Same rule for double; currency is stored as its amount in a double.
        if (std::isfinite(v) && !std::isfinite(d)) Fail();
        return Scalar(d);
      }
      case bftExtended: {
        // The zeroed buffer holds the whole long double; only its first 10 bytes, the 80-bit
        // value, are kept.
        uint8_t bytes[16] = {};
        std::memcpy(bytes, &v, sizeof v);
        return Bytes(bytes, 10);
      }
      default:
        NotConvertible();
    }
  }

  // True is stored as 0xFFFF and false as 0, both in two bytes.
  TVEVConvertedValue Logical(bool v) const { return Scalar<uint16_t>(v ? 0xFFFF : 0); }

  // Text given as ANSI bytes (or ASCII printed by a number) into a text or BLOB target.
  TVEVConvertedValue AnsiText(const std::string& text) const {
    // Empty text raises CastNotConvertible before any target is chosen, so no empty text value is
    // ever produced.
    if (text.empty()) NotConvertible();
    switch (FTo) {
      case bftChar:
      case bftVarchar:
        // Fixed and variable text keep the terminator, CLOB and BLOB do not: "ab" gives 3 bytes to
        // bftVarchar, 2 to bftClob, 6 to bftWideChar and 4 to bftWideClob.
        return Bytes(text.c_str(), text.size() + 1);
      case bftClob:
      case bftBlob:
        return Bytes(text.data(), text.size());
      case bftWideChar:
      case bftWideVarchar: {
        const std::u16string w = AnsiToUtf16(text);
        return Bytes(w.c_str(), 2 * (w.size() + 1));
      }
      case bftWideClob: {
        const std::u16string w = AnsiToUtf16(text);
        return Bytes(w.data(), 2 * w.size());
      }
      default:
        NotConvertible();
    }
  }

  // Text given as UTF-16 into a text or BLOB target; ANSI targets narrow through Windows-1252,
  // a plain BLOB keeps the UTF-16 bytes.
  TVEVConvertedValue WideText(const std::u16string& text) const {
    // Checked here too, so empty wide text fails as CastNotConvertible for every target rather
    // than reaching Bytes with zero size.
    if (text.empty()) NotConvertible();
    switch (FTo) {
      case bftChar:
      case bftVarchar:
      case bftClob:
        // Narrowed first and then handled as ANSI text, so AnsiText's terminator rule and
        // empty-text check apply.
        return AnsiText(Utf16ToAnsi(text));
      case bftBlob:
        // A BLOB keeps the UTF-16 units, two bytes each, without a terminator.
        return Bytes(text.data(), 2 * text.size());
      case bftWideChar:
      case bftWideVarchar:
        return Bytes(text.c_str(), 2 * (text.size() + 1));
      case bftWideClob:
        return Bytes(text.data(), 2 * text.size());
      default:
        NotConvertible();
    }
  }

  TVEVBaseFieldType From() const { return FFrom; }
  TVEVBaseFieldType To() const { return FTo; }

 private:
  TVEVBaseFieldType FFrom, FTo;
};

// CLOBs are left out, so numbers, dates, logicals and currency sent to a CLOB fall through to
// CastNotConvertible.
bool IsTextTarget(TVEVBaseFieldType t) {
  return t == bftChar || t == bftVarchar || t == bftWideChar || t == bftWideVarchar;
}

// Only spaces and tabs count as blanks.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  s = TrimBlanks(s);
  // from_chars takes a leading '-' but not '+', so one '+' is dropped after trimming.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be the number: "12a" stops at 'a' and fails, and a value past the
  // int64 range gives result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "." is the decimal separator whatever the locale; from_chars never looks at the locale.
std::optional<long double> ParseFloat(std::string_view s) {
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text that from_chars reads as infinity or NaN is rejected as well.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// General form, up to 15 significant digits, "." as decimal separator.
std::string FloatToText(long double v) {
  char buf[64];
  // Printed through double with 15 significant digits, so 0.1 + 0.2 prints "0.3" and an extended
  // value loses its extra precision.
  const auto r =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

// nearbyint follows the current rounding mode, half to even by default: 1.23456 times 10000 is
// 12345.6, which rounds to 12346, giving 1.2346.
double RoundCurrency(double v) { return std::nearbyint(v * 10000.0) / 10000.0; }

// Rounded to 4 decimals, no thousands separator, trailing zeros dropped.
std::string CurrencyToText(double v) {
  // Fixed notation of the largest double needs over 300 digits, so the buffer holds any finite
  // amount with its 4 decimals.
  char buf[400];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, RoundCurrency(v), std::chars_format::fixed, 4);
  std::string s(buf, r.ptr);
  // "12.5000" trims to "12.5"; "3.0000" trims to "3." and then "3".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative amount rounds to -0.0 and would otherwise print "-0".
  if (s == "-0") s = "0";
  return s;
}

bool InInt64Range(long double v) {
  // 2^63 itself is excluded because int64 stops one below it, while -2^63 fits. A NaN fails both
  // comparisons and so counts as out of range.
  return v >= -9223372036854775808.0L && v < 9223372036854775808.0L;
}
bool InInt32Range(long double v) { return v >= -2147483648.0L && v <= 2147483647.0L; }

// --- Source families ---

TVEVConvertedValue FromInteger(const TConversion& c, int64_t v) {
  // The caller has already widened the source by its own signedness, so a uint32 of 4000000000
  // arrives positive.
  const TVEVBaseFieldType to = c.To();
  if (IsIntegerFieldType(to)) return c.CutInteger(v);
  if (IsFloatFieldType(to) || to == bftCurrency) return c.Float(static_cast<long double>(v));
  if (IsTextTarget(to)) return c.AnsiText(std::to_string(v));
  switch (to) {
    case bftDate:
    case bftTime:
      // Dates and times take the number itself cut to int32; a date-time takes it as the date with
      // no time.
      return c.Scalar(static_cast<int32_t>(v));
    case bftDateTime:
      return c.Scalar(TVEVDateTime{static_cast<int32_t>(v), kNoTime});
    case bftLogical:
      return c.Logical(v != 0);
    default:
      c.NotConvertible();
  }
}

TVEVConvertedValue FromFloat(const TConversion& c, long double v) {
  const TVEVBaseFieldType to = c.To();
  // Only a double source rounds milliseconds; single and extended sources truncate them, so 1234.5
  // as a double gives 1234 and 10.75f as a single keeps 0.75 of a day truncated.
  const bool roundTime = c.From() == bftDouble;
  if (IsIntegerFieldType(to)) {
    const long double t = std::trunc(v);
    if (!InInt64Range(t)) c.Fail();
    // Other narrower targets are only cut: 3e9 fits bftUnsignedInt32 as 3000000000 but fails
    // bftSignedInt32.
    if (to == bftSignedInt32 && !InInt32Range(t)) c.Fail();
    return c.CutInteger(static_cast<int64_t>(t));
  }
  if (IsFloatFieldType(to) || to == bftCurrency) return c.Float(v);
  if (IsTextTarget(to)) return c.AnsiText(FloatToText(v));
  switch (to) {
    case bftDate: {
      const long double t = std::trunc(v);
      if (!InInt32Range(t)) c.Fail();
      return c.Scalar(static_cast<int32_t>(t));
    }
    case bftTime: {
      const long double ms = roundTime ? std::nearbyint(v) : std::trunc(v);
      if (!InInt32Range(ms)) c.Fail();
      // A negative count keeps its sign, since % takes the dividend's sign.
      return c.Scalar(static_cast<int32_t>(static_cast<int64_t>(ms) % kMSecsPerDay));
    }
    case bftDateTime: {
      if (!std::isfinite(v)) c.Fail();
      const long double date = std::trunc(v);
      // The fraction becomes milliseconds of the day; NormalizeVEVDateTime builds the pair from
      // day and milliseconds, and when it yields nothing the conversion fails.
      const long double frac = (v - date) * kMSecsPerDay;
      const auto dt =
          NormalizeVEVDateTime(date, roundTime ? std::nearbyint(frac) : std::trunc(frac));
      if (!dt) c.Fail();
      return c.Scalar(*dt);
    }
    case bftLogical:
      return c.Logical(v != 0);
    default:
      c.NotConvertible();
  }
}

// Text of either width, already decoded; `ansi` is used unless `isWide`.
TVEVConvertedValue FromText(const TConversion& c, const std::string& ansi,
                            const std::u16string& wide, bool isWide) {
  const TVEVBaseFieldType to = c.To();
  // Text and BLOB targets keep the source's width: wide text goes through WideText, ANSI through
  // AnsiText.
  if (IsStringFieldType(to) || to == bftBlob) return isWide ? c.WideText(wide) : c.AnsiText(ansi);
  // Every other target parses; parsing works on the ANSI form (digits and signs are ASCII).
  const std::string text = isWide ? Utf16ToAnsi(wide) : ansi;
  if (IsIntegerFieldType(to)) {
    const auto v = ParseInt64(text);
    if (!v) c.Fail();
    // Narrower targets take any value a 32-bit integer can be written as, signed or unsigned,
    // and keep its low bits.
    if (to != bftSignedInt64 &&
        (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<uint32_t>::max()))
      c.Fail();
    // Examples: "-1" to bftUnsignedInt32 gives 0xFFFFFFFF, "70000" to bftSignedInt16 gives 4464,
    // and "99999999999" fails the range test above.
    return c.CutInteger(*v);
  }
  switch (to) {
    case bftSingle:
    case bftDouble:
    case bftExtended: {
      const auto v = ParseFloat(text);
      if (!v) c.Fail();
      return c.Float(*v);
    }
    case bftCurrency: {
      const auto v = ParseFloat(text);
      if (!v) c.Fail();
      // Rounded to 4 decimals before storing: "1.23456" is stored as 1.2346.
      return c.Float(RoundCurrency(static_cast<double>(*v)));
    }
    case bftDate: {
      const auto v = TextToVEVDate(text);
      if (!v) c.Fail();
      return c.Scalar(*v);
    }
    case bftTime: {
      const auto v = TextToVEVTime(text);
      if (!v) c.Fail();
      return c.Scalar(*v);
    }
    case bftDateTime: {
      const auto v = TextToVEVDateTime(text);
      if (!v) c.Fail();
      return c.Scalar(*v);
    }
    case bftLogical: {
      // Only ASCII letters are raised and nothing is trimmed, so "true" and "TRUE" are true while
      // " true", "yes" and "2" are false; this target never fails.
      std::string upper = text;
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      return c.Logical(upper == "1" || upper == "TRUE");
    }
    default:
      c.NotConvertible();
  }
}

TVEVConvertedValue FromDate(const TConversion& c, int32_t date) {
  const TVEVBaseFieldType to = c.To();
  if (IsTextTarget(to)) return c.AnsiText(VEVDateToText(date));
  if (IsIntegerFieldType(to)) return c.CutInteger(date);
  // The day number goes through Float unchanged as a float value or currency amount.
  if (IsFloatFieldType(to) || to == bftCurrency) return c.Float(date);
  switch (to) {
    case bftDate:
      return c.Scalar(date);
    case bftTime:
      // The day number taken modulo kMSecsPerDay and read as milliseconds.
      return c.Scalar(static_cast<int32_t>(date % kMSecsPerDay));
    case bftDateTime:
      return c.Scalar(TVEVDateTime{date, kNoTime});
    case bftLogical:
      // False only for kNullDate; day 0 is true.
      return c.Logical(date != kNullDate);
    default:
      c.NotConvertible();
  }
}

TVEVConvertedValue FromTime(const TConversion& c, int32_t time) {
  const TVEVBaseFieldType to = c.To();
  if (IsTextTarget(to)) return c.AnsiText(VEVTimeToText(time));
  if (IsIntegerFieldType(to)) return c.CutInteger(time);
  if (IsFloatFieldType(to) || to == bftCurrency) return c.Float(time);
  switch (to) {
    case bftDate:
    case bftTime:
      // Both targets take the millisecond count as it stands.
      return c.Scalar(time);
    case bftDateTime:
      return c.Scalar(TVEVDateTime{kNullDate, time});
    case bftLogical:
      return c.Logical(time != kNoTime);
    default:
      c.NotConvertible();
  }
}

TVEVConvertedValue FromDateTime(const TConversion& c, TVEVDateTime dt) {
  const TVEVBaseFieldType to = c.To();
  if (IsTextTarget(to)) return c.AnsiText(VEVDateTimeToText(dt));
  // Only the date part is used; the time is dropped.
  if (IsIntegerFieldType(to)) return c.CutInteger(dt.Date);
  if (IsFloatFieldType(to) || to == bftCurrency) {
    // A null date counts as day 0 and a missing time adds nothing; otherwise the time adds its
    // share of a day, as 43200000 adds 0.5 in the tests.
    double v = dt.Date == kNullDate ? 0.0 : dt.Date;
    if (dt.Time != kNoTime) v += static_cast<double>(dt.Time) / kMSecsPerDay;
    // Currency rounds the sum to 4 decimals, so a 1 ms time on day 693594 gives 693594.0.
    return c.Float(to == bftCurrency ? RoundCurrency(v) : v);
  }
  switch (to) {
    case bftDate:
      return c.Scalar(dt.Date);
    case bftTime:
      return c.Scalar(dt.Time);
    case bftDateTime:
      return c.Scalar(dt);
    case bftLogical:
      // False only when both the date and the time are absent.
      return c.Logical(!(dt.Date == kNullDate && dt.Time == kNoTime));
    default:
      c.NotConvertible();
  }
}

TVEVConvertedValue FromLogical(const TConversion& c, uint16_t v) {
  const TVEVBaseFieldType to = c.To();
  // Any nonzero value counts as true, here and for integer and float targets.
  if (IsTextTarget(to)) return c.AnsiText(v ? "True" : "False");
  if (IsIntegerFieldType(to)) return c.CutInteger(v ? 1 : 0);
  if (IsFloatFieldType(to)) return c.Float(v ? 1.0L : 0.0L);
  // A logical target keeps the raw value, so 7 stays 7; currency, dates and other targets raise
  // CastNotConvertible.
  if (to == bftLogical) return c.Scalar(v);
  c.NotConvertible();
}

TVEVConvertedValue FromCurrency(const TConversion& c, double v) {
  const TVEVBaseFieldType to = c.To();
  if (IsTextTarget(to)) return c.AnsiText(CurrencyToText(v));
  // Goes through FromFloat for its truncation and range checks; roundTime there is false because
  // the source is currency.
  if (IsIntegerFieldType(to)) return FromFloat(c, v);
  if (IsFloatFieldType(to) || to == bftCurrency) return c.Float(v);
  if (to == bftLogical) return c.Logical(v != 0);
  c.NotConvertible();
}

template <typename T>
T ReadScalar(const TConversion& c, const uint8_t* p, int32_t size) {
  // Fails rather than read past the source; bytes beyond sizeof(T) are ignored, and memcpy makes
  // no alignment demand on p.
  if (size < static_cast<int32_t>(sizeof(T))) c.Fail();
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

TVEVConvertedValue ConvertValue(const uint8_t* source, int32_t sourceSize,
                                TVEVBaseFieldType sourceType, TVEVBaseFieldType targetType) {
  const TConversion c(sourceType, targetType);
  // A null or empty source fails as a step before either type is examined.
  if (source == nullptr || sourceSize <= 0) c.Fail();
  // Byte array, unknown and out-of-range targets are refused before the source is read.
  if (targetType == bftBytes || targetType == bftVarBytes || targetType == bftUnknown ||
      targetType > kLastBaseFieldType)
    c.NotConvertible();
  const uint8_t* p = source;
  const int32_t n = sourceSize;
  switch (sourceType) {
    case bftChar:
    case bftVarchar: {
      const void* zero = std::memchr(p, 0, n);
      // Reads up to the first zero byte, or all n bytes when there is none.
      const size_t len = zero ? static_cast<const uint8_t*>(zero) - p : n;
      return FromText(c, std::string(reinterpret_cast<const char*>(p), len), {}, false);
    }
    case bftClob:
    case bftBlob:
      // CLOB and BLOB content is taken whole, zero bytes included.
      return FromText(c, std::string(reinterpret_cast<const char*>(p), n), {}, false);
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob: {
      // An odd trailing byte is dropped; non-CLOB wide text then stops at its first zero unit,
      // c_str supplying one when the data has none.
      std::u16string w(static_cast<size_t>(n) / 2, u'\0');
      std::memcpy(w.data(), p, w.size() * 2);
      if (sourceType != bftWideClob) w.resize(std::char_traits<char16_t>::length(w.c_str()));
      return FromText(c, {}, w, true);
    }
    case bftSignedInt8:
      return FromInteger(c, ReadScalar<int8_t>(c, p, n));
    case bftSignedInt16:
      return FromInteger(c, ReadScalar<int16_t>(c, p, n));
    case bftSignedInt32:
      return FromInteger(c, ReadScalar<int32_t>(c, p, n));
    case bftSignedInt64:
      return FromInteger(c, ReadScalar<int64_t>(c, p, n));
    case bftUnsignedInt8:
      return FromInteger(c, ReadScalar<uint8_t>(c, p, n));
    case bftUnsignedInt16:
      return FromInteger(c, ReadScalar<uint16_t>(c, p, n));
    case bftUnsignedInt32:
      return FromInteger(c, ReadScalar<uint32_t>(c, p, n));
    case bftSingle:
      return FromFloat(c, ReadScalar<float>(c, p, n));
    case bftDouble:
      return FromFloat(c, ReadScalar<double>(c, p, n));
    case bftExtended: {
      // bftExtended needs its 10 bytes; the rest of the long double stays zero.
      if (n < 10) c.Fail();
      long double v = 0;
      std::memcpy(&v, p, 10);
      return FromFloat(c, v);
    }
    case bftDate:
      return FromDate(c, ReadScalar<int32_t>(c, p, n));
    case bftTime:
      return FromTime(c, ReadScalar<int32_t>(c, p, n));
    case bftDateTime:
      return FromDateTime(c, ReadScalar<TVEVDateTime>(c, p, n));
    case bftLogical:
      return FromLogical(c, ReadScalar<uint16_t>(c, p, n));
    case bftCurrency:
      return FromCurrency(c, ReadScalar<double>(c, p, n));
    default:
      // Byte array sources and any other type not listed have no conversion.
      c.NotConvertible();
  }
}

}  // namespace vev
