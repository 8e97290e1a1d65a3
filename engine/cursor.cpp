/*
 * Reads and writes field values in a record buffer made of a null bitmap followed by fixed-size
 * slots at each field's offset, with text copied only up to its terminator. TVEVCursor turns its
 * visible field numbers into stored ones (FFieldNoReference) before calling those functions. It
 * also computes the buffer layout, keeps per-field BLOB streams that write their value back when
 * closed, and keeps the current position and bookmark in the tail of the buffer.
 * ComputeRecordLayout must run before buffers are allocated, and AttachClient after it, because
 * the layout resets RecordBufferSize.
 */
#include "engine/cursor.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "platform/text.h"

namespace vev {
namespace {

// `unit` is the byte width of one character (1 or 2). It is left untouched when the type is not
// text.
bool IsTextType(TVEVAdvancedFieldType t, size_t& unit) {
  switch (t) {
    case aftChar:
    case aftString:
      unit = 1;
      return true;
    case aftWideChar:
    case aftWideString:
      unit = 2;
      return true;
    default:
      return false;
  }
}

// Relies on the blob and memo types forming one range in the enum, from aftBlob to aftWideMemo.
bool IsBlobAdvancedType(TVEVAdvancedFieldType t) { return t >= aftBlob && t <= aftWideMemo; }

// Length in bytes of the text at `p` before its terminator, looking at most `limit` bytes.
size_t TextLength(const uint8_t* p, size_t unit, size_t limit) {
  size_t n = 0;
  if (unit == 1) {
    while (n < limit && p[n] != 0) ++n;
  } else {
    while (n + 1 < limit && (p[n] | p[n + 1]) != 0) n += 2;
  }
  return n;
}

}  // namespace

bool ReadRecordField(int32_t fieldNo, const TVEVFieldDefs& fieldDefs, void* destination,
                     const uint8_t* recordBuffer) {
  if (!recordBuffer) throw EVEVException(err::RecordFieldReadNoBuffer);
  if (fieldNo < 0 || fieldNo >= fieldDefs.Count()) {
    throw EVEVException(err::RecordFieldReadNumberInvalid, {fieldNo, fieldDefs.Count()});
  }
  // A NULL field returns false before the destination is looked at, so a null destination lets a
  // caller test only for NULL.
  if (IsFieldNull({recordBuffer, static_cast<size_t>(fieldDefs.NullBitmapSize())}, fieldNo)) {
    return false;
  }
  if (!destination) return true;
  const TVEVFieldDef& def = *fieldDefs.GetDef(fieldNo);
  // Blob values are not in the slot. Only their presence is reported, and the data goes through
  // the BLOB streams.
  if (IsBlobAdvancedType(def.FAdvancedFieldType)) return true;
  const uint8_t* src = recordBuffer + def.FMemoryOffset;
  const auto size = static_cast<size_t>(def.FMemoryDataSize);
  size_t unit = 0;
  if (IsTextType(def.FAdvancedFieldType, unit)) {
    const size_t len = TextLength(src, unit, size);
    // With slot size 11 and the text "abc" (unit 1), len is 3 and 4 bytes are copied, terminator
    // included. The destination must be able to take up to `size` bytes.
    const size_t withTerminator = std::min(len + unit, size);
    std::memcpy(destination, src, withTerminator);
    return true;
  }
  std::memcpy(destination, src, size);
  return true;
}

void WriteRecordField(int32_t fieldNo, const TVEVFieldDefs& fieldDefs, uint8_t* recordBuffer,
                      const void* source) {
  if (fieldNo < 0 || fieldNo >= fieldDefs.Count()) {
    throw EVEVException(err::RecordFieldWriteNumberInvalid, {fieldNo, fieldDefs.Count()});
  }
  const std::span<uint8_t> bitmap{recordBuffer, static_cast<size_t>(fieldDefs.NullBitmapSize())};
  // A null source only sets the NULL bit and leaves the slot's bytes as they were.
  if (!source) {
    SetFieldNull(bitmap, fieldNo, true);
    return;
  }
  // The bit is cleared before the type is known, so a blob field is marked present even though no
  // bytes are written.
  SetFieldNull(bitmap, fieldNo, false);
  const TVEVFieldDef& def = *fieldDefs.GetDef(fieldNo);
  uint8_t* dst = recordBuffer + def.FMemoryOffset;
  const auto size = static_cast<size_t>(def.FMemoryDataSize);
  size_t unit = 0;
  if (IsTextType(def.FAdvancedFieldType, unit)) {
    if (size < unit) return;
    // The source is terminated; its length is bounded by nothing else, as for any C string.
    const auto* s = static_cast<const uint8_t*>(source);
    const size_t len = TextLength(s, unit, std::numeric_limits<size_t>::max() / 2);
    // Empty text is stored as NULL, so reading it back returns false.
    if (len == 0) {
      SetFieldNull(bitmap, fieldNo, true);
      return;
    }
    // Room for one terminator is kept. With slot size 10 and unit 2, a 14-byte text copies 8 bytes
    // and then 2 zero bytes.
    const size_t copied = std::min(len, size - unit);
    std::memcpy(dst, s, copied);
    std::memset(dst + copied, 0, unit);
    return;
  }
  if (IsBlobAdvancedType(def.FAdvancedFieldType)) return;
  std::memcpy(dst, source, size);
}

TVEVLocalBLOBStream::TVEVLocalBLOBStream(int32_t fieldNo, TVEVBLOBOpenMode mode,
                                         std::unique_ptr<TVEVBlobValue> value)
    : FFieldNo(fieldNo), FMode(mode), FValue(std::move(value)) {
  // Opening for writing replaces the value, even with nothing written.
  SetModified(mode == bomWrite);
}

int64_t TVEVLocalBLOBStream::Write(const void* buffer, int64_t count) {
  if (!Writes()) throw EVEVException(err::BlobStreamReadOnlyWrite);
  const int64_t written = Blob().Write(buffer, count);
  // Only written bytes mark the stream as changed. A zero-byte write on a read-write stream leads
  // to no write-back.
  if (written > 0) SetModified(true);
  return written;
}

void TVEVLocalBLOBStream::SetSize(int64_t newSize) {
  if (!Writes()) throw EVEVException(err::BlobStreamReadOnlySize);
  Blob().SetSize(newSize);
  // Marked changed even when the size stays the same.
  SetModified(true);
}

TVEVCursor::TVEVCursor(TVEVBaseSession* session, std::u16string tableName)
    : FTableName(std::move(tableName)), LSession(session) {}

TVEVCursor::~TVEVCursor() = default;

std::unique_ptr<TVEVBlobValue> TVEVCursor::OpenBlobValue(int32_t, bool) {
  throw EVEVException(err::SessionOperationUnsupported);
}

void TVEVCursor::WriteBlobValue(int32_t, TVEVBlobValue&) {
  throw EVEVException(err::SessionOperationUnsupported);
}

TVEVLocalBLOBStream& TVEVCursor::InternalCreateBlobStream(bool /*toInsert*/, int32_t fieldNo,
                                                          TVEVBLOBOpenMode mode) {
  // `fieldNo` is a visible number, and streams are kept under the stored number.
  if (fieldNo < 0 || fieldNo >= FVisibleFieldDefs.Count())
    throw EVEVException(err::CursorBlobOpenFieldInvalid, {fieldNo, FVisibleFieldDefs.Count()});
  const int32_t field = FVisibleFieldDefs.GetDef(fieldNo)->FFieldNoReference;
  // Any number of read streams may share a field, but only one writing stream at a time.
  if (mode != bomRead) {
    for (const auto& stream : FBLOBStreams) {
      if (stream->FieldNo() == field && stream->Writes()) {
        throw EVEVException(err::CursorBlobAlreadyOpen,
                            {field, Utf16ToUtf8(FFieldDefs.GetDef(field)->Name())});
      }
    }
  }
  // A write stream starts empty.
  FBLOBStreams.push_back(std::make_unique<TVEVLocalBLOBStream>(
      field, mode, OpenBlobValue(field, mode == bomWrite || !LCurrentRecordBuffer)));
  // The stream lives in its own heap object owned by FBLOBStreams, so the returned reference stays
  // valid as the list grows, until the stream is closed or cleared.
  return *FBLOBStreams.back();
}

void TVEVCursor::InternalCloseBLOB(int32_t fieldNo) {
  if (fieldNo < 0 || fieldNo >= FVisibleFieldDefs.Count())
    throw EVEVException(err::CursorBlobCloseFieldInvalid, {fieldNo, FVisibleFieldDefs.Count()});
  const int32_t field = FVisibleFieldDefs.GetDef(fieldNo)->FFieldNoReference;
  // Each stream goes from the list whatever its write-back does.
  for (size_t i = 0; i < FBLOBStreams.size();) {
    if (FBLOBStreams[i]->FieldNo() != field) {
      ++i;
      continue;
    }
    // The stream is taken out before the write-back, so it has left the list even if
    // WriteBlobValue throws. `i` is not advanced because the next stream has moved into place i.
    std::unique_ptr<TVEVLocalBLOBStream> stream = std::move(FBLOBStreams[i]);
    FBLOBStreams.erase(FBLOBStreams.begin() + static_cast<std::ptrdiff_t>(i));
    if (stream->Writes() && stream->Modified() && LCurrentRecordBuffer) {
      WriteBlobValue(field, stream->Value());
    }
  }
}

void TVEVCursor::ClearBLOBStreams(bool writeOnly) {
  // No stream is written back here. With writeOnly, only writing streams are dropped and readers
  // stay open, otherwise every stream is dropped.
  std::erase_if(FBLOBStreams, [&](const auto& stream) { return !writeOnly || stream->Writes(); });
}

int32_t TVEVCursor::FindIndex(const std::u16string& name) const {
  const TVEVIndexDef* def = FIndexDefs.GetDefByName(name);
  // -1 for an unknown name, the same value SetIndexName uses for no index.
  return def ? def->ObjectID() : -1;
}

void TVEVCursor::SetOptions(const TVEVCursorOptions& options) {
  if (FIsOpen) throw std::logic_error("cursor options are fixed while the table is open");
  FOptions = options;
}

void TVEVCursor::AttachClient(TVEVCursorClient& client) {
  LClient = &client;
  // Calculated fields go after CalculatedFieldsOffset, so this must follow ComputeRecordLayout,
  // which sets RecordBufferSize back to the bare record size.
  FLayout.RecordBufferSize = FLayout.CalculatedFieldsOffset + client.CalculatedFieldsSize();
}

void TVEVCursor::SetResult(TVEVCursorResult result, std::string message) {
  FResult = result;
  FResultMessage = std::move(message);
}

void TVEVCursor::TakeOverCurrentRecord(uint8_t* buffer) {
  if (LCurrentRecordBuffer && LCurrentRecordBuffer != buffer) {
    // Only RecordSize bytes are copied, which leaves out the calculated fields.
    std::memcpy(buffer, LCurrentRecordBuffer, static_cast<size_t>(FLayout.RecordSize));
  }
  LCurrentRecordBuffer = buffer;
}

void TVEVCursor::SetIndexName(const std::u16string& name) {
  FIndexName = name;
  FIndexID = name.empty() ? -1 : FindIndex(name);
}

void TVEVCursor::ComputeRecordLayout() {
  FFieldDefs.RecalcFieldOffsets();
  // Visible defs are filled only when there are none, each one referencing its own position, so a
  // visible subset set earlier is kept.
  if (FVisibleFieldDefs.Count() == 0 && FFieldDefs.Count() > 0) {
    FVisibleFieldDefs.Assign(FFieldDefs);
    for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i) {
      FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    }
  }
  const int64_t end = FFieldDefs.GetMemoryRecordBufferSize();
  // Checked in 64 bits before the sizes are narrowed to int32_t below.
  if (end + kBookmarkSize > std::numeric_limits<int32_t>::max()) {
    throw EVEVException(err::RecordSizeTooLarge, {std::numeric_limits<int32_t>::max()});
  }
  // The null bitmap starts at 0 and the values follow it. Bookmark and key both start at the end
  // of the values. The key buffer takes 6 bytes past it, the size of the page number (4) and item
  // number (2) that SetBookmarkID writes.
  FLayout.FieldValuesOffset = FFieldDefs.NullBitmapSize();
  FLayout.BookmarkOffset = FLayout.KeyOffset = static_cast<int32_t>(end);
  FLayout.KeyBufferSize = static_cast<int32_t>(end + 6);
  FLayout.RecordSize = FLayout.RecordBufferSize = FLayout.CalculatedFieldsOffset =
      static_cast<int32_t>(end + kBookmarkSize);
}

