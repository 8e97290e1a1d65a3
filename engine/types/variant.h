// TVEVVariant: the engine's typed value.
//
// A variant holds one value of a base type (field_types.h) in the byte encoding of that type, or
// NULL. Its buffer either belongs to it (allocated from TVEVMemoryManager and freed on Clear, wiped
// first while the wipe flag is set) or is linked: it belongs to somebody else (a record buffer,
// another variant), is never freed or resized here, and must outlive the variant.
//
// Invariants:
//   * IsNull() is true when the NULL flag is set or there is no buffer.
//   * A text value is stored with its terminator: DataSize is characters + 1 for ANSI text and
//     2 * (characters + 1) for wide text. A BLOB value's DataSize is its byte count, without a
//     terminator.
//   * An empty text is never stored: setting a text of length 0 leaves the variant NULL of the
//     requested type.
//   * FIsBLOB always equals IsBLOBFieldType(FDataType).
//
// Typed setters keep the type the variant already has: writing SetAsInteger(42) on a bftVarchar
// variant stores the text "42"; on a bftUnknown variant it stores a bftSignedInt32. Typed getters
// convert the held value to the getter's type; every getter except AsString/AsWideString raises
// "Value is Null" (ValueIsNull) on a NULL value. A failed conversion raises "Cannot cast from '%s'
// to '%s'" (CastStepFailed for a failed step, CastNotConvertible for a pair that does not convert
// or an empty result).
//
// Serialised form (SaveToStream / LoadFromStream):
//   OFFSET | SIZE     | MEANING
//   0      | 1        | DataType (TVEVBaseFieldType)
//   1      | 1        | IsNull: 0 = has a value, else NULL (written as 0xFF)
//   2      | 4        | DataSize, Int32 (only when not NULL)
//   6      | DataSize | the value bytes (only when not NULL)
//
// Not thread-safe: one thread uses a variant at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/date_time.h"
#include "engine/types/field_types.h"
#include "engine/types/value_stream.h"

namespace vev {

enum TVEVCompareResult : uint8_t {
  cmprEqual = 0,
  cmprLower = 1,
  cmprGreater = 2,
  cmprLeftNull = 3,
  cmprRightNull = 4,
  cmprBothNull = 5,
};

// How Compare orders two values. Without NullsAsResults, NULL sorts before every value and equals
// NULL; with it, the result names which side is NULL. With PartialKey, text is compared over the
// right side's length (a prefix match).
struct TVEVCompareOptions {
  bool NullsAsResults = false;
  bool CaseInsensitive = false;
  bool PartialKey = false;
};

// The platform's variant value, as far as the engine exchanges values with it. Kind numbers are
// the dataset layer's variant kinds; a byte array is varArray | varByte.
enum TVarKind : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varStrArg = 0x0048,
  varString = 0x0100,
  varUString = 0x0102,
  varArray = 0x2000,
};
inline constexpr uint16_t kVarFirstCustom = 0x0110;  // 272
inline constexpr uint16_t kVarLastCustom = 0x07FF;   // 2047

struct TVEVVarValue {
  uint16_t Kind = varEmpty;
  int64_t Int = 0;             // the integer kinds and varBoolean (0 or 1)
  double Float = 0;            // varSingle, varDouble, varCurrency, varDate
  std::string Text;            // varString, varStrArg and custom kinds (ANSI)
  std::u16string Wide;         // varOleStr, varUString
  std::vector<uint8_t> Bytes;  // varArray | varByte, indexed from 0

  static TVEVVarValue Null() {
    TVEVVarValue v;
    v.Kind = varNull;
    return v;
  }
  bool IsNull() const { return Kind == varNull; }
  bool IsEmpty() const { return Kind == varEmpty; }
};

class TVEVVariant {
 public:
  // A NULL value of `dataType`: no buffer, not linked, MaxStrLen 0.
  explicit TVEVVariant(TVEVBaseFieldType dataType = bftUnknown);
  // Copies are deep (the copy owns its buffer); moves take the buffer over.
  TVEVVariant(const TVEVVariant& other);
  TVEVVariant(TVEVVariant&& other) noexcept;
  TVEVVariant& operator=(const TVEVVariant& other);
  TVEVVariant& operator=(TVEVVariant&& other) noexcept;
  virtual ~TVEVVariant();

