/*
 * Implements the little-endian writer, the reader and the name-list codec. The writer appends to a
 * vector up to an optional capacity and raises the field's error when a whole block will not fit.
 * The reader walks a borrowed span and checks every length against the bytes that remain before
 * copying or allocating. Both also serve the TVEVValueStream interface, where a short read or
 * write returns a count instead of raising. A name list is written as one block; on load its
 * declared block is taken first, and every count and length inside is checked against that block
 * alone.
 */
#include "engine/types/metadata_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"

namespace vev {
namespace {

// Low byte first: u'D' becomes 0x44, 0x00.
void AppendUtf16LE(std::vector<uint8_t>& out, std::u16string_view text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

// Only whole units are kept, so a 5-byte span gives 2 units and ignores the last byte.
std::u16string Utf16LEToString(std::span<const uint8_t> bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

}  // namespace

void TVEVFieldError::Raise(TVEVFormatArgs args) const { throw EVEVException(*LError, args); }

// ---- writer ----

void TVEVMetaWriter::WriteBytes(const void* data, size_t size, TVEVFieldError error) {
  // The min keeps the room from wrapping below zero. With capacity 6 and 4 bytes stored, a 4-byte
  // write finds room 2 and raises with position 4, size 4, block 4 and 2.
  if (size > FCapacity - std::min(FCapacity, FData.size())) {
    const size_t room = FCapacity - std::min(FCapacity, FData.size());
    error.Raise({static_cast<int64_t>(FData.size()), static_cast<int64_t>(FData.size()),
                 static_cast<int64_t>(size), static_cast<int64_t>(room)});
  }
  const auto* p = static_cast<const uint8_t*>(data);
  // The trace entry is taken before the insert, so its offset is where the block begins.
  if (FTrace && size > 0) FTrace->push_back({FData.size(), size, error.Code()});
  FData.insert(FData.end(), p, p + size);
}

int64_t TVEVMetaWriter::Read(void*, int64_t) { return 0; }

// Unlike WriteBytes, this writes as much as fits and reports the count instead of raising; the
// trace marks such writes with code 0.
int64_t TVEVMetaWriter::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const size_t room = FCapacity - std::min(FCapacity, FData.size());
  const size_t n = std::min(static_cast<size_t>(count), room);
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (FTrace && n > 0) FTrace->push_back({FData.size(), n, 0});
  FData.insert(FData.end(), p, p + n);
  return static_cast<int64_t>(n);
}

void TVEVMetaWriter::WriteInt32(int32_t value, TVEVFieldError error) {
  uint8_t b[4];
  PutLE(b, value);
  WriteBytes(b, 4, error);
}

void TVEVMetaWriter::WriteInt64(int64_t value, TVEVFieldError error) {
  uint8_t b[8];
  PutLE(b, value);
  WriteBytes(b, 8, error);
}

void TVEVMetaWriter::WriteDouble(double value, TVEVFieldError error) {
  // Stores the double's bit pattern as an Int64, so it keeps every bit and is read back bit for
  // bit by ReadDouble.
  WriteInt64(std::bit_cast<int64_t>(value), error);
}

void TVEVMetaWriter::WriteWideString(std::u16string_view text, TVEVFieldError error) {
  // The length is in bytes, not units: "ID" is stored as 4 followed by 4 bytes.
  WriteInt32(static_cast<int32_t>(text.size() * 2), error);
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  AppendUtf16LE(bytes, text);
  WriteBytes(bytes.data(), bytes.size(), error);
}

// ---- reader ----

int64_t TVEVMetaReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // At the end of the data this copies what is left and returns the shorter count; position still
  // advances by that count.
  const size_t n = std::min(static_cast<size_t>(count), Remaining());
  if (n > 0) std::memcpy(buffer, FData.data() + FPos, n);
  FPos += n;
  return static_cast<int64_t>(n);
}

int64_t TVEVMetaReader::Write(const void*, int64_t) { return 0; }

// The arguments are, in order, position, total stream size, block size and bytes available.
void TVEVMetaReader::Fail(TVEVFieldError error, int64_t blockSize, int64_t bytesRead) const {
  error.Raise(
      {static_cast<int64_t>(FPos), static_cast<int64_t>(FData.size()), blockSize, bytesRead});
}

std::span<const uint8_t> TVEVMetaReader::Take(size_t size, TVEVFieldError error) {
  // The check comes before FPos moves, so a failed read leaves the position where the read began.
  if (size > Remaining()) {
    // The requested size is capped at INT64_MAX so it fits the int64_t argument.
    Fail(error, static_cast<int64_t>(std::min<size_t>(size, INT64_MAX)),
         static_cast<int64_t>(Remaining()));
  }
  // The view points into the borrowed bytes and is valid only as long as they are.
  auto block = FData.subspan(FPos, size);
  FPos += size;
  return block;
}

void TVEVMetaReader::ReadBytes(void* dest, size_t size, TVEVFieldError error) {
  auto block = Take(size, error);
  if (size > 0) std::memcpy(dest, block.data(), size);
}

uint8_t TVEVMetaReader::ReadByte(TVEVFieldError error) { return Take(1, error)[0]; }

int32_t TVEVMetaReader::ReadInt32(TVEVFieldError error) {
  return GetLE<int32_t>(Take(4, error).data());
}

int64_t TVEVMetaReader::ReadInt64(TVEVFieldError error) {
  return GetLE<int64_t>(Take(8, error).data());
}

double TVEVMetaReader::ReadDouble(TVEVFieldError error) {
  return std::bit_cast<double>(ReadInt64(error));
}

std::u16string TVEVMetaReader::ReadWideString(TVEVFieldError error) {
  const int32_t length = ReadInt32(error);
  if (length <= 0) return {};
  // A positive length goes through Take whole, so a length larger than what remains raises before
  // any string is built.
  return Utf16LEToString(Take(static_cast<size_t>(length), error));
}

int32_t TVEVMetaReader::ReadCount(TVEVFieldError error) {
  const int32_t count = ReadInt32(error);
  if (count < 0) {
    // ReadInt32 has already moved past the 4 count bytes; stepping back makes the error report
    // where the count began.
    FPos -= 4;  // report the count's own position
    Fail(error, count, 4);
  }
  return count;
}

// ---- name list ----

int64_t TVEVObjectNameArray::StoredSize() const {
  // 8 bytes for T and C, then 4 + 2 per unit for each name: {"AB"} gives 8 + 4 + 4 = 16.
  int64_t size = 8;
  for (const auto& name : FNames) size += 4 + 2 * static_cast<int64_t>(name.size());
  return size;
}

void TVEVObjectNameArray::SaveToStream(TVEVMetaWriter& writer, TVEVFieldError writeError) const {
  // The whole list is built in memory and written with one WriteBytes, so a capacity failure
  // raises before any of it reaches the stream.
  std::vector<uint8_t> block(8);
  PutLE(block.data(), static_cast<int32_t>(StoredSize()));
  PutLE(block.data() + 4, static_cast<int32_t>(FNames.size()));
  for (const auto& name : FNames) {
    uint8_t len[4];
    PutLE(len, static_cast<int32_t>(name.size() * 2));
    block.insert(block.end(), len, len + 4);
    AppendUtf16LE(block, name);
  }
  writer.WriteBytes(block.data(), block.size(), writeError);
}

void TVEVObjectNameArray::LoadFromStream(TVEVMetaReader& reader, TVEVFieldError sizeError,
                                         TVEVFieldError bodyError) {
  // Cleared before the first read, so a raise or an empty T leaves no stale names; the new names
  // are assigned only once every entry has been read.
  FNames.clear();
  const int32_t total = reader.ReadInt32(sizeError);
  if (total <= 0) return;
  // The body must hold at least the count.
  if (total < 8) reader.Fail(bodyError, total - 4, 0);
  // T counts its own 4 bytes, which are already read, so the body is T - 4 bytes, C included.
  auto body = reader.Take(static_cast<size_t>(total) - 4, bodyError);
  const int32_t count = GetLE<int32_t>(body.data());
  size_t pos = 4;
  // reader.Position() is already past the body, so subtracting the body size and adding pos gives
  // the stream position of the failed part.
  auto fail = [&](int64_t wanted) {
    bodyError.Raise(
        {reader.Position() - static_cast<int64_t>(body.size()) + static_cast<int64_t>(pos),
         static_cast<int64_t>(reader.Size()), wanted, static_cast<int64_t>(body.size() - pos)});
  };
  // Each entry needs at least its 4-byte length, so a count whose entries cannot fit is refused
  // before reserve; the 64-bit product cannot overflow.
  if (count < 0 || static_cast<uint64_t>(count) * 4 > body.size() - pos) fail(int64_t{count} * 4);
  std::vector<std::u16string> names;
  names.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (body.size() - pos < 4) fail(4);
    const int32_t length = GetLE<int32_t>(body.data() + pos);
    pos += 4;
    // The length is checked against what is left of the body, not the whole stream, so an entry
    // cannot read past its own list.
    if (length < 0 || static_cast<size_t>(length) > body.size() - pos) fail(length);
    names.push_back(Utf16LEToString(body.subspan(pos, static_cast<size_t>(length))));
    pos += static_cast<size_t>(length);
  }
  FNames = std::move(names);
}

}  // namespace vev
