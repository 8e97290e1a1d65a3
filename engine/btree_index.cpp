/*
 * Adapts the B-tree to a table index. It lays out keys from the index definition and the table's
 * fields, and turns record buffers into fixed-size keys. Each method builds a TSessionIndexPages
 * view that reaches the table cache as one session, with pages tagged dbstIndex. It makes the keys
 * it needs with MakeKey and hands them to FTree, keeping them in locals or temporaries that live
 * through the tree call. On creation the constructor allocates a root and writes its page number
 * into the definition; otherwise the tree opens at the definition's stored root.
 */
#include "engine/btree_index.h"

#include <cstring>

#include "engine/base/exception.h"
#include "engine/disk_record_manager.h"
#include "engine/types/field_types.h"
#include "platform/text.h"

namespace vev {

namespace {

// The tree's pages as one session sees them, inside its change of the table cache.
class TSessionIndexPages final : public TVEVIndexPages {
 public:
  // Holds the pages and the index name by reference, so a view must not outlive either of them.
  // Every method builds a view for one call only.
  TSessionIndexPages(TVEVTablePages& pages, int32_t sessionID, const std::u16string& indexName)
      : LPages(pages), FSessionID(sessionID), LIndexName(indexName) {}

  uint16_t PageSize() const override { return LPages.PageSize(); }
  TVEVPageGuard GetIndexPage(int32_t pageNo, bool forUpdate) override {
    // A page number outside the file is refused before the cache is asked for it, and is reported
    // as a damaged page of the named index.
    if (!LPages.PageInFile(pageNo)) {
      throw EVEVException(err::IndexPageDamaged,
                          {pageNo, Utf16ToUtf8(LIndexName), "the page lies outside the file"});
    }
    return LPages.GetTablePage(
        FSessionID, pageNo, forUpdate ? TVEVPageAccess::Update : TVEVPageAccess::Read, dbstIndex);
  }
  TVEVPageGuard AddIndexPage() override { return LPages.AddTablePage(FSessionID, dbstIndex); }
  void RemoveIndexPage(int32_t pageNo) override {
    LPages.RemoveTablePage(FSessionID, pageNo, dbstIndex);
  }

