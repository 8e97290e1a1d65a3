/*
 * Implements the field and dataset layer. TFieldDefs lists column definitions, TField converts one
 * column's raw record bytes to and from text, integers, floats, dates and booleans, and TDataSet
 * drives a record source through opening, navigation and editing. A TField touches its bytes only
 * through its dataset's GetFieldData and SetFieldData. The dataset keeps two record buffers, the
 * shown record and a scratch one, swapping them on each successful move and on insert. Dates pass
 * through the dataset's calendar as days since 30 December 1899, and every error is raised as
 * EDatabaseError through DatabaseError.
 */
#include "framework/db.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/base/scope_exit.h"
#include "platform/text.h"

namespace vev {

// Both branches throw. With a named component the message is prefixed, e.g. "Table1: Field 'X' not
// found".
void DatabaseError(const std::string& message, const TComponent* component) {
  if (component && !component->Name().empty()) {
    throw EDatabaseError(component->Name() + ": " + message);
  }
  throw EDatabaseError(message);
}

// ---------------------------------------------------------------------------------------------
// TFieldDefs

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int32_t size, bool required) {
  // Count() is read before the push, so FieldNo is one-based: the first definition gets 1.
  FItems.push_back({name, type, size, required, Count() + 1});
  return FItems.back();
}

