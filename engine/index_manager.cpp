/*
 * Keeps the open index objects of one table and passes each record change on to all of them, in
 * the order they were made. Each index object comes from the factory set through SetIndexFactory,
 * read under a mutex at the moment it is made, or from MakeBTreeIndex when that factory is empty.
 * The constructor makes one object per definition. AddIndex builds a new one by feeding every
 * stored record through it before keeping it. A unique or primary index that refuses a key raises
 * the primary or unique duplicate error, naming the definition.
 */
#include "engine/index_manager.h"

#include <mutex>

#include "engine/base/exception.h"
#include "platform/text.h"

namespace vev {

namespace {
// gFactory is read and written only while this mutex is held.
std::mutex gFactorySync;  // guards gFactory
TVEVIndexFactory gFactory;

// A definition flagged primary gets the primary-key error even when it is also unique; any other
// gets the unique-key error.
[[noreturn]] void RaiseDuplicate(const TVEVIndexDef& definition) {
  throw EVEVException(definition.FPrimary ? err::PrimaryKeyDuplicate : err::UniqueKeyDuplicate,
                      {Utf16ToUtf8(definition.Name())});
}
}  // namespace

void SetIndexFactory(TVEVIndexFactory factory) {
  std::lock_guard lock(gFactorySync);
  gFactory = std::move(factory);
}

TVEVIndexFactory GetIndexFactory() {
  std::lock_guard lock(gFactorySync);
  return gFactory;
}

std::unique_ptr<TVEVIndex> TVEVBaseIndexManager::Make(TVEVIndexDef& definition,
                                                      const TVEVFieldDefs& fields,
                                                      TVEVTablePages& pages, bool create,
                                                      int32_t sessionID) {
  // The factory is copied under the lock and called after the lock is released. A factory that
  // itself calls SetIndexFactory or GetIndexFactory therefore cannot deadlock on the non-recursive
  // mutex.
  const TVEVIndexFactory factory = GetIndexFactory();
  if (factory) return factory(definition, fields, pages, create, sessionID);
  return MakeBTreeIndex(definition, fields, pages, create, sessionID);
}

TVEVBaseIndexManager::TVEVBaseIndexManager(TVEVIndexDefs& definitions, const TVEVFieldDefs& fields,
                                           TVEVTablePages& pages, bool create, int32_t sessionID) {
  // Indexes are kept in definition order. Find, CheckUnique and every change walk them in that
  // order, so the earliest refusing index in definition order names the error.
  for (int32_t i = 0; i < definitions.Count(); ++i) {
    FIndexes.push_back(Make(*definitions.GetDef(i), fields, pages, create, sessionID));
  }
}

// Linear search by object ID. The first match is returned; null when no open index has that ID.
TVEVIndex* TVEVBaseIndexManager::Find(int32_t indexID) const {
  for (const auto& index : FIndexes) {
    if (index->IndexID() == indexID) return index.get();
  }
  return nullptr;
}

TVEVIndex& TVEVBaseIndexManager::Get(int32_t indexID) const {
  TVEVIndex* index = Find(indexID);
  if (!index) throw EVEVException(err::IndexIDNotFound, {indexID});
  return *index;
}

TVEVIndex& TVEVBaseIndexManager::AddIndex(
    TVEVIndexDef& definition, const TVEVFieldDefs& fields, TVEVTablePages& pages, int32_t sessionID,
    const std::function<void(const std::function<void(const uint8_t*, TVEVRecordID)>&)>& records) {
  // create is true, so the new index gets a fresh, empty root before any record goes in.
  std::unique_ptr<TVEVIndex> index = Make(definition, fields, pages, true, sessionID);
  records([&](const uint8_t* recordBuffer, TVEVRecordID recordID) {
    // A duplicate throws here, before the push_back below. The unique_ptr then destroys the
    // half-built object, and FIndexes never holds it.
    if (!index->CanInsertRecord(sessionID, recordBuffer)) RaiseDuplicate(definition);
    index->InsertRecord(sessionID, recordBuffer, recordID);
  });
  // The cache of every session (-1) is cleared once, after the whole build, rather than once per
  // record.
  index->ClearIndexCache(-1);
  FIndexes.push_back(std::move(index));
  // The index object lives on the heap. The returned reference therefore stays valid through later
  // push_backs, until this index is dropped.
  return *FIndexes.back();
}

void TVEVBaseIndexManager::DropIndex(int32_t sessionID, int32_t indexID) {
  for (auto it = FIndexes.begin(); it != FIndexes.end(); ++it) {
    // Drop must run before erase, because erase destroys the object. An ID that matches no index
    // reaches the throw below and changes nothing.
    if ((*it)->IndexID() != indexID) continue;
    (*it)->Drop(sessionID);
    FIndexes.erase(it);
    return;
  }
  throw EVEVException(err::IndexIDNotFound, {indexID});
}

void TVEVBaseIndexManager::CheckUnique(int32_t sessionID, const uint8_t* oldRecordBuffer,
                                       const uint8_t* newRecordBuffer) {
  for (const auto& index : FIndexes) {
    const TVEVIndexDef& definition = index->Definition();
    // Non-unique indexes accept any key, so they are skipped.
    if (!definition.FUnique && !definition.FPrimary) continue;
    // With an old buffer, CanUpdateRecord lets the index ignore the row's own current key. A row
    // that keeps its key is then no duplicate of itself.
    const bool accepted = oldRecordBuffer
                              ? index->CanUpdateRecord(sessionID, oldRecordBuffer, newRecordBuffer)
                              : index->CanInsertRecord(sessionID, newRecordBuffer);
    if (!accepted) RaiseDuplicate(definition);
  }
}

void TVEVBaseIndexManager::InsertRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                        TVEVRecordID recordID) {
  for (const auto& index : FIndexes) {
    // Each index takes the change, then its cached positions are cleared for every session (-1),
    // so no session steps on from a position the change moved.
    index->InsertRecord(sessionID, recordBuffer, recordID);
    index->ClearIndexCache(-1);
  }
}

void TVEVBaseIndexManager::UpdateRecord(int32_t sessionID, const uint8_t* oldRecordBuffer,
                                        const uint8_t* newRecordBuffer, TVEVRecordID recordID) {
  for (const auto& index : FIndexes) {
    index->UpdateRecord(sessionID, oldRecordBuffer, newRecordBuffer, recordID);
    index->ClearIndexCache(-1);
  }
}

void TVEVBaseIndexManager::DeleteRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                        TVEVRecordID recordID) {
  for (const auto& index : FIndexes) {
    index->DeleteRecord(sessionID, recordBuffer, recordID);
    index->ClearIndexCache(-1);
  }
}

void TVEVBaseIndexManager::EmptyAllIndexes(int32_t sessionID) {
  // Empty keeps each index's root.
  for (const auto& index : FIndexes) index->Empty(sessionID);
}

void TVEVBaseIndexManager::DropAllIndexes(int32_t sessionID) {
  // Each index's pages go, but the objects themselves stay in FIndexes.
  for (const auto& index : FIndexes) index->Drop(sessionID);
}

void TVEVBaseIndexManager::ClearIndexCache(int32_t sessionID) {
  for (const auto& index : FIndexes) index->ClearIndexCache(sessionID);
}

}  // namespace vev