 private:
  TVEVTablePages& LPages;
  int32_t FSessionID;
  const std::u16string& LIndexName;
};

// Types with no key order cannot be index columns: large objects, byte strings, BFile and unknown
// types.
bool HasKeyOrder(TVEVBaseFieldType type) {
  switch (type) {
    case bftUnknown:
    case bftBlob:
    case bftClob:
    case bftWideClob:
    case bftBytes:
    case bftVarBytes:
    case bftBFile:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Lays out one key part for each index column, in the order of the definition. Each part takes the
// field's data size plus one byte, which MakeKey uses as a null flag ahead of the value, so a
// field with FMemoryDataSize 4 gives a 5-byte part.
TVEVBTreeKeyRef BuildKeyRef(const TVEVIndexDef& definition, const TVEVFieldDefs& fields) {
  TVEVBTreeKeyRef keyRef;
  for (const TVEVIndexColumn& column : definition.FIndexColumns) {
    // A negative field number means the column names no field of the table.
    const int32_t fieldNo = fields.GetDefNumberByName(column.FFieldName);
    if (fieldNo < 0) throw EVEVException(err::IndexFieldNotFound, {Utf16ToUtf8(column.FFieldName)});
    const TVEVFieldDef& field = *fields.GetDef(fieldNo);
    // The error names the column's SQL type.
    if (!HasKeyOrder(field.FBaseFieldType)) {
      throw EVEVException(err::CompareTypeUnknown,
                          {std::string(BaseFieldTypeToSQLName(field.FBaseFieldType))});
    }
    TVEVKeyPart part;
    part.OffsetInRecordBuffer = field.FMemoryOffset;
    part.FieldNo = fieldNo;
    part.Size = field.FMemoryDataSize + 1;
    part.DataType = field.FBaseFieldType;
    part.Descending = column.FDescending;
    part.CaseInsensitive = column.FCaseInsensitive;
    keyRef.AddPart(part);
  }
  return keyRef;
}

TVEVBTreeIndex::TVEVBTreeIndex(TVEVIndexDef& definition, const TVEVFieldDefs& fields,
                               TVEVTablePages& pages, bool create, int32_t sessionID)
    : LPages(pages),
      FTree(BuildKeyRef(definition, fields), create ? -1 : definition.FRootPageNo,
            Utf16ToUtf8(definition.Name())) {
  if (create) {
    // The key size is checked against the page size before any page is added, so a key that is too
    // large fails without allocating a root.
    TVEVBTree::CheckKeyFits(FTree.KeyRef(), pages.PageSize(), Utf16ToUtf8(definition.Name()));
    TSessionIndexPages session(LPages, sessionID, definition.Name());
    // Writes the new root page number back into the caller's definition.
    definition.FRootPageNo = FTree.CreateRoot(session);
  }
  // Assigned only after the root is set, so FIndexDef carries the new root page number.
  FIndexDef.Assign(definition);
}

std::vector<uint8_t> TVEVBTreeIndex::MakeKey(const uint8_t* recordBuffer) const {
  const TVEVBTreeKeyRef& keyRef = FTree.KeyRef();
  // The key is zero-filled. A null field's part is the byte 1 followed by zeros; a present field's
  // part is the byte 0 followed by the value, with any unused bytes left at zero.
  std::vector<uint8_t> key(static_cast<size_t>(keyRef.KeySize()), 0);
  for (int32_t i = 0; i < keyRef.PartCount(); ++i) {
    const TVEVKeyPart& part = keyRef.Part(i);
    uint8_t* at = key.data() + part.OffsetInKeyBuffer;
    if (IsFieldNull(recordBuffer, part.FieldNo)) {
      at[0] = 1;
      continue;
    }
    const uint8_t* value = recordBuffer + part.OffsetInRecordBuffer;
    // Size counts the flag byte, so the value may take up to Size - 1 bytes.
    size_t size = static_cast<size_t>(part.Size - 1);
    // Text is copied up to its terminator: what a record buffer holds after it is left over
    // from earlier values, and keys of equal records must be equal byte for byte.
    if (part.DataType == bftChar || part.DataType == bftVarchar) {
      const void* end = std::memchr(value, 0, size);
      if (end) size = static_cast<size_t>(static_cast<const uint8_t*>(end) - value);
    } else if (part.DataType == bftWideChar || part.DataType == bftWideVarchar) {
      // Wide text is scanned in 2-byte units for a zero unit. For example, the bytes 41 00 00 00
      // stop at i = 2, so 2 bytes are copied.
      for (size_t i = 0; i + 1 < size; i += 2) {
        if (value[i] == 0 && value[i + 1] == 0) {
          size = i;
          break;
        }
      }
    }
    std::memcpy(at + 1, value, size);
  }
  return key;
}

void TVEVBTreeIndex::InsertRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                  TVEVRecordID recordID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  // The temporary key lives until the end of the full expression, so its data() stays valid for
  // the whole Insert call.
  FTree.Insert(pages, MakeKey(recordBuffer).data(), recordID);
}

void TVEVBTreeIndex::UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                                  const uint8_t* newRecordBuffer, TVEVRecordID recordID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  // The old key locates the record's current entry; the new key is where the entry belongs
  // afterwards.
  FTree.Update(pages, MakeKey(oldRecordBuffer).data(), MakeKey(newRecordBuffer).data(), recordID);
}

void TVEVBTreeIndex::DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                  TVEVRecordID recordID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  FTree.Delete(pages, MakeKey(recordBuffer).data(), recordID);
}

bool TVEVBTreeIndex::CanInsertRecord(int32_t sessionID, const uint8_t* recordBuffer) {
  // A non-unique index accepts any key.
  if (!Unique()) return true;
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  return FTree.CanInsert(pages, MakeKey(recordBuffer).data());
}

bool TVEVBTreeIndex::CanUpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                                     const uint8_t* newRecordBuffer) {
  if (!Unique()) return true;
  // A count of 0 compares every key part. When the key is unchanged, the record keeps its own
  // entry, and a uniqueness check would only find that entry.
  if (CompareRecordBuffers(oldRecordBuffer, newRecordBuffer, 0) == 0) return true;
  return CanInsertRecord(sessionID, newRecordBuffer);
}

void TVEVBTreeIndex::Empty(int32_t sessionID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  // Empty and Drop differ only in the flag passed to FTree.Drop, and both clear FTree's cache
  // afterwards.
  FTree.Drop(pages, true);
  FTree.ClearCache(-1);
}

void TVEVBTreeIndex::Drop(int32_t sessionID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  FTree.Drop(pages, false);
  FTree.ClearCache(-1);
}