int TFieldDefs::IndexOf(std::string_view name) const {
  // Matching ignores case by comparing upper-cased UTF-16 forms; the first match wins, and -1
  // means no match.
  const std::u16string key = UpperCaseName(Utf8ToUtf16(name));
  for (int i = 0; i < Count(); ++i) {
    if (UpperCaseName(Utf8ToUtf16(FItems[static_cast<size_t>(i)].Name)) == key) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// TField

namespace {

constexpr double kMsPerDay = 86400000.0;
// The native day number (1 January of year 1 is day 1) of 30 December 1899, the calendar's day 0.
constexpr int32_t kDateDelta = 693594;

// Copies at most sizeof(T) bytes from the start of the buffer; a shorter buffer leaves the
// remaining bytes of the result zero.
template <typename T>
T Load(const std::vector<uint8_t>& v) {
  T out{};
  std::memcpy(&out, v.data(), std::min(sizeof(T), v.size()));
  return out;
}

template <typename T>
std::vector<uint8_t> Bytes(T value) {
  // Produces exactly sizeof(T) bytes in machine byte order, which is the raw form handed to
  // SetData.
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Accepts surrounding spaces, one optional sign and at least one digit; anything else, including
// empty or sign-only text, returns false and leaves out untouched.
bool ParseInt64(std::string_view text, int64_t& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Checked before multiplying so the unsigned accumulator cannot wrap; the bound leaves room
    // for the magnitude 2^63, which only a leading minus can use, and the check after the loop
    // refuses it without one.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1 - digit) / 10) {
      return false;
    }
    v = v * 10 + digit;
  }
  if (!negative && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  // Negating in unsigned arithmetic before converting lets the magnitude 2^63 become the smallest
  // int64 without signed overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Native ftDateTime (ms since 1 January of year 1, that day counting as day 1) <-> calendar.
double NativeDateTimeToCalendar(double ms) { return ms / kMsPerDay - kDateDelta; }
// Rounds to whole milliseconds. Example: calendar 1.5 (noon on 31 December 1899) gives (1.5 +
// 693594) × 86400000 = 59926651200000.
double CalendarToNativeDateTime(double x) { return std::round((x + kDateDelta) * kMsPerDay); }

}  // namespace

// Only data fields keep the definition's FieldNo; every other kind gets 0.
TField::TField(TDataSet& dataSet, const TFieldDef& def, TFieldKind kind)
    : FDataSet(dataSet),
      FFieldName(def.Name),
      FDataType(def.DataType),
      FSize(def.Size),
      FRequired(def.Required),
      FFieldNo(kind == fkData ? def.FieldNo : 0),
      FFieldKind(kind) {}

bool TField::IsStringType() const {
  switch (FDataType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
      return true;
    default:
      return false;
  }
}

bool TField::IsBlobType() const {
  switch (FDataType) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftWideMemo:
    case ftOraBlob:
    case ftOraClob:
      return true;
    default:
      return false;
  }
}

// Byte size of the value inside a record buffer. Strings leave room for a terminator (a
// ftWideString of size 10 takes 22 bytes), fixed types use their width, and 0 marks types such as
// BLOBs that have no inline value.
int32_t TField::DataSize() const {
  switch (FDataType) {
    case ftString:
    case ftFixedChar:
      return FSize + 1;
    case ftWideString:
    case ftFixedWideChar:
      return 2 * (FSize + 1);
    case ftShortint:
    case ftByte:
      return 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftLongWord:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftExtended:
    case ftDateTime:
      return 8;
    case ftTimeStamp:
      return static_cast<int32_t>(sizeof(TSQLTimeStamp));
    case ftBytes:
    case ftVarBytes:
      return FSize;
    default:
      return 0;
  }
}

// A false result is what Native and IsNull treat as a null value.
bool TField::GetData(void* buffer) const { return FDataSet.GetFieldData(*this, buffer); }

void TField::SetData(const void* buffer) { FDataSet.SetFieldData(*this, buffer); }

// Returns the raw bytes, or an empty vector for a null value or for a type with no inline size;
// BLOB types throw here instead.
std::vector<uint8_t> TField::Native() const {
  const int32_t size = DataSize();
  if (size <= 0) {
    if (IsBlobType()) {
      DatabaseError("Field '" + FFieldName + "' is a BLOB field and is read through a stream");
    }
    return {};
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (!GetData(data.data())) return {};
  return data;
}

bool TField::IsNull() const {
  if (IsBlobType() || DataSize() <= 0) {
    // Only the null state is asked for: a one-byte probe is enough for any buffer.
    return !FDataSet.GetFieldData(*this, nullptr);
  }
  return Native().empty();
}

void TField::ConversionError(const char* to) const {
  DatabaseError("Field '" + FFieldName + "' cannot be converted to " + to);
}

std::string TField::AsString() const {
  const std::vector<uint8_t> v = Native();
  if (v.empty()) return {};
  switch (FDataType) {
    case ftString:
    case ftFixedChar: {
      const auto* p = reinterpret_cast<const char*>(v.data());
      // strnlen stops at the first zero byte but never past the buffer, so the zero padding is not
      // returned.
      return AnsiToUtf8(std::string_view(p, strnlen(p, v.size())));
    }
    case ftWideString:
    case ftFixedWideChar: {
      std::u16string w(v.size() / 2, u'\0');
      std::memcpy(w.data(), v.data(), w.size() * 2);
      // Cuts at the first zero character, dropping the padding that SetPadded wrote.
      w.resize(std::char_traits<char16_t>::length(w.c_str()));
      return Utf16ToUtf8(w);
    }
    case ftBoolean:
      // Any non-zero word reads as True, not only the all-bits value that SetAsBoolean stores.
      return Load<uint16_t>(v) ? "True" : "False";
    case ftFloat:
    case ftCurrency:
    case ftExtended: {
      char buf[64];
      // %.15g prints at most 15 significant digits, so 0.1 comes back as "0.1" rather than its
      // full binary expansion.
      std::snprintf(buf, sizeof buf, "%.15g", Load<double>(v));
      return buf;
    }
    case ftDate:
      return FDataSet.Calendar().DateToText(Load<int32_t>(v));
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: {
      return FDataSet.Calendar().CalendarToText(AsDateTime()).value_or(std::string());
    }
    case ftBytes:
    case ftVarBytes:
      return std::string(v.begin(), v.end());
    default:
      // Every remaining integer type is printed through AsLargeInt.
      return std::to_string(AsLargeInt());
  }
}

// Text longer than the field is cut to FSize units, e.g. "abcdef" into a ftString of size 4 stores
// "abcd" followed by zero padding.
void TField::SetAsString(std::string_view text) {
  switch (FDataType) {
    case ftString:
    case ftFixedChar: {
      std::string ansi = Utf8ToAnsi(text);
      if (ansi.size() > static_cast<size_t>(FSize)) ansi.resize(static_cast<size_t>(FSize));
      return SetPadded(ansi.data(), ansi.size());
    }
    case ftWideString:
    case ftFixedWideChar: {
      std::u16string w = Utf8ToUtf16(text);
      if (w.size() > static_cast<size_t>(FSize)) w.resize(static_cast<size_t>(FSize));
      return SetPadded(w.data(), w.size() * 2);
    }
    case ftBoolean: {
      const std::u16string up = UpperCaseName(Utf8ToUtf16(text));
      // Matching ignores case, so "true", "t" and "1" all store true.
      if (up == u"TRUE" || up == u"T" || up == u"1") return SetAsBoolean(true);
      if (up == u"FALSE" || up == u"F" || up == u"0") return SetAsBoolean(false);
      RefuseText(text, "a valid boolean value");
    }
    case ftFloat:
    case ftCurrency:
    case ftExtended: {
      const std::string s(text);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // *end must be the terminator, so text with a trailing part such as "1.5x" is refused, and
      // empty text is refused too.
      if (s.empty() || *end != '\0') RefuseText(text, "a valid floating point value");
      return SetAsFloat(d);
    }
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: {
      // Empty text clears the value instead of failing to parse.
      if (text.empty()) return Clear();
      const std::optional<double> value = FDataSet.Calendar().TextToCalendar(text);
      if (!value) RefuseText(text, "a valid date and time");
      return SetAsDateTime(*value);
    }
    case ftBytes:
    case ftVarBytes:
      // Bytes are stored as given, then padded or cut to DataSize by SetPadded.
      return SetPadded(text.data(), text.size());
    default: {
      if (text.empty()) return Clear();
      int64_t v;
      // The parsed value still passes SetAsLargeInt's range check for the type, so "300" into a
      // ftByte field is refused there.
      if (!ParseInt64(text, v)) RefuseText(text, "a valid integer value");
      return SetAsLargeInt(v);
    }
  }
}

void TField::RefuseText(std::string_view text, const char* what) const {
  DatabaseError("'" + std::string(text) + "' is not " + what + " for field '" + FFieldName + "'");
}

// Always writes a full DataSize buffer, zero-filled past the data, so a shorter value leaves no
// earlier bytes behind; longer data is cut.
void TField::SetPadded(const void* data, size_t bytes) {
  std::vector<uint8_t> buf(static_cast<size_t>(DataSize()), 0);
  std::memcpy(buf.data(), data, std::min(bytes, buf.size()));
  SetData(buf.data());
}

int64_t TField::AsLargeInt() const {
  const std::vector<uint8_t> v = Native();
  // A null value reads as 0.
  if (v.empty()) return 0;
  switch (FDataType) {
    case ftShortint:
      return Load<int8_t>(v);
    case ftByte:
      return Load<uint8_t>(v);
    case ftSmallint:
      return Load<int16_t>(v);
    case ftWord:
      return Load<uint16_t>(v);
    case ftInteger:
    case ftAutoInc:
      return Load<int32_t>(v);
    case ftLongWord:
      return Load<uint32_t>(v);
    case ftLargeint:
      return Load<int64_t>(v);
    case ftBoolean:
      return Load<uint16_t>(v) ? 1 : 0;
    case ftFloat:
    case ftCurrency:
    case ftExtended: {
      // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
      const double d = std::round(Load<double>(v));
      // The bounds are plus and minus 2^63; the negated test also refuses NaN, which fails every
      // comparison.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) ConversionError("integer");
      return static_cast<int64_t>(d);
    }
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: {
      int64_t out;
      // The field's own text is parsed, so surrounding spaces are allowed but any other character
      // makes the conversion fail.
      const std::string s = AsString();
      if (!ParseInt64(s, out)) {
        DatabaseError("'" + s + "' is not a valid integer value for field '" + FFieldName + "'");
      }
      return out;
    }
    default:
      ConversionError("integer");
  }
}

int32_t TField::AsInteger() const {
  const int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) {
    ConversionError("a 32-bit integer");
  }
  return static_cast<int32_t>(v);
}

// Each integer type checks the value against its own range before narrowing, so 70000 into a
// ftSmallint field raises an error instead of wrapping.
void TField::SetAsLargeInt(int64_t value) {
  auto inRange = [&](int64_t lo, int64_t hi) {
    if (value < lo || value > hi) {
      DatabaseError(std::to_string(value) + " is not a valid value for field '" + FFieldName + "'");
    }
  };
  switch (FDataType) {
    case ftShortint:
      inRange(INT8_MIN, INT8_MAX);
      return SetData(Bytes(static_cast<int8_t>(value)).data());
    case ftByte:
      inRange(0, UINT8_MAX);
      return SetData(Bytes(static_cast<uint8_t>(value)).data());
    case ftSmallint:
      inRange(INT16_MIN, INT16_MAX);
      return SetData(Bytes(static_cast<int16_t>(value)).data());
    case ftWord:
      inRange(0, UINT16_MAX);
      return SetData(Bytes(static_cast<uint16_t>(value)).data());
    case ftInteger:
    case ftAutoInc:
      inRange(INT32_MIN, INT32_MAX);
      return SetData(Bytes(static_cast<int32_t>(value)).data());
    case ftLongWord:
      inRange(0, UINT32_MAX);
      return SetData(Bytes(static_cast<uint32_t>(value)).data());
    case ftLargeint:
      return SetData(Bytes(value).data());
    case ftBoolean:
      // Any non-zero value becomes true.
      return SetAsBoolean(value != 0);
    case ftFloat:
    case ftCurrency:
    case ftExtended:
      // Large values can lose precision in the double, since a double holds 53 bits of mantissa.
      return SetAsFloat(static_cast<double>(value));
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
      // The decimal text then goes through SetAsString, which may cut it to FSize characters.
      return SetAsString(std::to_string(value));
    default:
      ConversionError("integer");
  }
}

void TField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }

double TField::AsFloat() const {
  switch (FDataType) {
    case ftFloat:
    case ftCurrency:
    case ftExtended: {
      const std::vector<uint8_t> v = Native();
      // A null value reads as 0.0.
      return v.empty() ? 0.0 : Load<double>(v);
    }
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
      return AsDateTime();
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: {
      const std::string s = AsString();
      // Empty or null text reads as 0.0 instead of raising.
      if (s.empty()) return 0.0;
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (*end != '\0') {
        DatabaseError("'" + s + "' is not a valid floating point value for field '" + FFieldName +
                      "'");
      }
      return d;
    }
    default:
      // Integer and boolean types go through AsLargeInt.
      return static_cast<double>(AsLargeInt());
  }
}

void TField::SetAsFloat(double value) {
  switch (FDataType) {
    case ftFloat:
    case ftCurrency:
    case ftExtended:
      return SetData(Bytes(value).data());
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
      return SetAsDateTime(value);
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", value);
      return SetAsString(buf);
    }
    default:
      // Integer types take only finite whole numbers: 3.0 is stored as 3, while 3.5 or an infinity
      // is refused.
      if (!std::isfinite(value) || value != std::trunc(value)) ConversionError("integer");
      return SetAsLargeInt(static_cast<int64_t>(value));
  }
}

