/*
 * Converts column values between the text a user types or reads and the raw bytes a table cursor
 * stores, chosen by each field's base type. ParseValue turns text into value bytes and
 * AppendValueText turns bytes back into text, so a value printed by one should parse again with
 * the other. StoreValue and LoadValue move those bytes in and out of a TVEVTableCursor, adding or
 * removing string terminators and padding. SameValue compares two byte values by what they mean,
 * and QuoteForMessage shortens and escapes text for the error messages the parsers build.
 */
#include "tools/adbtool_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/types/date_time.h"
#include "engine/types/field_types.h"
#include "platform/text.h"

namespace vev::adbtool {
namespace {

// EXTENDED values are kept as the first 10 bytes of a long double, which only holds when long
// double is the 64-bit-mantissa x87 format.
static_assert(std::numeric_limits<long double>::digits == 64,
              "EXTENDED values are x87 80-bit numbers");

// True when every byte is below 0x80, so the text needs no code-page conversion. Empty text counts
// as ASCII.
bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Writes the object representation of v, so the byte order is the machine's own.
template <typename T>
void PutScalar(T v, TValueBytes& value) {
  value.resize(sizeof v);
  std::memcpy(value.data(), &v, sizeof v);
}

// Copies at most value.size() bytes into a zeroed T, so a short span leaves the high bytes zero
// and an empty span gives 0.
template <typename T>
T GetScalar(std::span<const uint8_t> value) {
  T v{};
  std::memcpy(&v, value.data(), std::min(sizeof v, value.size()));
  return v;
}

// Copies at most 10 bytes into a zeroed buffer, so the padding bytes past the 80-bit number are
// always zero before it is read as a long double.
long double GetExtended(std::span<const uint8_t> value) {
  long double v = 0;
  uint8_t bytes[sizeof v] = {};
  std::memcpy(bytes, value.data(), std::min<size_t>(10, value.size()));
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Reads the stored width of each integer type, then widens it to int64_t with its own sign. The
// default arm covers bftSignedInt64.
int64_t GetInteger(TVEVBaseFieldType type, std::span<const uint8_t> value) {
  switch (type) {
    case bftSignedInt8:
      return GetScalar<int8_t>(value);
    case bftSignedInt16:
      return GetScalar<int16_t>(value);
    case bftSignedInt32:
      return GetScalar<int32_t>(value);
    case bftUnsignedInt8:
      return GetScalar<uint8_t>(value);
    case bftUnsignedInt16:
      return GetScalar<uint16_t>(value);
    case bftUnsignedInt32:
      return GetScalar<uint32_t>(value);
    default:
      return GetScalar<int64_t>(value);
  }
}

// A whole text read as a number of type T by from_chars: no blanks, no '+'.
template <typename T>
bool ParseNumber(std::string_view text, T& v, bool& outOfRange) {
  // from_chars reports out-of-range separately from a syntax error, so callers can give a range
  // message. Text with trailing characters such as "12x" fails the end check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  outOfRange = error == std::errc::result_out_of_range;
  return error == std::errc() && end == text.data() + text.size();
}

template <typename T>
void AppendShortest(T v, std::string& out) {
  char buf[64];
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, error == std::errc() ? end : buf);
}

bool ParseHex(std::string_view text, TValueBytes& value, std::string& error) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Needs the \x or \X prefix and an even total length, so the digits after the prefix come in
  // pairs. "\x" on its own gives an empty value.
  if (text.size() < 2 || text[0] != '\\' || (text[1] != 'x' && text[1] != 'X') ||
      text.size() % 2 != 0) {
    error = QuoteForMessage(text) + " is not \\x followed by pairs of hex digits";
    return false;
  }
  // For example, "\x0aFF" has 6 characters, so value gets 2 bytes: 0x0a, then 0xff.
  value.resize((text.size() - 2) / 2);
  for (size_t i = 0; i < value.size(); ++i) {
    const int high = digit(text[2 + 2 * i]);
    const int low = digit(text[3 + 2 * i]);
    if (high < 0 || low < 0) {
      error = QuoteForMessage(text) + " is not \\x followed by pairs of hex digits";
      return false;
    }
    value[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

void AppendHex(std::span<const uint8_t> value, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  for (uint8_t b : value) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// Text for a narrow column: Windows-1252 bytes that read back as the same UTF-8.
// A date, time or date-time read from `text` (none when it is not one: `what` names the form).
template <typename T>
bool ParseCalendar(const std::optional<T>& parsed, std::string_view text, const char* what,
                   TValueBytes& value, std::string& error) {
  // The text is only used for the message. A successful parse stores the parsed object's raw
  // bytes.
  if (!parsed) {
    error = QuoteForMessage(text) + " is not " + what;
    return false;
  }
  PutScalar(*parsed, value);
  return true;
}

bool ParseAnsiText(std::string_view text, int32_t maxLength, TValueBytes& value,
                   std::string& error) {
  std::string ansi;
  // Non-ASCII text is converted and then converted back. If the round trip does not reproduce the
  // input, some character has no Windows-1252 form and would be lost.
  if (IsAscii(text)) {
    ansi.assign(text);
  } else {
    ansi = Utf8ToAnsi(text);
    if (AnsiToUtf8(ansi) != text) {
      error = QuoteForMessage(text) +
              " has characters the column cannot hold (it stores Windows-1252 text)";
      return false;
    }
  }
  // Rejected because the cursor receives the text with a terminator added, so an inner NUL would
  // cut the value short.
  if (ansi.find('\0') != std::string::npos) {
    error = "the text holds a NUL character";
    return false;
  }
  // A maxLength of 0 means no limit, as used for CLOB columns. The length is counted in converted
  // bytes, not UTF-8 bytes.
  if (maxLength > 0 && ansi.size() > static_cast<size_t>(maxLength)) {
    error = "text of " + std::to_string(ansi.size()) + " characters is longer than the column's " +
            std::to_string(maxLength);
    return false;
  }
  value.assign(ansi.begin(), ansi.end());
  return true;
}

// Text for a wide column: UTF-16LE units of well-formed UTF-8.
bool ParseWideText(std::string_view text, int32_t maxLength, TValueBytes& value,
                   std::string& error) {
  // Malformed UTF-8 does not survive the round trip back to UTF-8, and that mismatch is how it is
  // detected.
  const std::u16string wide = Utf8ToUtf16(text);
  if (Utf16ToUtf8(wide) != text) {
    error = QuoteForMessage(text) + " is not well-formed UTF-8";
    return false;
  }
  if (wide.find(u'\0') != std::u16string::npos) {
    error = "the text holds a NUL character";
    return false;
  }
  // The length is counted in UTF-16 units, so a character outside the BMP counts as 2.
  if (maxLength > 0 && wide.size() > static_cast<size_t>(maxLength)) {
    error = "text of " + std::to_string(wide.size()) +
            " UTF-16 units is longer than the column's " + std::to_string(maxLength);
    return false;
  }
  // Stored little-endian: for example, u'é' (0x00E9) becomes the bytes E9 00.
  value.resize(2 * wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    value[2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
    value[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
  }
  return true;
}

void AppendAnsiText(std::span<const uint8_t> value, std::string& out) {
  const std::string_view ansi(reinterpret_cast<const char*>(value.data()), value.size());
  if (IsAscii(ansi)) {
    out += ansi;
  } else {
    out += AnsiToUtf8(ansi);
  }
}

void AppendWideText(std::span<const uint8_t> value, std::string& out) {
  // An odd trailing byte is dropped.
  std::u16string wide(value.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(value[2 * i] | (value[2 * i + 1] << 8));
  out += Utf16ToUtf8(wide);
}

// HH:MM:SS, and .mmm when there are milliseconds.
void AppendTime(int32_t time, std::string& out) {
  // Negative times wrap into the day: -1000 becomes kMSecsPerDay - 1000.
  int64_t t = time % kMSecsPerDay;
  if (t < 0) t += kMSecsPerDay;
  // Example: t = 3723004 gives 3723 seconds, which prints as 01:02:03.004. A whole number of
  // seconds prints with no fraction.
  const int64_t secs = t / 1000;
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (t % 1000 != 0)
    n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(t % 1000));
  out.append(buf, static_cast<size_t>(n));
}

std::string_view TypeName(const TVEVFieldDef& field) {
  // The SQL name of the column's advanced type, used only in error messages.
  return AdvancedFieldTypeToSQLName(field.FAdvancedFieldType);
}

}  // namespace

// Numeric columns become JSON numbers, LOGICAL becomes a boolean, and every other type, including
// dates and binary, becomes a string.
TJsonKind JsonKindOf(const TVEVFieldDef& field) {
  if (IsNumericFieldType(field.FBaseFieldType)) return TJsonKind::Number;
  if (field.FBaseFieldType == bftLogical) return TJsonKind::Boolean;
  return TJsonKind::String;
}

bool ParseValue(const TVEVFieldDef& field, std::string_view text, TValueBytes& value,
                std::string& error) {
  const TVEVBaseFieldType type = field.FBaseFieldType;
  bool outOfRange = false;
  switch (type) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32: {
      int64_t v = 0;
      int64_t low = 0, high = 0;
      // Each integer type is parsed as int64_t and then checked against its own bounds, so
      // UNSIGNED INT32 values up to its maximum still fit.
      IntegerTypeRange(type, low, high);
      // An out-of-range number fails from_chars but gets the range message instead of the "not an
      // integer" one.
      if (!ParseNumber(text, v, outOfRange) && !outOfRange) {
        error = QuoteForMessage(text) + " is not an integer";
        return false;
      }
      if (outOfRange || v < low || v > high) {
        error = QuoteForMessage(text) + " is outside the range of " + std::string(TypeName(field)) +
                " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
        return false;
      }
      // Written little-endian to the field's memory size. For example, -2 in a 2-byte field
      // becomes FE FF.
      value.resize(static_cast<size_t>(field.FMemoryDataSize));
      for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
      return true;
    }
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency: {
      bool parsed = false;
      long double v = 0;
      // The bytes are written before the parse result is checked. On failure the function returns
      // false anyway.
      if (type == bftSingle) {
        float f = 0;
        parsed = ParseNumber(text, f, outOfRange);
        PutScalar(f, value);
      } else if (type == bftExtended) {
        parsed = ParseNumber(text, v, outOfRange);
        // The long double is copied through a zeroed buffer so that only its 10 value bytes are
        // kept.
        uint8_t bytes[sizeof v] = {};
        std::memcpy(bytes, &v, sizeof v);
        value.assign(bytes, bytes + 10);
      } else {
        double d = 0;
        parsed = ParseNumber(text, d, outOfRange);
        PutScalar(d, value);
        v = d;
      }
      if (!parsed) {
        error = QuoteForMessage(text) +
                (outOfRange ? " is outside the range of " + std::string(TypeName(field))
                            : std::string(" is not a number"));
        return false;
      }
      // Example: 1.23456 scales to 12345.6, rounds to 12346, and 1.2346 is not equal to 1.23456,
      // so the value is rejected. Infinities and NaN skip this check.
      if (type == bftCurrency && std::isfinite(v)) {
        const double d = static_cast<double>(v);
        if (std::nearbyint(d * 10000) / 10000 != d) {
          error = QuoteForMessage(text) + " has more than four decimals (CURRENCY)";
          return false;
        }
      }
      return true;
    }
    case bftLogical: {
      // ASCII-only lowercasing, so "TRUE" and "False" are accepted. True is stored as 16 set bits.
      std::string lower(text);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower != "true" && lower != "false") {
        error = QuoteForMessage(text) + " is not a boolean (true or false)";
        return false;
      }
      PutScalar<uint16_t>(lower == "true" ? 0xFFFF : 0, value);
      return true;
    }
    case bftDate:
      return ParseCalendar(TextToVEVDate(text), text, "a date (YYYY-MM-DD)", value, error);
    case bftTime:
      return ParseCalendar(TextToVEVTime(text), text, "a time (HH:MM:SS[.mmm])", value, error);
    case bftDateTime:
      return ParseCalendar(TextToVEVDateTime(text), text,
                           "a date and time (YYYY-MM-DD HH:MM:SS[.mmm])", value, error);
    case bftChar:
    case bftVarchar:
      return ParseAnsiText(text, field.FFieldSize, value, error);
    case bftClob:
      return ParseAnsiText(text, 0, value, error);
    case bftWideChar:
    case bftWideVarchar:
      return ParseWideText(text, field.FFieldSize, value, error);
    case bftWideClob:
      return ParseWideText(text, 0, value, error);
    case bftBlob:
      return ParseHex(text, value, error);
    case bftBytes:
    case bftVarBytes:
      // BYTES and VARBYTES values are zero-padded to the column's full size after the length
      // check.
      if (!ParseHex(text, value, error)) return false;
      if (value.size() > static_cast<size_t>(field.FFieldSize)) {
        error = std::to_string(value.size()) + " bytes are more than the column's " +
                std::to_string(field.FFieldSize);
        return false;
      }
      value.resize(static_cast<size_t>(field.FFieldSize), 0);
      return true;
    default:
      error = "columns of type " + std::string(TypeName(field)) + " have no text form";
      return false;
  }
}

void AppendValueText(const TVEVFieldDef& field, std::span<const uint8_t> value, std::string& out) {
  const TVEVBaseFieldType type = field.FBaseFieldType;
  switch (type) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32: {
      char buf[24];
      // GetInteger widens the value to int64_t, and 24 characters are enough for any int64_t.
      const auto [end, error] = std::to_chars(buf, buf + sizeof buf, GetInteger(type, value));
      out.append(buf, error == std::errc() ? end : buf);
      return;
    }
    case bftSingle:
      AppendShortest(GetScalar<float>(value), out);
      return;
    case bftDouble:
    // CURRENCY is stored as a double, so it prints and compares like DOUBLE.
    case bftCurrency:
      AppendShortest(GetScalar<double>(value), out);
      return;
    case bftExtended:
      AppendShortest(GetExtended(value), out);
      return;
    case bftLogical:
      out += GetScalar<uint16_t>(value) != 0 ? "true" : "false";
      return;
    case bftDate:
      out += VEVDateToText(GetScalar<int32_t>(value));
      return;
    case bftTime:
      AppendTime(GetScalar<int32_t>(value), out);
      return;
    case bftDateTime: {
      const auto dt = GetScalar<TVEVDateTime>(value);
      // A DATETIME with kNullDate prints only the time, and kNoTime prints as 00:00:00.
      if (dt.Date != kNullDate) {
        out += VEVDateToText(dt.Date);
        out += ' ';
      }
      AppendTime(dt.Time == kNoTime ? 0 : dt.Time, out);
      return;
    }
    case bftChar:
    case bftVarchar:
    case bftClob:
      AppendAnsiText(value, out);
      return;
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob:
      AppendWideText(value, out);
      return;
    default:
      // BLOB, BYTES, VARBYTES and any other type print as \x hex, which ParseHex reads back for
      // the binary types.
      AppendHex(value, out);
      return;
  }
}

TValueBytes FieldSource(const TVEVFieldDef& field, const TValueBytes& value) {
  TValueBytes bytes(value);
  // String values get one zero byte, or two for wide text. The value passed in is left unchanged.
  if (IsStringFieldType(field.FBaseFieldType)) {
    // The cursor takes terminated text.
    bytes.resize(bytes.size() + (IsWideStringFieldType(field.FBaseFieldType) ? 2 : 1), 0);
  } else {
    // Fixed-size values; a short one (EXTENDED's 10 bytes) is read up to the field's size.
    bytes.resize(std::max(bytes.size(), static_cast<size_t>(field.FMemoryDataSize)), 0);
  }
  return bytes;
}

void StoreValue(TVEVTableCursor& table, int32_t fieldNo, const TValueBytes* value) {
  const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
  // BLOB columns take a span instead. A missing value is passed as an empty span rather than a
  // null pointer.
  if (IsBLOBFieldType(field.FBaseFieldType)) {
    table.SetBlob(fieldNo, value ? std::span<const uint8_t>(*value) : std::span<const uint8_t>());
    return;
  }
  // A null pointer stores NULL in a non-BLOB field.
  if (!value) {
    table.SetField(fieldNo, nullptr);
    return;
  }
  // The padded copy from FieldSource lives until the end of this statement, which covers the
  // SetField call.
  table.SetField(fieldNo, FieldSource(field, *value).data());
}

bool LoadValue(TVEVTableCursor& table, int32_t fieldNo, TValueBytes& value) {
  const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
  // Returns false for NULL and leaves value untouched.
  if (table.IsNull(fieldNo)) return false;
  if (IsBLOBFieldType(field.FBaseFieldType)) {
    value = table.GetBlob(fieldNo);
    return true;
  }
  // Two extra bytes leave room for a string terminator beyond the field's memory size.
  value.resize(static_cast<size_t>(field.FMemoryDataSize) + 2);
  table.GetField(fieldNo, value.data());
  // The string length is found by scanning for the terminator. Wide text is scanned in 2-byte
  // units, so a zero byte inside a unit does not end it.
  if (IsStringFieldType(field.FBaseFieldType)) {
    size_t length = 0;
    if (IsWideStringFieldType(field.FBaseFieldType)) {
      while (length + 1 < value.size() && (value[length] | value[length + 1]) != 0) length += 2;
    } else {
      while (length < value.size() && value[length] != 0) ++length;
    }
    value.resize(length);
  } else {
    // Non-string values keep exactly the field's memory size.
    value.resize(static_cast<size_t>(field.FMemoryDataSize));
  }
  return true;
}

bool SameValue(const TVEVFieldDef& field, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  switch (field.FBaseFieldType) {
    // Floating-point types compare by value: 0 equals -0, and NaN never equals anything, not even
    // itself.
    case bftSingle:
      return GetScalar<float>(a) == GetScalar<float>(b);
    case bftDouble:
    case bftCurrency:
      return GetScalar<double>(a) == GetScalar<double>(b);
    case bftExtended:
      return GetExtended(a) == GetExtended(b);
    case bftLogical:
      // Any nonzero LOGICAL value counts as true, so 1 and 0xFFFF compare equal.
      return (GetScalar<uint16_t>(a) != 0) == (GetScalar<uint16_t>(b) != 0);
    default:
      // All other types compare byte for byte, including their length.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
}

std::string QuoteForMessage(std::string_view text) {
  // At most 40 bytes are shown. If byte 40 is a UTF-8 continuation byte, the cut moves back to the
  // start of its sequence.
  size_t shown = std::min<size_t>(text.size(), 40);
  // Never cut a UTF-8 sequence.
  while (shown < text.size() && shown > 0 &&
         (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80)
    --shown;
  std::string out = "'";
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The "..." marks a quote that was cut short.
  if (shown < text.size()) out += "...";
  return out + "'";
}

}  // namespace vev::adbtool