void TVEVBTreeIndex::Step(TVEVNavigationInfo& info) {
  TSessionIndexPages pages(LPages, info.SessionID, FIndexDef.Name());
  TVEVIndexStep step;
  step.SessionID = info.SessionID;
  step.Mode = info.GetRecordMode;
  step.RecordID = info.RecordID;
  step.FirstPosition = info.FirstPosition;
  step.LastPosition = info.LastPosition;
  // Walking on from the record last returned, the session's cached position serves without a
  // key; only when it does not is the record's key made to find its entry.
  FTree.Step(pages, step);
  // A retry is made only after grrError, and never for a walk from either end, which needs no key.
  // The key vector stays in scope through the second call.
  if (step.Result == grrError && !info.FirstPosition && !info.LastPosition) {
    const std::vector<uint8_t> key = MakeKey(info.RecordBuffer);
    step.CurrentKey = key.data();
    FTree.Step(pages, step);
  }
  // Copies back the result, the record reached and both end flags, so the caller's next step
  // continues from here.
  info.GetRecordResult = step.Result;
  info.RecordID = step.RecordID;
  info.FirstPosition = step.FirstPosition;
  info.LastPosition = step.LastPosition;
}

int64_t TVEVBTreeIndex::GetRecNo(int32_t sessionID, const uint8_t* recordBuffer,
                                 TVEVRecordID recordID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  return FTree.GetRecNo(pages, MakeKey(recordBuffer).data(), recordID);
}

TVEVRecordID TVEVBTreeIndex::GetRecordIDByRecNo(int32_t sessionID, int64_t recNo) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  return FTree.GetRecordIDByRecNo(pages, recNo);
}

int TVEVBTreeIndex::CompareRecordBuffers(const uint8_t* first, const uint8_t* second,
                                         int32_t fieldCount) {
  const TVEVBTreeKeyRef& keyRef = FTree.KeyRef();
  // A field count of zero or less compares every part, and a larger count is capped at the part
  // count, so 5 on a 3-part key compares 3 parts.
  const int32_t parts =
      fieldCount <= 0 ? keyRef.PartCount() : std::min(fieldCount, keyRef.PartCount());
  return keyRef.CompareKeys(MakeKey(first).data(), MakeKey(second).data(), parts);
}

bool TVEVBTreeIndex::FindKey(int32_t sessionID, const TVEVScanSearchCondition& bound, bool last,
                             TVEVRecordID& recordID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  const std::vector<uint8_t> key = MakeKey(bound.KeyRecordBuffer);
  TVEVKeyPath path;
  // The value !last asks for the first match rather than the last one, and KeyFieldCount limits
  // how many leading parts are compared.
  if (!FTree.FindByCondition(pages, !last, {bound.Condition, key.data(), bound.KeyFieldCount},
                             path)) {
    return false;
  }
  // Turns the found path into the record ID of that entry.
  recordID = FTree.ReferenceAt(pages, path);
  return true;
}

bool TVEVBTreeIndex::FindRecord(int32_t sessionID, bool restart, bool goForward,
                                const TVEVScanSearchCondition* start,
                                const TVEVScanSearchCondition* end, const uint8_t* currentRecord,
                                TVEVRecordID& recordID, TVEVIndexSearchInfo& searchInfo) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  // The keys are kept in locals so that the pointers in the bounds stay valid through
  // FTree.FindRecord. A missing start, end or current record is passed on as null.
  std::vector<uint8_t> startKey, endKey, currentKey;
  TVEVKeyBound startBound, endBound;
  if (start) {
    startKey = MakeKey(start->KeyRecordBuffer);
    startBound = {start->Condition, startKey.data(), start->KeyFieldCount};
  }
  if (end) {
    endKey = MakeKey(end->KeyRecordBuffer);
    endBound = {end->Condition, endKey.data(), end->KeyFieldCount};
  }
  if (currentRecord) currentKey = MakeKey(currentRecord);
  return FTree.FindRecord(pages, restart, goForward, start ? &startBound : nullptr,
                          end ? &endBound : nullptr, currentRecord ? currentKey.data() : nullptr,
                          recordID, searchInfo);
}

void TVEVBTreeIndex::CheckIntegrity(int32_t sessionID) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  FTree.CheckIntegrity(pages);
}

void TVEVBTreeIndex::ForEachEntry(
    int32_t sessionID, const std::function<void(const uint8_t* key, TVEVRecordID)>& visit) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  FTree.ForEachEntry(pages, visit);
}

void TVEVBTreeIndex::ForEachPage(int32_t sessionID, const std::function<void(int32_t)>& visit) {
  TSessionIndexPages pages(LPages, sessionID, FIndexDef.Name());
  FTree.ForEachPage(pages, visit);
}

// Returns the index through its base type, so callers need not know it is a B-tree.
std::unique_ptr<TVEVIndex> MakeBTreeIndex(TVEVIndexDef& definition, const TVEVFieldDefs& fields,
                                          TVEVTablePages& pages, bool create, int32_t sessionID) {
  return std::make_unique<TVEVBTreeIndex>(definition, fields, pages, create, sessionID);
}

}  // namespace vev