  // --- Properties ---
  TVEVBaseFieldType DataType() const { return FDataType; }
  // Casts; a failed conversion silently leaves a NULL value of the new type.
  void SetDataType(TVEVBaseFieldType newDataType);
  TVEVAdvancedFieldType AdvDataType() const { return BaseToAdvancedFieldType(FDataType); }
  int32_t DataSize() const { return FDataSize; }
  bool IsNull() const { return FIsNull || FPData == nullptr; }
  uint8_t* PData() const { return FPData; }
  bool IsDataLinked() const { return FIsDataLinked; }
  bool IsBlob() const { return FIsBLOB; }
  int32_t MaxStrLen() const { return FMaxStrLen; }
  void SetMaxStrLen(int32_t maxStrLen) { FMaxStrLen = maxStrLen; }

  // --- Typed accessors ---
  int8_t AsShortint() const;
  void SetAsShortint(int8_t value);
  int16_t AsSmallint() const;
  void SetAsSmallint(int16_t value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  int64_t AsInt64() const;
  void SetAsInt64(int64_t value);
  uint8_t AsByte() const;
  void SetAsByte(uint8_t value);
  uint16_t AsWord() const;
  void SetAsWord(uint16_t value);
  uint32_t AsCardinal() const;
  void SetAsCardinal(uint32_t value);
  uint32_t AsLongWord() const { return AsCardinal(); }
  void SetAsLongWord(uint32_t value) { SetAsCardinal(value); }
  float AsSingle() const;
  void SetAsSingle(float value);
  double AsDouble() const;
  void SetAsDouble(double value);
  long double AsExtended() const;
  void SetAsExtended(long double value);
  // ANSI (Windows-1252) text; "" for NULL. A BLOB value is returned whole.
  std::string AsString() const;
  void SetAsString(std::string_view value);
  // UTF-16 text; u"" for NULL.
  std::u16string AsWideString() const;
  void SetAsWideString(std::u16string_view value);
  int32_t AsVEVDate() const;
  void SetAsVEVDate(int32_t value);
  int32_t AsVEVTime() const;
  void SetAsVEVTime(int32_t value);
  TVEVDateTime AsVEVDateTime() const;
  void SetAsVEVDateTime(TVEVDateTime value);
  // Calendar values: days since 30 December 1899 with the time of day as fraction.
  double AsTDate() const;
  void SetAsTDate(double value);
  double AsTTime() const;
  void SetAsTTime(double value);
  double AsTDateTime() const;
  void SetAsTDateTime(double value);
  // Stored as a 16-bit value: 0 false, 0xFFFF true (any non-zero value reads as true).
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  bool AsLogical() const { return AsBoolean(); }
  void SetAsLogical(bool value) { SetAsBoolean(value); }
  // The amount as a double.
  double AsCurrency() const;
  void SetAsCurrency(double value);
  // Raises "Unsupported Variant Type %s": VariantReadTypeUnsupported reading a type without a
  // mapping, VariantWriteTypeUnsupported writing an unsupported kind.
  TVEVVarValue AsVariant() const;
  void SetAsVariant(const TVEVVarValue& value);

  // --- Buffer management ---
  // Frees an owned buffer (wiped first while the wipe flag is set), then: no buffer, type =
  // dataType, size 0, not linked, NULL.
  void Clear(TVEVBaseFieldType dataType);
  void Clear() { Clear(FDataType); }
  // Sets only the NULL flag; type and buffer stay.
  void SetNull();
  // 0 sets NULL; otherwise resizes the owned buffer keeping its leading bytes (or allocates
  // one; a linked buffer is replaced by an owned copy) and clears NULL.
  void SetDataSize(int32_t newSize);
  // Adopts `buffer` (allocated by TVEVMemoryManager) as the owned value, not NULL. A null
  // buffer or a size <= 0 clears the value, keeping its type (and frees `buffer`).
  void InternalSetBuffer(uint8_t* buffer, int32_t bufferSize);
  // With copyDataFlag the bytes are copied into an owned buffer (reused when it has exactly
  // `size` bytes); without it the variant points at `buffer`, linked unless notLinkedBuffer
  // (then the variant owns `buffer`, which must come from TVEVMemoryManager).
  void SetData(const void* buffer, int32_t size, TVEVBaseFieldType dataType, bool copyDataFlag,
               bool notLinkedBuffer = false);
  // Copies DataSize bytes (at most maxSize unless it is -1); false and nothing copied when NULL.
  bool CopyDataToAddress(void* buffer, int32_t maxSize) const;

  // --- Operations ---
  // Raises "Nil pointer occured" (VariantAssignSourceNil) when source is null.
  virtual void Assign(const TVEVVariant* source, bool copyDataFlag = true, bool assignName = false);
  // Converts the held value in place; raises the cast failures and then leaves the value as it
  // was. A NULL value only takes the new type.
  void Cast(TVEVBaseFieldType newDataType);

  bool IsNumericDataType() const { return IsNumericFieldType(FDataType); }
  bool IsIntegerDataType() const { return IsIntegerFieldType(FDataType); }
  bool IsStringDataType() const { return IsStringFieldType(FDataType); }
  bool IsWideStringDataType() const { return IsWideStringFieldType(FDataType); }
  bool IsDateTimeDataType() const { return IsDateTimeFieldType(FDataType); }

  // BLOB types: DataSize; non-text types and NULL: -1; text: characters before the terminator.
  int32_t StrLen() const;

  // Compares this value (left) with `value` (right), as `options` say.
  TVEVCompareResult Compare(const TVEVVariant& value, TVEVCompareOptions options = {}) const;
  // Which side the text is on when a BLOB is compared with text.
  enum class TTextSide { Right, Left };
  // The BLOB-against-text case of Compare: this value is the BLOB, `str` the text, which is the
  // right side unless `textSide` says otherwise.
  TVEVCompareResult CompareMemoAndAnsiString(TTextSide textSide, const TVEVVariant& str,
                                             TVEVCompareOptions options) const;

  // A wide value whose every code unit is below 256 becomes ANSI (bftWideChar and
  // bftWideVarchar to bftChar, bftWideClob to bftClob).
  void ConvertWideStringToAnsiStringIfNotUnicode();

  // Raises Variant<Part>ReadFailed ("Cannot read from stream. ...", for the type, NULL flag,
  // size or data) when the stream has fewer bytes than the form needs; the stored size is checked
  // against the bytes that remain before anything is allocated.
  virtual void LoadFromStream(TVEVValueStream& stream);
  // Raises Variant<Part>WriteFailed ("Cannot write to stream. ...") for the part it cannot
  // write.
  virtual void SaveToStream(TVEVValueStream& stream) const;

  // Checksum of the value for distinct-row detection: a fixed constant for NULL, else the engine
  // CRC of the value bytes (text up to its terminator).
  uint32_t GetBinaryHash() const;

 private:
  // Compare of two values that are not NULL, in their common type.
  TVEVCompareResult CompareValues(const TVEVVariant& value, TVEVCompareOptions options) const;

  void FreeBuffer() noexcept;
  void SetTypeField(TVEVBaseFieldType t) {
    FDataType = t;
    FIsBLOB = IsBLOBFieldType(t);
  }
  // Stores a value given in the encoding of `valueType` (the typed-setter algorithm).
  void StoreTyped(const void* bytes, int32_t size, TVEVBaseFieldType valueType);
  // Reads the value converted to `wanted` into `out` (exactly `size` bytes, fixed-size types).
  void ReadTyped(TVEVBaseFieldType wanted, void* out, int32_t size) const;

  TVEVBaseFieldType FDataType = bftUnknown;
  bool FIsNull = true;
  int32_t FDataSize = 0;
  uint8_t* FPData = nullptr;
  bool FIsDataLinked = false;
  int32_t FMaxStrLen = 0;
  bool FIsBLOB = false;
};

// A named value: SQL parameters and session variables. Names match without regard to case
// through NameCRC, the engine CRC of the upper-cased name.
class TVEVSQLParam : public TVEVVariant {
 public:
  using TVEVVariant::TVEVVariant;

  const std::u16string& Name() const { return FName; }
  uint32_t NameCRC() const { return FNameCRC; }
  void SetName(std::u16string_view name);

  // With assignName, a TVEVSQLParam source also gives its name.
  void Assign(const TVEVVariant* source, bool copyDataFlag = true,
              bool assignName = false) override;

 private:
  std::u16string FName;
  uint32_t FNameCRC = 0;
};

}  // namespace vev
