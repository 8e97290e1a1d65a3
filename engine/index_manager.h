// The index manager and what the table data asks of an index.
//
// A table's indexes are B-trees (index/btree.h) made from its index definitions; the engine side
// of an index (TVEVBTreeIndex, engine/btree_index.h) turns record buffers into key bytes and
// reaches the tree's pages through the table's page cache. Tests may replace the factory
// (SetIndexFactory) to wrap the indexes a table opens.
//
// Contract of a record change (the table data's side):
//   insert: every unique index is asked first (CheckUnique), the row is stored, then every
//     index's InsertRecord with its new record ID;
//   update: CheckUnique with the old and new buffers, every index's UpdateRecord (old and new
//     buffers) before the row is rewritten;
//   delete: every index's DeleteRecord (the stored row) before the row goes.
// Any failure raises; the table data then rolls the whole change back to its mark, so an index
// never needs to undo its own part. Every change clears every session's cached position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"
#include "index/btree.h"

namespace vev {

struct TVEVNavigationInfo;
class TVEVTablePages;

// A bound of a search or a scan through an index: the key values stand in a record buffer of
// the table (KeyRecordBuffer), of which the first KeyFieldCount index columns count (0: all).
struct TVEVScanSearchCondition {
  TVEVSearchCondition Condition = scNone;
  const uint8_t* KeyRecordBuffer = nullptr;
  int32_t KeyFieldCount = 0;
  int32_t IndexID = -1;
};

class TVEVIndex {
 public:
  virtual ~TVEVIndex() = default;
  virtual const TVEVIndexDef& Definition() const = 0;
  int32_t IndexID() const { return Definition().ObjectID(); }

  virtual void InsertRecord(int32_t sessionID, const uint8_t* recordBuffer,
                            TVEVRecordID recordID) = 0;
  virtual void UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                            const uint8_t* newRecordBuffer, TVEVRecordID recordID) = 0;
  virtual void DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer,
                            TVEVRecordID recordID) = 0;
  // False when the index is unique (or primary) and holds the record's key already.
  virtual bool CanInsertRecord(int32_t sessionID, const uint8_t* recordBuffer) = 0;
  virtual bool CanUpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                               const uint8_t* newRecordBuffer) = 0;
  // Every entry goes; the root stays.
  virtual void Empty(int32_t sessionID) = 0;
  // Every page of the index goes.
  virtual void Drop(int32_t sessionID) = 0;
  // Forgets what a session (-1: every session) cached of the index.
  virtual void ClearIndexCache(int32_t sessionID) = 0;

  // ---- reading in index order
  // One step next or prior from the request's record (its contents in RecordBuffer) or from an
  // end; on grrOK the request's RecordID names the record to read (not read yet).
  virtual void Step(TVEVNavigationInfo& info) = 0;
  // 1-based number of the record in index order, -1 when the index does not hold it.
  virtual int64_t GetRecNo(int32_t sessionID, const uint8_t* recordBuffer,
                           TVEVRecordID recordID) = 0;
  virtual TVEVRecordID GetRecordIDByRecNo(int32_t sessionID, int64_t recNo) = 0;
  // Compares two record buffers over the first `fieldCount` columns (0: all).
  virtual int CompareRecordBuffers(const uint8_t* first, const uint8_t* second,
                                   int32_t fieldCount) = 0;
  // The first (with `last`: the last) entry meeting the bound, in one descent.
  virtual bool FindKey(int32_t sessionID, const TVEVScanSearchCondition& bound, bool last,
                       TVEVRecordID& recordID) = 0;
  // One record of a scan per call (see TVEVBTree::FindRecord); `currentRecord` is the cursor's
  // record when the scan continues from it.
  virtual bool FindRecord(int32_t sessionID, bool restart, bool goForward,
                          const TVEVScanSearchCondition* start, const TVEVScanSearchCondition* end,
                          const uint8_t* currentRecord, TVEVRecordID& recordID,
                          TVEVIndexSearchInfo& searchInfo) = 0;

  // ---- checking
  virtual void CheckIntegrity(int32_t sessionID) = 0;
  // Every entry's record ID in index order, with its key bytes.
  virtual void ForEachEntry(int32_t sessionID,
                            const std::function<void(const uint8_t* key, TVEVRecordID)>& visit) = 0;
  // The key bytes the index makes of a record buffer.
  virtual std::vector<uint8_t> MakeKey(const uint8_t* recordBuffer) const = 0;
  virtual void ForEachPage(int32_t sessionID, const std::function<void(int32_t)>& visit) = 0;
};

// Makes the index object of a definition over the table's pages; with `create` the index gets
// a new, empty root first (its page number goes into `definition`).
using TVEVIndexFactory = std::function<std::unique_ptr<TVEVIndex>(
    TVEVIndexDef& definition, const TVEVFieldDefs& fields, TVEVTablePages& pages, bool create,
    int32_t sessionID)>;

// The B-tree index of engine/btree_index.h.
std::unique_ptr<TVEVIndex> MakeBTreeIndex(TVEVIndexDef& definition, const TVEVFieldDefs& fields,
                                          TVEVTablePages& pages, bool create, int32_t sessionID);

// The factory used for tables opened from now on (an empty function: the B-tree).
void SetIndexFactory(TVEVIndexFactory factory);
TVEVIndexFactory GetIndexFactory();

class TVEVBaseIndexManager {
 public:
  // Opens (or, with `create`, creates) an index for each definition; created roots are written
  // into `definitions`.
  TVEVBaseIndexManager(TVEVIndexDefs& definitions, const TVEVFieldDefs& fields,
                       TVEVTablePages& pages, bool create, int32_t sessionID);

  bool Empty() const { return FIndexes.empty(); }
  size_t Count() const { return FIndexes.size(); }
  TVEVIndex* Find(int32_t indexID) const;
  // The open index of that ID; "Cannot find index by ID = %d" when there is none.
  TVEVIndex& Get(int32_t indexID) const;
  const std::vector<std::unique_ptr<TVEVIndex>>& Indexes() const { return FIndexes; }

  // Builds a new index over the table's records (the record IDs and buffers `records` visits)
  // and keeps it open; its root goes into `definition`.
  TVEVIndex& AddIndex(
      TVEVIndexDef& definition, const TVEVFieldDefs& fields, TVEVTablePages& pages,
      int32_t sessionID,
      const std::function<void(const std::function<void(const uint8_t*, TVEVRecordID)>&)>& records);
  // Drops the index's pages and closes it.
  void DropIndex(int32_t sessionID, int32_t indexID);

  // Raises the unique or primary violation of the first index that refuses the record
  // (oldRecordBuffer null: an insert).
  void CheckUnique(int32_t sessionID, const uint8_t* oldRecordBuffer,
                   const uint8_t* newRecordBuffer);
  void InsertRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID);
  void UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                    const uint8_t* newRecordBuffer, TVEVRecordID recordID);
  void DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID);
  void EmptyAllIndexes(int32_t sessionID);
  void DropAllIndexes(int32_t sessionID);
  void ClearIndexCache(int32_t sessionID);

 private:
  static std::unique_ptr<TVEVIndex> Make(TVEVIndexDef& definition, const TVEVFieldDefs& fields,
                                         TVEVTablePages& pages, bool create, int32_t sessionID);
  std::vector<std::unique_ptr<TVEVIndex>> FIndexes;
};

}  // namespace vev
