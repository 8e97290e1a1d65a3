/*
 * Holds one typed value as a byte buffer, with its base field type, a null flag, a size and a flag
 * telling whether the buffer is owned or only linked to memory owned elsewhere. Typed setters go
 * through StoreTyped and typed getters through ReadTyped, and both call ConvertValue when the
 * stored type differs from the requested one. Compare picks a common type with GetResultDataType,
 * converts each side into it as needed and orders the bytes in CompareInType. The serialised form
 * is a type byte, a null-flag byte, a 4-byte size and the data. Every path that replaces the
 * buffer first calls Clear or FreeBuffer, which releases only owned memory.
 */
#include "engine/types/variant.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/types/value_convert.h"
#include "platform/collation.h"

namespace vev {

namespace {

// Every allocation, reallocation, block-size query and release in this file goes through this one
// manager, so any buffer handed to a variant as owned must come from it.
TVEVMemoryManager& Mem() { return TVEVMemoryManager::Instance(); }

// Raised by the typed getters (through ReadTyped) when no value is held; the string getters return
// empty text instead.
[[noreturn]] void ValueIsNull() { throw EVEVException(err::ValueIsNull); }

// Text of a value as a view over its buffer: ANSI text up to its first zero byte, wide text up
// to its first zero unit, the BLOB text types whole. Never reads past `size` bytes.
std::string_view AnsiView(const uint8_t* p, int32_t size, TVEVBaseFieldType type) {
  // A null pointer or a non-positive size gives an empty view. For example, the 5 bytes "ab\0cd"
  // give "ab" as bftVarchar but all 5 bytes as bftClob.
  if (p == nullptr || size <= 0) return {};
  const auto* s = reinterpret_cast<const char*>(p);
  if (type == bftClob || type == bftBlob) return {s, static_cast<size_t>(size)};
  const void* zero = std::memchr(s, 0, size);
  return {s, zero ? static_cast<size_t>(static_cast<const char*>(zero) - s)
                  : static_cast<size_t>(size)};
}

// Takes size / 2 UTF-16 units and drops an odd trailing byte: 7 bytes give 3 units. Fewer than 2
// bytes give empty text. Filling a caller's string lets it reuse its capacity.
void WideTextInto(const uint8_t* p, int32_t size, TVEVBaseFieldType type, std::u16string& w) {
  if (p == nullptr || size < 2) {
    w.clear();
    return;
  }
  w.resize(static_cast<size_t>(size) / 2);
  std::memcpy(w.data(), p, w.size() * 2);
  // c_str() is terminated after the copied units, so the length stops at the first zero unit or at
  // the end of the data.
  if (type != bftWideClob) w.resize(std::char_traits<char16_t>::length(w.c_str()));
}

std::u16string WideText(const uint8_t* p, int32_t size, TVEVBaseFieldType type) {
  std::u16string w;
  WideTextInto(p, size, type, w);
  return w;
}

// An integer, date or time value widened to 64 bits by the type's signedness.
int64_t ReadInt(const uint8_t* p, TVEVBaseFieldType t) {
  // The caller must already have checked that p holds the type's fixed size. memcpy reads the
  // bytes without assuming that the buffer is aligned.
  switch (t) {
    case bftSignedInt8:
      return static_cast<int8_t>(p[0]);
    case bftUnsignedInt8:
      return p[0];
    case bftSignedInt16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case bftUnsignedInt16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case bftUnsignedInt32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case bftSignedInt64: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: {  // bftSignedInt32, bftDate, bftTime
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// For bftExtended, 10 bytes are copied into a zeroed long double, so any further bytes of v stay
// zero.
long double ReadFloat(const uint8_t* p, TVEVBaseFieldType t) {
  switch (t) {
    case bftSingle: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case bftExtended: {
      long double v = 0;
      std::memcpy(&v, p, 10);
      return v;
    }
    default: {  // bftDouble, bftCurrency
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// Uses only operator<, so when either float is NaN neither test holds and the pair compares equal.
template <typename T>
TVEVCompareResult Order(T a, T b) {
  return a < b ? cmprLower : (b < a ? cmprGreater : cmprEqual);
}

// Only the sign of the collation result matters: -7 and -1 both give cmprLower.
TVEVCompareResult FromCollation(int r) {
  return r < 0 ? cmprLower : (r > 0 ? cmprGreater : cmprEqual);
}

// The exception carries where the read started, the stream size, the bytes asked for and the bytes
// obtained.
[[noreturn]] void StreamReadFailure(const TVEVErrorDef& error, int64_t position, int64_t size,
                                    int64_t block, int64_t got) {
  throw EVEVException(error, {position, size, block, got});
}

// The position is taken before the read so that the error reports where the block began. Any short
// count, including 0 at the end of the stream, raises the given error.
void ReadExact(TVEVValueStream& stream, void* buffer, int64_t count, const TVEVErrorDef& error) {
  const int64_t position = stream.Position();
  const int64_t got = stream.Read(buffer, count);
  if (got != count) StreamReadFailure(error, position, stream.Size(), count, got);
}

// Mirrors ReadExact: a write that moves fewer bytes than asked raises with the start position,
// stream size, count and bytes written.
void WriteExact(TVEVValueStream& stream, const void* buffer, int64_t count,
                const TVEVErrorDef& error) {
  const int64_t position = stream.Position();
  const int64_t put = stream.Write(buffer, count);
  if (put != count) throw EVEVException(error, {position, stream.Size(), count, put});
}

// One side of a comparison in the common type: the original bytes, or a converted copy that
// the side owns.
struct TCompareSide {
  // Points into the variant's own buffer or into Owned. Owned is null when no conversion took
  // place.
  const uint8_t* P;
  int32_t Size;
  TVEVBaseFieldType Type;
  TVEVMemPtr Owned;
};

// Orders two sides already in type `common`. A fixed-size side shorter than its type raises
// CompareValueMissing.
TVEVCompareResult CompareInType(TVEVBaseFieldType common, const TCompareSide& l,
                                const TCompareSide& r, bool caseInsensitive,
                                int32_t compareLength) {
  // Checks that both sides hold at least n bytes before the fixed-size reads below.
  const auto needs = [&](int32_t n) {
    if (l.Size < n || r.Size < n) throw EVEVException(err::CompareValueMissing);
  };
  switch (common) {
    case bftChar:
    case bftVarchar:
    case bftClob: {
      std::string_view a = AnsiView(l.P, l.Size, l.Type), b = AnsiView(r.P, r.Size, r.Type);
      // The prefix length counts characters, which are bytes here. For example, with length 3,
      // "abcdef" and "abc" compare equal.
      if (compareLength >= 0) {
        a = a.substr(0, static_cast<size_t>(compareLength));
        b = b.substr(0, static_cast<size_t>(compareLength));
      }
      return FromCollation(CollateCompareAnsi(a, b, caseInsensitive));
    }
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob: {
      // Copied out (a linked record buffer need not be aligned for UTF-16 units) into
      // buffers that each thread reuses.
      thread_local std::u16string a, b;
      WideTextInto(l.P, l.Size, l.Type, a);
      WideTextInto(r.P, r.Size, r.Type, b);
      // Cut in UTF-16 units, the same count that StrLen gives for wide text.
      if (compareLength >= 0) {
        a.resize(std::min(a.size(), static_cast<size_t>(compareLength)));
        b.resize(std::min(b.size(), static_cast<size_t>(compareLength)));
      }
      return FromCollation(CollateCompare(a, b, caseInsensitive));
    }
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32:
    case bftDate:
    case bftTime:
      needs(FixedDataSize(common));
      // Every type here fits a signed 64-bit value, so one signed comparison orders them all.
      return Order(ReadInt(l.P, common), ReadInt(r.P, common));
    // Ordered by the Date field first, and by the Time field only when the dates match.
    case bftDateTime: {
      needs(8);
      TVEVDateTime a, b;
      std::memcpy(&a, l.P, 8);
      std::memcpy(&b, r.P, 8);
      return a.Date != b.Date ? Order(a.Date, b.Date) : Order(a.Time, b.Time);
    }
    // All four are widened to long double, so one comparison serves single, double, extended and
    // currency.
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
      needs(FixedDataSize(common));
      return Order(ReadFloat(l.P, common), ReadFloat(r.P, common));
    // Any nonzero word counts as true, so 0x0001 and 0xFFFF are equal, and false orders before
    // true.
    case bftLogical: {
      needs(2);
      uint16_t a, b;
      std::memcpy(&a, l.P, 2);
      std::memcpy(&b, r.P, 2);
      return Order(a != 0, b != 0);
    }
    // Every base type that has no case above, including the BLOB types, reaches this and is
    // reported by its SQL name.
    default:
      throw EVEVException(err::CompareTypeUnknown, {BaseFieldTypeToSQLName(common)});
  }
}

}  // namespace

// --- Byte stream ---

int64_t TVEVBytesStream::Read(void* buffer, int64_t count) {
  // Copies at most what lies between the position and the end. For example, with Size 10, position
  // 8 and count 5, it copies 2 bytes and moves the position to 10.
  if (count <= 0 || FPosition < 0 || FPosition >= Size()) return 0;
  const int64_t n = std::min(count, Size() - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

// A position past the end grows the vector first, and resize zero-fills the gap: with 4 bytes,
// Seek(6) and a 2-byte write, the stream becomes 8 bytes with bytes 4 and 5 zero.
int64_t TVEVBytesStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const auto end = static_cast<size_t>(FPosition + count);
  if (end > FBytes.size()) FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

// --- Life cycle ---

TVEVVariant::TVEVVariant(TVEVBaseFieldType dataType) { SetTypeField(dataType); }

// Delegates to the type constructor so that the type state is set, then copies MaxStrLen before
// Assign so that Assign cuts text to that limit. Passing true makes the copy own its data.
TVEVVariant::TVEVVariant(const TVEVVariant& other) : TVEVVariant(other.FDataType) {
  FMaxStrLen = other.FMaxStrLen;
  Assign(&other, true);
}

// The buffer pointer is taken over and then nulled in the source before Clear, so Clear cannot
// free the moved buffer. The source is left null, with size 0 and its type kept.
TVEVVariant::TVEVVariant(TVEVVariant&& other) noexcept
    : FDataType(other.FDataType),
      FIsNull(other.FIsNull),
      FDataSize(other.FDataSize),
      FPData(other.FPData),
      FIsDataLinked(other.FIsDataLinked),
      FMaxStrLen(other.FMaxStrLen),
      FIsBLOB(other.FIsBLOB) {
  other.FPData = nullptr;
  other.Clear(other.FDataType);
}

// MaxStrLen is taken from the source before Assign, so the text is cut to the source's limit and
// not to this variant's earlier one.
TVEVVariant& TVEVVariant::operator=(const TVEVVariant& other) {
  if (this != &other) {
    FMaxStrLen = other.FMaxStrLen;
    Assign(&other, true);
  }
  return *this;
}

// Releases this variant's own buffer first (a linked one is left alone), then takes over the
// source's state just as the move constructor does.
TVEVVariant& TVEVVariant::operator=(TVEVVariant&& other) noexcept {
  if (this != &other) {
    FreeBuffer();
    FDataType = other.FDataType;
    FIsNull = other.FIsNull;
    FDataSize = other.FDataSize;
    FPData = other.FPData;
    FIsDataLinked = other.FIsDataLinked;
    FMaxStrLen = other.FMaxStrLen;
    FIsBLOB = other.FIsBLOB;
    other.FPData = nullptr;
    other.Clear(other.FDataType);
  }
  return *this;
}

TVEVVariant::~TVEVVariant() { FreeBuffer(); }

// A linked buffer belongs to its provider and is never released here, but the pointer is reset in
// both cases.
void TVEVVariant::FreeBuffer() noexcept {
  // FreeMem wipes the whole block first while the wipe flag is set.
  if (FPData != nullptr && !FIsDataLinked) {
    BestEffort("a foreign pointer owns nothing to free, and a release never throws",
               [&] { Mem().FreeMem(FPData); });
  }
  FPData = nullptr;
}

// Afterwards the variant holds no buffer, its size is 0, it counts as owned and null, and it has
// the given type.
void TVEVVariant::Clear(TVEVBaseFieldType dataType) {
  FreeBuffer();
  SetTypeField(dataType);
  FDataSize = 0;
  FIsDataLinked = false;
  FIsNull = true;
}

// Only the flag changes: the buffer, size and type stay. SaveToStream then writes just the header,
// and StrLen of a BLOB still reports the byte size.
void TVEVVariant::SetNull() { FIsNull = true; }

// A non-positive size only marks the value null and keeps the buffer. An owned buffer is
// reallocated. A linked or missing buffer is replaced by a new owned block that receives the
// overlapping prefix, so a linked 8-byte buffer resized to 4 gets its first 4 bytes copied. After
// a positive resize the data is always owned.
void TVEVVariant::SetDataSize(int32_t newSize) {
  if (newSize <= 0) {
    FIsNull = true;
    return;
  }
  if (FPData != nullptr && !FIsDataLinked) {
    FPData = static_cast<uint8_t*>(Mem().ReallocMem(FPData, static_cast<size_t>(newSize)));
  } else {
    auto* p = static_cast<uint8_t*>(Mem().AllocMem(static_cast<size_t>(newSize)));
    if (FPData != nullptr && FDataSize > 0)
      std::memcpy(p, FPData, static_cast<size_t>(std::min(FDataSize, newSize)));
    FPData = p;
    FIsDataLinked = false;
  }
  FDataSize = newSize;
  FIsNull = false;
}

// Takes ownership of a block that must come from the memory manager, because it is later released
// through FreeMem. A null or empty block frees what was passed and leaves a null value of the
// current type.
void TVEVVariant::InternalSetBuffer(uint8_t* buffer, int32_t bufferSize) {
  if (buffer == nullptr || bufferSize <= 0) {
    if (buffer != nullptr) Mem().FreeMem(buffer);
    Clear(FDataType);
    return;
  }
  FreeBuffer();
  FPData = buffer;
  FDataSize = bufferSize;
  FIsDataLinked = false;
  FIsNull = false;
}

// With copyDataFlag set, the current block is reused only when it is owned and its block size is
// exactly size; otherwise the variant is cleared and a new block is taken. memmove allows the
// source to overlap that block. Without copying, the pointer is adopted, and the old buffer is
// cleared only when the pointer differs from it.
void TVEVVariant::SetData(const void* buffer, int32_t size, TVEVBaseFieldType dataType,
                          bool copyDataFlag, bool notLinkedBuffer) {
  if (buffer == nullptr || size <= 0) {
    Clear(dataType);
    return;
  }
  if (copyDataFlag) {
    if (FPData == nullptr || FIsDataLinked ||
        Mem().BlockSize(FPData) != static_cast<size_t>(size)) {
      Clear(dataType);
      FPData = static_cast<uint8_t*>(Mem().GetMem(static_cast<size_t>(size)));
    }
    std::memmove(FPData, buffer, static_cast<size_t>(size));
  } else {
    if (buffer != FPData) Clear(dataType);
    FPData = static_cast<uint8_t*>(const_cast<void*>(buffer));
  }
  FDataSize = size;
  SetTypeField(dataType);
  FIsNull = false;
  // The buffer is linked only when neither copyDataFlag nor notLinkedBuffer is set. With
  // notLinkedBuffer, an adopted pointer is owned and will be freed through the memory manager.
  FIsDataLinked = !(notLinkedBuffer || copyDataFlag);
}

// A maxSize of -1 copies the whole value, any other negative value copies nothing, and otherwise
// the smaller size wins: a 10-byte value with maxSize 4 copies 4 bytes. A null value leaves the
// target untouched and returns false.
bool TVEVVariant::CopyDataToAddress(void* buffer, int32_t maxSize) const {
  if (IsNull()) return false;
  const int32_t n = maxSize == -1 ? FDataSize : std::min(FDataSize, std::max(maxSize, 0));
  std::memcpy(buffer, FPData, static_cast<size_t>(n));
  return true;
}

// --- Typed storage ---

void TVEVVariant::StoreTyped(const void* bytes, int32_t size, TVEVBaseFieldType valueType) {
  // The fast path overwrites an owned block in place when the incoming type equals the stored
  // non-text type and both the size and the block size match exactly.
  const bool isText = IsStringFieldType(valueType);
  if (valueType == FDataType && FPData != nullptr && !IsStringFieldType(FDataType) &&
      !FIsDataLinked && FDataSize == size && Mem().BlockSize(FPData) == static_cast<size_t>(size)) {
    std::memcpy(FPData, bytes, static_cast<size_t>(size));  // same fixed-size type: in place
    FIsNull = false;
    return;
  }
  // An empty text is never stored (checked before the BLOB case, which would keep a lone
  // terminator otherwise).
  const int32_t terminator = IsWideStringFieldType(valueType) ? 2 : 1;
  if (isText && size <= terminator) {
    Clear(valueType);
    return;
  }
  // A BLOB variant is reset to the incoming type before the declared-type reset below.
  if (FIsBLOB) Clear(valueType);
  // Otherwise the variant keeps its declared type, and a variant of unknown type takes the value's
  // type.
  Clear(FDataType == bftUnknown ? valueType : FDataType);
  if (FDataType == valueType) {
    SetData(bytes, size, valueType, true);
    return;
  }
  // Stores the value converted to the declared type; for example, SetAsInteger on a bftVarchar
  // variant stores the number as text. The converted block's ownership passes to the variant.
  TVEVConvertedValue converted =
      ConvertValue(static_cast<const uint8_t*>(bytes), size, valueType, FDataType);
  InternalSetBuffer(converted.Data.release(), converted.Size);
}

// With the same type, the stored size must be at least the requested size and exactly that many
// bytes are copied. Otherwise the value is converted and only min(size, converted size) bytes are
// copied, so the rest of out keeps whatever the caller put there.
void TVEVVariant::ReadTyped(TVEVBaseFieldType wanted, void* out, int32_t size) const {
  if (IsNull()) ValueIsNull();
  if (wanted == FDataType) {
    if (FDataSize < size)
      throw EVEVException(err::CastStepFailed,
                          {BaseFieldTypeToSQLName(FDataType), BaseFieldTypeToSQLName(wanted)});
    std::memcpy(out, FPData, static_cast<size_t>(size));
    return;
  }
  const TVEVConvertedValue converted = ConvertValue(FPData, FDataSize, FDataType, wanted);
  std::memcpy(out, converted.Data.get(), static_cast<size_t>(std::min(size, converted.Size)));
}

// Each getter starts from a value-initialised CType, so bytes that a short conversion does not
// fill stay zero.
#define VEV_SCALAR_ACCESSORS(Name, CType, BaseType) \
  CType TVEVVariant::As##Name() const {             \
    CType v{};                                      \
    ReadTyped(BaseType, &v, sizeof v);              \
    return v;                                       \
  }                                                 \
  void TVEVVariant::SetAs##Name(CType value) { StoreTyped(&value, sizeof value, BaseType); }

// Currency travels as an 8-byte double, the same width as bftDouble.
VEV_SCALAR_ACCESSORS(Shortint, int8_t, bftSignedInt8)
VEV_SCALAR_ACCESSORS(Smallint, int16_t, bftSignedInt16)
VEV_SCALAR_ACCESSORS(Integer, int32_t, bftSignedInt32)
VEV_SCALAR_ACCESSORS(Int64, int64_t, bftSignedInt64)
VEV_SCALAR_ACCESSORS(Byte, uint8_t, bftUnsignedInt8)
VEV_SCALAR_ACCESSORS(Word, uint16_t, bftUnsignedInt16)
VEV_SCALAR_ACCESSORS(Cardinal, uint32_t, bftUnsignedInt32)
VEV_SCALAR_ACCESSORS(Single, float, bftSingle)
VEV_SCALAR_ACCESSORS(Double, double, bftDouble)
VEV_SCALAR_ACCESSORS(VEVDate, int32_t, bftDate)
VEV_SCALAR_ACCESSORS(VEVTime, int32_t, bftTime)
VEV_SCALAR_ACCESSORS(VEVDateTime, TVEVDateTime, bftDateTime)
VEV_SCALAR_ACCESSORS(Currency, double, bftCurrency)
#undef VEV_SCALAR_ACCESSORS

long double TVEVVariant::AsExtended() const {
  // Reads 10 bytes into a zeroed long double, so a wider long double keeps zero in its remaining
  // bytes.
  long double v = 0;
  ReadTyped(bftExtended, &v, 10);
  return v;
}

// The buffer is sized to long double and zeroed, and only its first 10 bytes are stored.
void TVEVVariant::SetAsExtended(long double value) {
  uint8_t bytes[sizeof(long double)] = {};
  std::memcpy(bytes, &value, sizeof value);
  StoreTyped(bytes, 10, bftExtended);
}

bool TVEVVariant::AsBoolean() const {
  uint16_t v = 0;
  ReadTyped(bftLogical, &v, 2);
  return v != 0;
}

// True is stored with every bit set, and false as zero; AsBoolean accepts any nonzero word.
void TVEVVariant::SetAsBoolean(bool value) {
  const uint16_t v = value ? 0xFFFF : 0;
  StoreTyped(&v, 2, bftLogical);
}

// A null value returns empty text instead of throwing. ANSI and BLOB data are read directly, and
// any other type is converted to bftVarchar first.
std::string TVEVVariant::AsString() const {
  if (IsNull()) return {};
  if (IsAnsiStringFieldType(FDataType) || FDataType == bftBlob)
    return std::string(AnsiView(FPData, FDataSize, FDataType));
  const TVEVConvertedValue converted = ConvertValue(FPData, FDataSize, FDataType, bftVarchar);
  return std::string(AnsiView(converted.Data.get(), converted.Size, bftVarchar));
}

// The size includes the terminator, so "abc" is stored as 4 bytes. Empty input is sent as a lone
// terminator, which StoreTyped turns into a null value.
void TVEVVariant::SetAsString(std::string_view value) {
  if (value.empty()) {
    StoreTyped("", 1, bftVarchar);
    return;
  }
  std::string text(value);
  StoreTyped(text.c_str(), static_cast<int32_t>(text.size() + 1), bftVarchar);
}

std::u16string TVEVVariant::AsWideString() const {
  if (IsNull()) return {};
  if (IsWideStringFieldType(FDataType)) return WideText(FPData, FDataSize, FDataType);
  const TVEVConvertedValue converted = ConvertValue(FPData, FDataSize, FDataType, bftWideVarchar);
  return WideText(converted.Data.get(), converted.Size, bftWideVarchar);
}

// The size counts the terminating unit, so "ab" is sent as 6 bytes, while empty input is sent as 2
// bytes and becomes null in StoreTyped.
void TVEVVariant::SetAsWideString(std::u16string_view value) {
  std::u16string text(value);
  StoreTyped(text.c_str(), static_cast<int32_t>(2 * (text.size() + 1)), bftWideVarchar);
}

// When CalendarToVEVDateTime yields no value, CastStepFailed is raised naming double as the source
// type and the target as the destination.
static TVEVDateTime CalendarOrFail(double value, TVEVBaseFieldType target) {
  const auto dt = CalendarToVEVDateTime(value);
  if (!dt)
    throw EVEVException(err::CastStepFailed,
                        {BaseFieldTypeToSQLName(bftDouble), BaseFieldTypeToSQLName(target)});
  return *dt;
}

// The setters keep only one field of the converted date-time: Date for a date and Time for a time.
double TVEVVariant::AsTDate() const { return VEVDateToCalendar(AsVEVDate()); }
void TVEVVariant::SetAsTDate(double value) { SetAsVEVDate(CalendarOrFail(value, bftDate).Date); }
double TVEVVariant::AsTTime() const { return VEVTimeToCalendar(AsVEVTime()); }
void TVEVVariant::SetAsTTime(double value) { SetAsVEVTime(CalendarOrFail(value, bftTime).Time); }
double TVEVVariant::AsTDateTime() const { return VEVDateTimeToCalendar(AsVEVDateTime()); }
void TVEVVariant::SetAsTDateTime(double value) {
  SetAsVEVDateTime(CalendarOrFail(value, bftDateTime));
}

// A null bftBytes value reports varEmpty, and any other null value reports varNull. Both lambdas
// fill v and return a copy of it.
TVEVVarValue TVEVVariant::AsVariant() const {
  TVEVVarValue v;
  if (IsNull()) {
    v.Kind = FDataType == bftBytes ? varEmpty : varNull;
    return v;
  }
  const auto integer = [&v](uint16_t kind, int64_t value) {
    v.Kind = kind;
    v.Int = value;
    return v;
  };
  const auto number = [&v](uint16_t kind, double value) {
    v.Kind = kind;
    v.Float = value;
    return v;
  };
  switch (FDataType) {
    case bftChar:
    case bftVarchar:
    case bftBlob:
      v.Kind = varString;
      v.Text = AsString();
      return v;
    case bftWideChar:
    case bftWideVarchar:
      v.Kind = varUString;
      v.Wide = AsWideString();
      return v;
    case bftSignedInt8:
      return integer(varShortInt, AsShortint());
    case bftSignedInt16:
      return integer(varSmallint, AsSmallint());
    case bftSignedInt32:
      return integer(varInteger, AsInteger());
    case bftSignedInt64:
      return integer(varInt64, AsInt64());
    case bftUnsignedInt8:
      return integer(varByte, AsByte());
    case bftUnsignedInt16:
      return integer(varWord, AsWord());
    case bftUnsignedInt32:
      return integer(varLongWord, AsCardinal());
    case bftLogical:
      return integer(varBoolean, AsBoolean() ? 1 : 0);
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
      // All four float types go through AsDouble, so an extended value is narrowed to double.
      return number(varDouble, AsDouble());
    case bftDate:
      return number(varDouble, AsTDate());
    case bftTime:
      return number(varDouble, AsTTime());
    // Date and time alone come out as plain doubles, and only a full date-time is tagged varDate.
    case bftDateTime:
      return number(varDate, AsTDateTime());
    case bftBytes:
      v.Kind = varArray | varByte;
      v.Bytes.assign(FPData, FPData + FDataSize);
      return v;
    default:
      throw EVEVException(err::VariantReadTypeUnsupported, {BaseFieldTypeToSQLName(FDataType)});
  }
}

// Kinds in the custom range are stored through their Text. Integer kinds are cast to the target
// width, so Int 300 given as varByte stores 44.
void TVEVVariant::SetAsVariant(const TVEVVarValue& value) {
  const uint16_t kind = value.Kind;
  if (kind >= kVarFirstCustom && kind <= kVarLastCustom) {
    SetAsString(value.Text);
    return;
  }
  switch (kind) {
    // Only the null flag is set, so the buffer, size and type stay in place.
    case varNull:
      SetNull();
      return;
    case varSmallint:
      return SetAsSmallint(static_cast<int16_t>(value.Int));
    case varInteger:
      return SetAsInteger(static_cast<int32_t>(value.Int));
    case varShortInt:
      return SetAsShortint(static_cast<int8_t>(value.Int));
    case varByte:
      return SetAsByte(static_cast<uint8_t>(value.Int));
    case varWord:
      return SetAsWord(static_cast<uint16_t>(value.Int));
    case varLongWord:
      return SetAsCardinal(static_cast<uint32_t>(value.Int));
    case varInt64:
      return SetAsInt64(value.Int);
    case varSingle:
      return SetAsSingle(static_cast<float>(value.Float));
    case varDouble:
      return SetAsDouble(value.Float);
    case varCurrency:
      return SetAsCurrency(value.Float);
    case varDate:
      return SetAsTDateTime(value.Float);
    case varOleStr:
    case varUString:
      return SetAsWideString(value.Wide);
    case varBoolean:
      return SetAsBoolean(value.Int != 0);
    case varString:
    case varStrArg:
      return SetAsString(value.Text);
    case varArray | varByte:
      if (value.Bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EVEVException(err::VariantWriteTypeUnsupported, {std::to_string(kind)});
      SetData(value.Bytes.data(), static_cast<int32_t>(value.Bytes.size()), bftBytes, true);
      return;
    default:
      throw EVEVException(err::VariantWriteTypeUnsupported, {std::to_string(kind)});
  }
}

// --- Operations ---

void TVEVVariant::Assign(const TVEVVariant* source, bool copyDataFlag, bool /*assignName*/) {
  // The variant is cleared before the source is checked, so a null source leaves it cleared and
  // then raises.
  if (source == this) return;
  Clear(FDataType);
  if (source == nullptr) throw EVEVException(err::VariantAssignSourceNil);
  SetTypeField(source->FDataType);
  FDataSize = source->FDataSize;
  FIsNull = source->FIsNull;
  FIsDataLinked = !copyDataFlag;
  // A limit already set on this variant wins, and a zero limit takes the source's.
  if (FMaxStrLen == 0) FMaxStrLen = source->FMaxStrLen;

  // A source without data yields an owned, empty, null value.
  if (source->FPData == nullptr || FDataSize <= 0) {
    FIsDataLinked = false;
    FDataSize = 0;
    FIsNull = true;
    return;
  }
  // The limit w * (MaxStrLen + 1) leaves room for the terminator, and the result keeps at least
  // one character unit. For example, MaxStrLen 3 on a 10-byte ANSI text "abcdefghi\0" gives 4
  // bytes, "abc\0", while a 2-byte "a\0" stays 2 bytes.
  if (FMaxStrLen > 0 && IsStringFieldType(FDataType)) {
    // Cut the text to MaxStrLen characters; the copy is always owned.
    const int32_t w = IsWideStringFieldType(FDataType) ? 2 : 1;
    const int64_t limit = static_cast<int64_t>(w) * (static_cast<int64_t>(FMaxStrLen) + 1);
    const auto size =
        static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(FDataSize, limit), w));
    FPData = static_cast<uint8_t*>(Mem().AllocMem(static_cast<size_t>(size)));
    std::memcpy(FPData, source->FPData, static_cast<size_t>(std::min(size, FDataSize)));
    std::memset(FPData + size - w, 0, static_cast<size_t>(w));
    FDataSize = size;
    FIsDataLinked = false;
    return;
  }
  // A linked copy shares the source's pointer, so the source's buffer has to outlive this variant.
  if (!copyDataFlag) {
    FPData = source->FPData;
    return;
  }
  // A BLOB buffer may hold more than DataSize bytes; the whole owned block is duplicated.
  size_t size = static_cast<size_t>(FDataSize);
  // For a BLOB from an owned source, the larger of DataSize and the source's block size is copied,
  // and FDataSize keeps the source's value.
  if (FIsBLOB && !source->FIsDataLinked) size = std::max(size, Mem().BlockSize(source->FPData));
  FPData = static_cast<uint8_t*>(Mem().GetMem(size));
  std::memcpy(FPData, source->FPData, size);
}

// ConvertValue runs before Clear, so a failed conversion raises while the variant still holds its
// old value. Fixed and varying text of the same width only change their type label.
void TVEVVariant::Cast(TVEVBaseFieldType newDataType) {
  if (newDataType == FDataType) return;
  if (IsNull()) {
    Clear(newDataType);
    return;
  }
  const auto relabel = [&](TVEVBaseFieldType a, TVEVBaseFieldType b) {
    return (FDataType == a && newDataType == b) || (FDataType == b && newDataType == a);
  };
  if (relabel(bftChar, bftVarchar) || relabel(bftWideChar, bftWideVarchar)) {
    SetTypeField(newDataType);
    return;
  }
  TVEVConvertedValue converted = ConvertValue(FPData, FDataSize, FDataType, newDataType);
  Clear(newDataType);
  InternalSetBuffer(converted.Data.release(), converted.Size);
}

// Unlike Cast, a conversion failure does not propagate: the variant becomes a null value of the
// new type.
void TVEVVariant::SetDataType(TVEVBaseFieldType newDataType) {
  try {
    Cast(newDataType);
  } catch (const EVEVException&) {
    Clear(newDataType);
  }
}

// A BLOB returns its byte size even when it is marked null. A null or non-text value returns -1.
// Text returns its characters up to the first zero, or all of them for the clob types.
int32_t TVEVVariant::StrLen() const {
  if (FIsBLOB) return FDataSize;
  if (IsNull() || !IsStringFieldType(FDataType)) return -1;
  if (IsWideStringFieldType(FDataType))
    return static_cast<int32_t>(WideText(FPData, FDataSize, FDataType).size());
  return static_cast<int32_t>(AnsiView(FPData, FDataSize, FDataType).size());
}

TVEVCompareResult TVEVVariant::CompareMemoAndAnsiString(TTextSide textSide, const TVEVVariant& str,
                                                        TVEVCompareOptions options) const {
  // The BLOB becomes text of the text side's type. Memo content is read as text of its own
  // width and narrowed or widened; a plain BLOB's bytes are taken as they are.
  const TVEVBaseFieldType textType = str.FDataType;
  TVEVVariant asText(textType);
  if (!IsNull()) {
    if (FDataType == bftBlob) {
      // The BLOB's bytes are cut to whole characters and w bytes are added past them: a 7-byte
      // BLOB compared with wide text keeps 6 bytes in an 8-byte block.
      const int32_t w = IsWideStringFieldType(textType) ? 2 : 1;
      const int32_t size = FDataSize / w * w;
      auto* p = static_cast<uint8_t*>(Mem().AllocMem(static_cast<size_t>(size + w)));
      std::memcpy(p, FPData, static_cast<size_t>(size));
      asText.InternalSetBuffer(p, size + w);
    } else if (IsWideStringFieldType(FDataType) == IsWideStringFieldType(textType)) {
      const int32_t w = IsWideStringFieldType(textType) ? 2 : 1;
      auto* p = static_cast<uint8_t*>(Mem().AllocMem(static_cast<size_t>(FDataSize + w)));
      std::memcpy(p, FPData, static_cast<size_t>(FDataSize));
      asText.InternalSetBuffer(p, FDataSize + w);
    } else {
      TVEVConvertedValue converted = ConvertValue(FPData, FDataSize, FDataType, textType);
      asText.InternalSetBuffer(converted.Data.release(), converted.Size);
    }
  }
  // The call order follows textSide, so the result keeps the sign of the Compare call that was
  // made first.
  if (textSide == TTextSide::Left) return str.Compare(asText, options);
  return asText.Compare(str, options);
}

// A mixed BLOB and text pair is routed through a text conversion. Otherwise two non-null values
// are compared by content. Without NullsAsResults, a null orders below any value and two nulls are
// equal; with it, each null case gets its own result.
TVEVCompareResult TVEVVariant::Compare(const TVEVVariant& value, TVEVCompareOptions options) const {
  const bool leftNull = IsNull(), rightNull = value.IsNull();
  if (!leftNull && !rightNull && FIsBLOB != value.FIsBLOB) {
    if (FIsBLOB && IsStringFieldType(value.FDataType))
      return CompareMemoAndAnsiString(TTextSide::Right, value, options);
    if (value.FIsBLOB && IsStringFieldType(FDataType))
      return value.CompareMemoAndAnsiString(TTextSide::Left, *this, options);
  }
  if (!leftNull && !rightNull) return CompareValues(value, options);
  if (!options.NullsAsResults) {
    if (leftNull && rightNull) return cmprEqual;
    return leftNull ? cmprLower : cmprGreater;
  }
  return leftNull && rightNull ? cmprBothNull : (leftNull ? cmprLeftNull : cmprRightNull);
}

TVEVCompareResult TVEVVariant::CompareValues(const TVEVVariant& value,
                                             TVEVCompareOptions options) const {
  // Values of different types are compared in the type that GetResultDataType picks, and a pair
  // with no such type raises CompareIncompatibleTypes.
  TVEVBaseFieldType common = FDataType;
  if (value.FDataType != FDataType) {
    common = GetResultDataType(FDataType, value.FDataType);
    if (common == bftUnknown)
      throw EVEVException(err::CompareIncompatibleTypes, {BaseFieldTypeToSQLName(FDataType),
                                                          BaseFieldTypeToSQLName(value.FDataType)});
  }
  const auto side = [&](const TVEVVariant& v) {
    TCompareSide s{v.FPData, v.FDataSize, v.FDataType, nullptr};
    // Text of the same width as the common type is kept as it is, so bftChar against bftVarchar is
    // compared without copying.
    const bool keepText = IsStringFieldType(v.FDataType) && IsStringFieldType(common) &&
                          IsWideStringFieldType(v.FDataType) == IsWideStringFieldType(common);
    if (v.FDataType != common && !keepText) {
      TVEVConvertedValue c;
      try {
        c = ConvertValue(v.FPData, v.FDataSize, v.FDataType, common);
      } catch (const EVEVException&) {
        throw EVEVException(err::CompareValueMissing);
      }
      // The elements of a braced list are evaluated in order, so P takes the pointer before Owned
      // takes the block, and the pointer stays valid while the side lives.
      s = TCompareSide{c.Data.get(), c.Size, common, std::move(c.Data)};
    }
    return s;
  };
  // A prefix comparison over the right side's characters; -1 compares whole texts.
  const int32_t compareLength = options.PartialKey ? value.StrLen() : -1;
  const TCompareSide l = side(*this), r = side(value);
  return CompareInType(common, l, r, options.CaseInsensitive, compareLength);
}

// Text counts as ANSI only when every unit is below 256. bftWideClob becomes bftClob, and every
// other wide type becomes bftChar. SetDataType means that a failed conversion leaves a null value
// instead of raising.
void TVEVVariant::ConvertWideStringToAnsiStringIfNotUnicode() {
  if (IsNull() || !IsWideStringFieldType(FDataType)) return;
  const std::u16string text = WideText(FPData, FDataSize, FDataType);
  for (char16_t u : text)
    if (u >= 256) return;
  SetDataType(FDataType == bftWideClob ? bftClob : bftChar);
}

// --- Serialised form ---

void TVEVVariant::LoadFromStream(TVEVValueStream& stream) {
  uint8_t type = 0, isNull = 0;
  ReadExact(stream, &type, 1, err::VariantTypeReadFailed);
  if (type > kLastBaseFieldType) throw EVEVException(err::DataTypeUnknown, {std::to_string(type)});
  ReadExact(stream, &isNull, 1, err::VariantNullFlagReadFailed);
  Clear(static_cast<TVEVBaseFieldType>(type));
  if (isNull != 0) return;
  int32_t size = 0;
  ReadExact(stream, &size, 4, err::VariantSizeReadFailed);
  if (size <= 0) return;
  // The stored size must fit in what the stream still holds before anything is allocated.
  const int64_t position = stream.Position();
  const int64_t remaining = std::max<int64_t>(stream.Size() - position, 0);
  // For example, a stored size of 100 with 40 bytes left raises VariantDataReadFailed, reporting
  // 40 as the bytes obtained.
  if (size > remaining)
    StreamReadFailure(err::VariantDataReadFailed, position, stream.Size(), size, remaining);
  TVEVMemPtr data = MakeMemBlock(static_cast<size_t>(size));
  ReadExact(stream, data.get(), size, err::VariantDataReadFailed);
  // The variant takes the block only after the full read has succeeded.
  InternalSetBuffer(data.release(), size);
}

// Writes the layout that LoadFromStream reads. An empty value is saved as null with the flag 0xFF,
// so it is read back as a null of the same type.
void TVEVVariant::SaveToStream(TVEVValueStream& stream) const {
  const uint8_t type = FDataType;
  const bool isNull = IsNull() || FDataSize <= 0;
  const uint8_t nullFlag = isNull ? 0xFF : 0;
  WriteExact(stream, &type, 1, err::VariantTypeWriteFailed);
  WriteExact(stream, &nullFlag, 1, err::VariantNullFlagWriteFailed);
  if (isNull) return;
  WriteExact(stream, &FDataSize, 4, err::VariantSizeWriteFailed);
  WriteExact(stream, FPData, FDataSize, err::VariantDataWriteFailed);
}

// A null value hashes to the all-ones constant. Text hashes only its characters, so the bftChar
// buffers "ab\0xx" and "ab\0yy" hash alike. Wide text hashes its UTF-16 units in memory byte
// order.
uint32_t TVEVVariant::GetBinaryHash() const {
  if (IsNull()) return 0xFFFFFFFFu;
  if (IsStringFieldType(FDataType) && !FIsBLOB) {
    if (IsWideStringFieldType(FDataType)) {
      const std::u16string w = WideText(FPData, FDataSize, FDataType);
      return VEVCrc32(0, w.data(), w.size() * 2);
    }
    const std::string_view a = AnsiView(FPData, FDataSize, FDataType);
    return VEVCrc32(0, a.data(), a.size());
  }
  // Every other type, including BLOB text, hashes its full DataSize bytes.
  return VEVCrc32(0, FPData, static_cast<size_t>(FDataSize));
}

// --- Named values ---

void TVEVSQLParam::SetName(std::u16string_view name) {
  // The name and its checksum are always updated together, so the checksum matches the current
  // name.
  FName = name;
  FNameCRC = NameChecksum(name);
}

// The name is copied only when assignName is set and the source is itself a TVEVSQLParam; a plain
// variant source leaves the name unchanged.
void TVEVSQLParam::Assign(const TVEVVariant* source, bool copyDataFlag, bool assignName) {
  TVEVVariant::Assign(source, copyDataFlag, assignName);
  if (assignName) {
    if (const auto* param = dynamic_cast<const TVEVSQLParam*>(source)) {
      FName = param->FName;
      FNameCRC = param->FNameCRC;
    }
  }
}

}  // namespace vev
