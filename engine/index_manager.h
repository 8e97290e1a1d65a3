// The index manager and what the table data asks of an index.
//
// A table's indexes are objects of TVEVIndex made from its index definitions by the index
// factory that the index library registers (SetIndexFactory); a build without one refuses tables
// with indexes (IndexesUnavailable) rather than keep rows its indexes would not know about.
// Indexes see key bytes, record buffers and record IDs, never rows on pages.
//
// Contract of a record change (the table data's side):
//   insert: the row is stored first, then every index's InsertRecord with its new record ID;
//   update: every index's UpdateRecord (old and new buffers) before the row is rewritten;
//   delete: every index's DeleteRecord (the stored row) before the row goes.
// Any failure raises; the table data then rolls the whole change back to its mark, so an index
// never needs to undo its own part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/types/index_defs.h"

namespace vev {

struct TVEVNavigationInfo;
class TVEVTablePages;

class TVEVIndex {
 public:
  virtual ~TVEVIndex() = default;
  virtual int32_t IndexID() const = 0;
  virtual void InsertRecord(int32_t sessionID, const uint8_t* recordBuffer,
                            TVEVRecordID recordID) = 0;
  virtual void UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                            const uint8_t* newRecordBuffer, TVEVRecordID recordID) = 0;
  virtual void DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer,
                            TVEVRecordID recordID) = 0;
  // Every entry goes; the index stays.
  virtual void Empty(int32_t sessionID) = 0;
  // Every page of the index goes.
  virtual void Drop(int32_t sessionID) = 0;
  // Forgets what a session (-1: every session) cached of the index.
  virtual void ClearIndexCache(int32_t sessionID) = 0;
  // Navigation in index order (the record manager reads the rows).
  virtual void GetRecordBuffer(TVEVNavigationInfo& info) = 0;
};

// Makes the index object of a definition over the table's pages.
using TVEVIndexFactory = std::function<std::unique_ptr<TVEVIndex>(
    const TVEVIndexDef& definition, TVEVTablePages& pages, bool create, int32_t sessionID)>;

// The factory used for tables opened from now on (an empty function: none).
void SetIndexFactory(TVEVIndexFactory factory);
TVEVIndexFactory GetIndexFactory();

class TVEVBaseIndexManager {
 public:
  // Opens (or, with `create`, creates) an index for each definition. Definitions without a
  // factory raise IndexesUnavailable.
  TVEVBaseIndexManager(const TVEVIndexDefs& definitions, TVEVTablePages& pages, bool create,
                       int32_t sessionID);

  bool Empty() const { return FIndexes.empty(); }
  size_t Count() const { return FIndexes.size(); }
  TVEVIndex* Find(int32_t indexID) const;

  void InsertRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID);
  void UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                    const uint8_t* newRecordBuffer, TVEVRecordID recordID);
  void DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer, TVEVRecordID recordID);
  void EmptyAllIndexes(int32_t sessionID);
  void DropAllIndexes(int32_t sessionID);
  void ClearIndexCache(int32_t sessionID);

 private:
  std::vector<std::unique_ptr<TVEVIndex>> FIndexes;
};

}  // namespace vev