// Converts each stored form to days since 30 December 1899; a null value gives 0.
double TField::AsDateTime() const {
  const std::vector<uint8_t> v = Native();
  if (v.empty()) return 0.0;
  switch (FDataType) {
    case ftDate:
      // Example: stored day 693596 minus 693594 gives 2, which is 1 January 1900.
      return static_cast<double>(Load<int32_t>(v)) - kDateDelta;
    case ftTime:
      // ftTime holds milliseconds since midnight, so 43200000 gives 0.5.
      return Load<int32_t>(v) / kMsPerDay;
    case ftDateTime:
      return NativeDateTimeToCalendar(Load<double>(v));
    case ftTimeStamp: {
      const std::optional<double> value =
          FDataSet.Calendar().TimeStampToCalendar(Load<TSQLTimeStamp>(v));
      if (!value) ConversionError("a date and time");
      return *value;
    }
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: {
      const std::optional<double> value = FDataSet.Calendar().TextToCalendar(AsString());
      if (!value) ConversionError("a date and time");
      return *value;
    }
    case ftFloat:
    case ftCurrency:
    case ftExtended:
      // Float fields are taken as already being calendar values.
      return Load<double>(v);
    default:
      ConversionError("a date and time");
  }
}

void TField::SetAsDateTime(double value) {
  // NaN and infinities are refused for every type before any conversion.
  if (!std::isfinite(value)) ConversionError("a date and time");
  switch (FDataType) {
    case ftDate: {
      // floor keeps the day a moment falls on for negative values too: -0.25 floors to -1, i.e.
      // native day 693593, 29 December 1899.
      const double day = std::floor(value) + kDateDelta;
      if (day < INT32_MIN + 1.0 || day > INT32_MAX) ConversionError("a date");
      return SetData(Bytes(static_cast<int32_t>(day)).data());
    }
    case ftTime: {
      // Only the fraction of the day is kept; rounding can reach a full day, e.g. 0.9999999999,
      // which wraps to midnight instead of overflowing.
      double ms = std::round((value - std::floor(value)) * kMsPerDay);
      if (ms >= kMsPerDay) ms = 0;
      return SetData(Bytes(static_cast<int32_t>(ms)).data());
    }
    case ftDateTime:
      return SetData(Bytes(CalendarToNativeDateTime(value)).data());
    case ftTimeStamp: {
      const std::optional<TSQLTimeStamp> ts = FDataSet.Calendar().CalendarToTimeStamp(value);
      if (!ts) ConversionError("a date and time");
      // The timestamp from the calendar is passed whole; a value the calendar cannot express
      // raises an error first.
      return SetData(&*ts);
    }
    case ftFloat:
    case ftCurrency:
    case ftExtended:
      return SetAsFloat(value);
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: {
      const std::optional<std::string> text = FDataSet.Calendar().CalendarToText(value);
      if (!text) ConversionError("a date and time");
      return SetAsString(*text);
    }
    default:
      ConversionError("a date and time");
  }
}