TVEVMemPtr TVEVCursor::AllocateRecordBuffer() {
  const auto size = static_cast<size_t>(FLayout.RecordBufferSize);
  // The temporary buffer is made once, at the size current at the first call. Every call returns a
  // new buffer of its own.
  if (!FTempRecordBuffer) FTempRecordBuffer = MakeMemBlock(size);
  return MakeMemBlock(size);
}

TVEVMemPtr TVEVCursor::AllocateKeyRecordBuffer() const {
  return MakeMemBlock(static_cast<size_t>(FLayout.KeyBufferSize));
}

void TVEVCursor::InternalInitKeyBuffer(uint8_t* buffer) {
  std::memset(buffer, 0, static_cast<size_t>(FLayout.KeyBufferSize));
  // After zeroing, InternalInitRecord marks every field NULL and applies no defaults.
  InternalInitRecord(buffer, false);
}

TVEVCursor::TSavedPosition TVEVCursor::SavePosition() const {
  // Bytes 0 and 1 hold the before-first and after-last flags, bytes 2–5 the page number and bytes
  // 6–7 the item number. RestorePosition reads the same layout.
  TSavedPosition position{};
  position[0] = FBeforeFirst ? 1 : 0;
  position[1] = FAfterLast ? 1 : 0;
  std::memcpy(&position[2], &FCurrentRecordID.PageNo, 4);
  std::memcpy(&position[6], &FCurrentRecordID.PageItemNo, 2);
  return position;
}

