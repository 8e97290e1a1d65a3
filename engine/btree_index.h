// TVEVBTreeIndex: the engine side of a table's B-tree index.
//
// The tree itself (index/btree.h) sees key bytes, a comparator and record IDs. This class:
//   * builds the key description from the index definition and the table's fields (one part per
//     column: the field's number, in-memory offset and size plus one flag byte, its base type,
//     the column's direction and case rule); columns of types without a key order (BLOB, memo,
//     bytes) are refused when the index is made, and so is a key too large for two entries a page;
//   * makes key bytes from record buffers: per part a flag byte (1: NULL, data left zero) and a
//     copy of the field's in-memory value;
//   * reaches the tree's pages through the table's page cache, inside the session's change
//     (TVEVTablePages, state type dbstIndex), so an index change is applied or cancelled with the
//     row change it belongs to.
// The root page number never changes after creation, so the definition is written once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/index_manager.h"
#include "engine/table_pages.h"
#include "index/btree.h"

namespace vev {

// The key description of an index over a table's fields (raises for a column that names no
// field, or whose type has no key order).
TVEVBTreeKeyRef BuildKeyRef(const TVEVIndexDef& definition, const TVEVFieldDefs& fields);

class TVEVBTreeIndex : public TVEVIndex {
 public:
  // With `create` a new root page is made in the session's change and its number written into
  // `definition`; otherwise the root named there is used.
  TVEVBTreeIndex(TVEVIndexDef& definition, const TVEVFieldDefs& fields, TVEVTablePages& pages,
                 bool create, int32_t sessionID);

  const TVEVIndexDef& Definition() const override { return FIndexDef; }
  void InsertRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID) override;
  void UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                    const uint8_t* newRecordBuffer, TVEVRecordID recordID) override;
  void DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID) override;
  bool CanInsertRecord(int32_t sessionID, const uint8_t* recordBuffer) override;
  bool CanUpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                       const uint8_t* newRecordBuffer) override;
  void Empty(int32_t sessionID) override;
  void Drop(int32_t sessionID) override;
  void ClearIndexCache(int32_t sessionID) override { FTree.ClearCache(sessionID); }
  void Step(TVEVNavigationInfo& info) override;
  int64_t GetRecNo(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID) override;
  TVEVRecordID GetRecordIDByRecNo(int32_t sessionID, int64_t recNo) override;
  int CompareRecordBuffers(const uint8_t* first, const uint8_t* second,
                           int32_t fieldCount) override;
  bool FindKey(int32_t sessionID, const TVEVScanSearchCondition& bound, bool last,
               TVEVRecordID& recordID) override;
  bool FindRecord(int32_t sessionID, bool restart, bool goForward,
                  const TVEVScanSearchCondition* start, const TVEVScanSearchCondition* end,
                  const uint8_t* currentRecord, TVEVRecordID& recordID,
                  TVEVIndexSearchInfo& searchInfo) override;
  void CheckIntegrity(int32_t sessionID) override;
  void ForEachEntry(int32_t sessionID,
                    const std::function<void(const uint8_t* key, TVEVRecordID)>& visit) override;
  std::vector<uint8_t> MakeKey(const uint8_t* recordBuffer) const override;
  void ForEachPage(int32_t sessionID, const std::function<void(int32_t)>& visit) override;

 private:
  bool Unique() const { return FIndexDef.FUnique || FIndexDef.FPrimary; }

  TVEVIndexDef FIndexDef;
  TVEVTablePages& LPages;
  TVEVBTree FTree;
};

}  // namespace vev