bool TField::AsBoolean() const {
  if (FDataType == ftBoolean) {
    const std::vector<uint8_t> v = Native();
    return !v.empty() && Load<uint16_t>(v) != 0;
  }
  if (IsStringType()) {
    const std::u16string up = UpperCaseName(Utf8ToUtf16(AsString()));
    if (up == u"TRUE" || up == u"T" || up == u"1") return true;
    if (up.empty() || up == u"FALSE" || up == u"F" || up == u"0") return false;
    ConversionError("a boolean");
  }
  return AsLargeInt() != 0;
}

void TField::SetAsBoolean(bool value) {
  if (FDataType == ftBoolean) {
    // True is stored as all bits set (0xFFFF), false as 0.
    return SetData(Bytes(static_cast<uint16_t>(value ? 0xFFFF : 0)).data());
  }
  // String fields hold "True" or "False", which AsBoolean reads back.
  if (IsStringType()) return SetAsString(value ? "True" : "False");
  SetAsLargeInt(value ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // Descendants close in their own destructors, while their hooks still exist; here only the
  // fields are left.
  DestroyFields();
}

TFieldDefs& TDataSet::FieldDefs() { return FFieldDefs; }

void TDataSet::UpdateFieldDefs() {
  // Updated stays false while InternalInitFieldDefs runs and is set only after it returns.
  FFieldDefs.Updated = false;
  InternalInitFieldDefs();
  FFieldDefs.Updated = true;
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CreateFields() {
  // Fields are rebuilt from scratch, one per definition in definition order.
  DestroyFields();
  for (int i = 0; i < FFieldDefs.Count(); ++i) {
    FFields.push_back(std::make_unique<TField>(*this, FFieldDefs[i]));
  }
  FDefaultFields = true;
}

void TDataSet::DestroyFields() {
  FFields.clear();
  FDefaultFields = false;
}

TField* TDataSet::FindField(std::string_view name) const {
  const std::u16string key = UpperCaseName(Utf8ToUtf16(name));
  for (const auto& f : FFields) {
    if (UpperCaseName(Utf8ToUtf16(f->FieldName())) == key) return f.get();
  }
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError("Field '" + std::string(name) + "' not found", this);
  return *f;
}

void TDataSet::OpenCursor(bool) { InternalOpen(); }

void TDataSet::CloseCursor() {}

void TDataSet::SetActive(bool value) {
  if (value) {
    Open();
  } else {
    Close();
  }
}

// Order is BeforeOpen, then cursor and buffers, then browse state, the first record and AfterOpen;
// opening an active dataset does nothing.
void TDataSet::Open() {
  if (Active()) return;
  Notify(BeforeOpen);
  SetState(dsOpening);
  {
    // A failed open leaves the dataset closed.
    TVEVRollback undo([&] {
      FreeBuffers();
      SetState(dsInactive);
      CloseCursor();
    });
    OpenCursor(false);
    AllocateBuffers();
    // Committing keeps the opened cursor and buffers; only a throw before this point runs the
    // rollback.
    undo.Commit();
  }
  SetState(dsBrowse);
  First();
  Notify(AfterOpen);
}

void TDataSet::Close() {
  if (!Active()) return;
  Notify(BeforeClose);
  // Pending edits are dropped, not posted, when the dataset closes.
  if (FState == dsEdit || FState == dsInsert) Cancel();
  SetState(dsInactive);
  FreeBuffers();
  InternalClose();
  CloseCursor();
  Notify(AfterClose);
}

// Both buffers come from AllocRecordBuffer; no record is shown and both ends are flagged until
// First fetches one.
void TDataSet::AllocateBuffers() {
  FActiveBuffer = AllocRecordBuffer();
  FScratchBuffer = AllocRecordBuffer();
  FHasRecord = false;
  FCursorOnActive = false;
  FEof = FBof = true;
}

void TDataSet::FreeBuffers() {
  FActiveBuffer.reset();
  FScratchBuffer.reset();
  FHasRecord = false;
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) Post();
}

void TDataSet::First() {
  CheckBrowseMode();
  Notify(BeforeScroll);
  InternalFirst();
  const TGetResult r = GetRecord(FActiveBuffer.get(), gmNext, true);
  FHasRecord = r == grOK;
  FCursorOnActive = FHasRecord;
  FBof = true;
  // After First, Bof is always true, and Eof is true only when no record came back.
  FEof = !FHasRecord;
  Notify(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Notify(BeforeScroll);
  InternalLast();
  const TGetResult r = GetRecord(FActiveBuffer.get(), gmPrior, true);
  FHasRecord = r == grOK;
  FCursorOnActive = FHasRecord;
  FEof = true;
  FBof = !FHasRecord;
  Notify(AfterScroll);
}

// FCursorOnActive tells whether the record source still stands on the shown record; if not, it is
// moved back there before stepping. The step reads into the scratch buffer and swaps it in only on
// success, so a failed step leaves the shown record untouched.
bool TDataSet::FetchRelative(TGetMode mode) {
  if (!FHasRecord) return false;
  if (!FCursorOnActive) {
    InternalSetToRecord(FActiveBuffer.get());
    FCursorOnActive = true;
  }
  const TGetResult r = GetRecord(FScratchBuffer.get(), mode, true);
  if (r != grOK) {
    // After a failed step the source's position is no longer the shown record, so the next move
    // repositions it first.
    FCursorOnActive = false;
    return false;
  }
  std::swap(FActiveBuffer, FScratchBuffer);
  return true;
}

void TDataSet::Next() {
  CheckBrowseMode();
  // At the end already, Next returns without scroll notifications.
  if (FEof) return;
  Notify(BeforeScroll);
  if (FetchRelative(gmNext)) {
    FBof = false;
  } else {
    FEof = true;
  }
  Notify(AfterScroll);
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (FBof) return;
  Notify(BeforeScroll);
  if (FetchRelative(gmPrior)) {
    FEof = false;
  } else {
    FBof = true;
  }
  Notify(AfterScroll);
}

void TDataSet::Resync() {
  // The record source stands on the record to show (the one posted, or what follows a deleted
  // one); fall back to its neighbours, then to nothing.
  for (TGetMode mode : {gmCurrent, gmNext, gmPrior}) {
    if (GetRecord(FActiveBuffer.get(), mode, false) == grOK) {
      FHasRecord = true;
      FCursorOnActive = true;
      FEof = FBof = false;
      return;
    }
  }
  // No record at any of the three positions means nothing is shown and both ends are flagged.
  FHasRecord = false;
  FCursorOnActive = false;
  FEof = FBof = true;
}

int64_t TDataSet::RecordCount() { return 0; }
int64_t TDataSet::RecNo() { return -1; }
void TDataSet::SetRecNo(int64_t) {}

TBookmark TDataSet::GetBookmark() {
  // No bookmark while inserting or without a record; GotoBookmark ignores the empty result.
  if (!Active() || !FHasRecord || FState == dsInsert) return {};
  return GetBookmarkData(FActiveBuffer.get());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Notify(BeforeScroll);
  InternalGotoBookmark(bookmark);
  Resync();
  Notify(AfterScroll);
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  // Marks the fresh record as inserted once the descendant has initialised it.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::BeginInsert(bool append) {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  Notify(BeforeInsert);
  Notify(BeforeScroll);
  // The scratch buffer keeps the shown record so that Cancel can show it again.
  std::swap(FActiveBuffer, FScratchBuffer);
  // Cancel restores FHasRecord from this saved value.
  FSavedHadRecord = FHasRecord;
  {
    // If InitRecord or InternalInsert throws, the buffers are swapped back so the earlier record
    // is shown again.
    TVEVRollback showAgain([&] { std::swap(FActiveBuffer, FScratchBuffer); });
    InitRecord(FActiveBuffer.get());
    if (append) SetBookmarkFlag(FActiveBuffer.get(), bfEOF);
    InternalInsert();
    showAgain.Commit();
  }
  SetState(dsInsert);
  FEof = FBof = false;
  {
    // A failure in DoOnNewRecord cancels the whole insert, which also brings back the earlier
    // record.
    TVEVRollback cancel([&] { Cancel(); });
    DoOnNewRecord();
    cancel.Commit();
  }
  Notify(AfterInsert);
  Notify(AfterScroll);
}

void TDataSet::Append() { BeginInsert(true); }
void TDataSet::Insert() { BeginInsert(false); }

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  CheckActive();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  // Editing with no record starts an append instead.
  if (!FHasRecord) return Append();
  Notify(BeforeEdit);
  InternalEdit();
  SetState(dsEdit);
  Notify(AfterEdit);
}

void TDataSet::Post() {
  CheckActive();
  if (FState != dsEdit && FState != dsInsert) return;
  Notify(BeforePost);
  for (const auto& f : FFields) {
    // Only data fields are checked, and auto-increment fields are skipped because the record
    // source fills them.
    if (f->Required() && f->FieldKind() == fkData && f->DataType() != ftAutoInc && f->IsNull()) {
      DatabaseError("Field '" + f->FieldName() + "' must have a value", this);
    }
  }
  InternalPost();
  SetState(dsBrowse);
  // Resync shows the record the source now stands on, normally the one just posted.
  Resync();
  Notify(AfterPost);
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  Notify(BeforeCancel);
  const bool wasInsert = FState == dsInsert;
  InternalCancel();
  SetState(dsBrowse);
  if (wasInsert) {
    // Brings back, from the scratch buffer, the record shown before the insert.
    std::swap(FActiveBuffer, FScratchBuffer);
    FHasRecord = FSavedHadRecord;
    FCursorOnActive = false;
    // An empty dataset before the insert ends with both ends flagged again.
    FEof = FBof = !FHasRecord;
  } else {
    Resync();
  }
  Notify(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting an unposted insert only cancels it.
  if (FState == dsInsert) return Cancel();
  if (!FHasRecord) DatabaseError("Cannot perform this operation on an empty dataset", this);
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  Notify(BeforeDelete);
  Notify(BeforeScroll);
  InternalDelete();
  SetState(dsBrowse);
  Resync();
  Notify(AfterDelete);
  Notify(AfterScroll);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  InternalRefresh();
  Resync();
}

TRecordBuffer TDataSet::GetActiveRecordBuffer() {
  switch (FState) {
    case dsBrowse:
      // In browse mode with no record there is no buffer; in edit or insert the active buffer is
      // always returned.
      return FHasRecord ? FActiveBuffer.get() : nullptr;
    case dsEdit:
    case dsInsert:
      return FActiveBuffer.get();
    default:
      return nullptr;
  }
}

void TDataSet::FieldChanged(TField& field) {
  // The handler is optional; a field without one changes silently.
  if (field.OnChange) field.OnChange(field);
}

}  // namespace vev
