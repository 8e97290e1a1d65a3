// Byte streams of stored definitions.
//
// Table definitions, sequences and views are kept as flat little-endian byte streams built in
// memory and handed whole to the internal-file layer. Every primitive takes the error of the field
// it carries (TVEVFieldError): a failure names the place in the stream where it happened.
//
// Primitive encodings:
//
//   byte, Int32, Int64, double   1, 4, 8, 8 bytes, little-endian
//   flag                         1 byte, written 0x00 / 0xFF, read as true when not 0
//   wide string                  Int32 L (= 2 x UTF-16 units), then L bytes UTF-16LE, no
//                                terminator; a read L <= 0 gives the empty string
//   name list                    Int32 T (total size, itself included), Int32 C (count), then C
//                                entries {Int32 L, L bytes UTF-16LE}; empty list: T = 8, C = 0
//
// The reader never trusts a length or a count: anything that would run past the bytes that
// remain (or is negative where that has no meaning) raises "Cannot read from stream" with the
// field's error before any memory is reserved for it; counts are never trusted to reserve memory.
// Position in that message is where the failed read began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/format.h"
#include "engine/types/value_stream.h"

namespace vev {

// The error a field raises when it cannot be read or written: a table entry, whose text is the
// stream's "Cannot read from stream" / "Cannot write to stream".
class TVEVFieldError {
 public:
  TVEVFieldError(const TVEVErrorDef& error) : LError(&error) {}

  int Code() const { return LError->Code; }
  // Raises the field's error with the stream's position arguments.
  [[noreturn]] void Raise(TVEVFormatArgs args) const;

 private:
  const TVEVErrorDef* LError;
};

// Append-only memory stream. A writer with a capacity refuses to grow past it, which is how a
// fixed-size destination reports a short write ("Cannot write to stream", the field's error).
class TVEVMetaWriter : public TVEVValueStream {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  explicit TVEVMetaWriter(size_t capacity = kUnlimited) : FCapacity(capacity) {}

  void WriteBytes(const void* data, size_t size, TVEVFieldError error);
  void WriteByte(uint8_t value, TVEVFieldError error) { WriteBytes(&value, 1, error); }
  void WriteInt32(int32_t value, TVEVFieldError error);
  void WriteInt64(int64_t value, TVEVFieldError error);
  void WriteDouble(double value, TVEVFieldError error);
  void WriteFlag(bool value, TVEVFieldError error) { WriteByte(value ? 0xFF : 0x00, error); }
  // Length and text form one write each, both under `error`.
  void WriteWideString(std::u16string_view text, TVEVFieldError error);

  // Stream interface, for values that serialise themselves: writes what fits and returns the
  // count; reading a writer gives nothing.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return static_cast<int64_t>(FData.size()); }
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }

  // Records every write as (offset, size, code), code 0 for writes made through the stream
  // interface; lets diagnostics map a stream position back to the field stored there.
  struct TTraceEntry {
    size_t Offset;
    size_t Size;
    int Code;
  };
  void SetTrace(std::vector<TTraceEntry>* trace) { FTrace = trace; }

  const std::vector<uint8_t>& Data() const { return FData; }
  std::vector<uint8_t> Release() { return std::move(FData); }

 private:
  std::vector<uint8_t> FData;
  size_t FCapacity;
  std::vector<TTraceEntry>* FTrace = nullptr;
};

// Reader over bytes it does not own; the bytes must outlive it.
class TVEVMetaReader : public TVEVValueStream {
 public:
  explicit TVEVMetaReader(std::span<const uint8_t> data) : FData(data) {}

  // Stream interface, for values that deserialise themselves: reads what is there (a short
  // count at the end) and returns the count; writing a reader writes nothing.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return static_cast<int64_t>(FPos); }
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  size_t Remaining() const { return FData.size() - FPos; }

  // Reads exactly `size` bytes or raises (error) without moving.
  void ReadBytes(void* dest, size_t size, TVEVFieldError error);
  // Returns a view of the next `size` bytes and skips them, or raises (error) without moving.
  std::span<const uint8_t> Take(size_t size, TVEVFieldError error);
  uint8_t ReadByte(TVEVFieldError error);
  int32_t ReadInt32(TVEVFieldError error);
  int64_t ReadInt64(TVEVFieldError error);
  double ReadDouble(TVEVFieldError error);
  bool ReadFlag(TVEVFieldError error) { return ReadByte(error) != 0; }
  // Length and text are both read under `error`; an odd length keeps its whole units and
  // skips the stray byte.
  std::u16string ReadWideString(TVEVFieldError error);
  // Reads a count of items; raises (error) when it is negative. A count is never used to reserve
  // memory: one larger than the stream can hold fails at the first item that runs past the
  // end, with that item's own error.
  int32_t ReadCount(TVEVFieldError error);

  // Raises the "Cannot read from stream" error for a block of `blockSize` bytes at the current
  // position, of which `bytesRead` were available.
  [[noreturn]] void Fail(TVEVFieldError error, int64_t blockSize, int64_t bytesRead) const;

 private:
  std::span<const uint8_t> FData;
  size_t FPos = 0;
};

// Names in the stored name-list form. Their checksums (upper-cased) are kept alongside.
class TVEVObjectNameArray {
 public:
  TVEVObjectNameArray() = default;
  explicit TVEVObjectNameArray(std::vector<std::u16string> names) : FNames(std::move(names)) {}

  const std::vector<std::u16string>& Names() const { return FNames; }
  size_t Count() const { return FNames.size(); }
  const std::u16string& operator[](size_t i) const { return FNames[i]; }
  void Add(std::u16string name) { FNames.push_back(std::move(name)); }
  void Clear() { FNames.clear(); }
  bool operator==(const TVEVObjectNameArray&) const = default;

  // Size of the stored form, T.
  int64_t StoredSize() const;
  // One block of T bytes (writeError).
  void SaveToStream(TVEVMetaWriter& writer, TVEVFieldError writeError) const;
  // T under sizeError; the remaining T - 4 bytes, and every count and length inside them,
  // under bodyError. T <= 0 gives the empty list.
  void LoadFromStream(TVEVMetaReader& reader, TVEVFieldError sizeError, TVEVFieldError bodyError);

 private:
  std::vector<std::u16string> FNames;
};

}  // namespace vev