void TVEVCursor::RestorePosition(const TSavedPosition& position) {
  FBeforeFirst = position[0] != 0;
  FAfterLast = position[1] != 0;
  std::memcpy(&FCurrentRecordID.PageNo, &position[2], 4);
  std::memcpy(&FCurrentRecordID.PageItemNo, &position[6], 2);
}

void TVEVCursor::InternalInitRecord(uint8_t* buffer, bool toInsert) {
  // All null bits set marks every field NULL. Only inserts on cursors that are not temporary then
  // get the column defaults written over that.
  std::memset(buffer, 0xFF, static_cast<size_t>(FFieldDefs.NullBitmapSize()));
  if (toInsert && !FOptions.Temporary) {
    FFieldDefs.ApplyDefaultValuesToRecordBuffer(
        {buffer, static_cast<size_t>(FFieldDefs.GetMemoryRecordBufferSize())});
  }
}

bool TVEVCursor::GetFieldData(int32_t fieldNo, void* destination,
                              const uint8_t* recordBuffer) const {
  // Same visible-to-stored mapping as SetFieldData below.
  if (fieldNo < 0 || fieldNo >= FVisibleFieldDefs.Count()) {
    throw EVEVException(err::CursorGetFieldNumberInvalid, {fieldNo, FVisibleFieldDefs.Count()});
  }
  return ReadRecordField(FVisibleFieldDefs.GetDef(fieldNo)->FFieldNoReference, FFieldDefs,
                         destination, recordBuffer);
}

void TVEVCursor::SetFieldData(int32_t fieldNo, const void* source, uint8_t* recordBuffer) {
  if (fieldNo < 0 || fieldNo >= FVisibleFieldDefs.Count()) {
    throw EVEVException(err::CursorSetFieldNumberInvalid, {fieldNo, FVisibleFieldDefs.Count()});
  }
  WriteRecordField(FVisibleFieldDefs.GetDef(fieldNo)->FFieldNoReference, FFieldDefs, recordBuffer,
                   source);
}

void TVEVCursor::GetCalcFieldsAndBookMarkData(bool toInsert) {
  // Stores the current record's ID in the buffer's bookmark and flags it 3 for a record being
  // inserted, 0 otherwise. Nothing happens without a current buffer.
  if (!LCurrentRecordBuffer) return;
  SetBookmarkID(LCurrentRecordBuffer, FCurrentRecordID);
  SetBookmarkFlag(LCurrentRecordBuffer, toInsert ? 3 : 0);
}

TVEVRecordID TVEVCursor::GetBookmarkID(const uint8_t* buffer) const {
  TVEVRecordID id;
  // The bookmark holds the 4-byte page number and then the 2-byte item number, mirroring
  // SetBookmarkID.
  std::memcpy(&id.PageNo, buffer + FLayout.BookmarkOffset, 4);
  std::memcpy(&id.PageItemNo, buffer + FLayout.BookmarkOffset + 4, 2);
  return id;
}

void TVEVCursor::SetBookmarkID(uint8_t* buffer, TVEVRecordID id) const {
  std::memcpy(buffer + FLayout.BookmarkOffset, &id.PageNo, 4);
  std::memcpy(buffer + FLayout.BookmarkOffset + 4, &id.PageItemNo, 2);
}

uint8_t TVEVCursor::GetBookmarkFlag(const uint8_t* buffer) const {
  // The flag byte sits right after the six ID bytes.
  return buffer[FLayout.BookmarkOffset + 6];
}

void TVEVCursor::SetBookmarkFlag(uint8_t* buffer, uint8_t flag) const {
  buffer[FLayout.BookmarkOffset + 6] = flag;
}

}  // namespace vev
