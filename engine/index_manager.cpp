#include "engine/index_manager.h"

#include <mutex>

#include "engine/base/exception.h"

namespace vev {

namespace {
std::mutex gFactorySync;  // guards gFactory
TVEVIndexFactory gFactory;
}  // namespace

void SetIndexFactory(TVEVIndexFactory factory) {
  std::lock_guard lock(gFactorySync);
  gFactory = std::move(factory);
}

TVEVIndexFactory GetIndexFactory() {
  std::lock_guard lock(gFactorySync);
  return gFactory;
}

TVEVBaseIndexManager::TVEVBaseIndexManager(const TVEVIndexDefs& definitions, TVEVTablePages& pages,
                                           bool create, int32_t sessionID) {
  if (definitions.Count() == 0) return;
  const TVEVIndexFactory factory = GetIndexFactory();
  if (!factory) throw EVEVException(err::IndexesUnavailable);
  for (int32_t i = 0; i < definitions.Count(); ++i) {
    FIndexes.push_back(factory(*definitions.GetDef(i), pages, create, sessionID));
  }
}

TVEVIndex* TVEVBaseIndexManager::Find(int32_t indexID) const {
  for (const auto& index : FIndexes) {
    if (index->IndexID() == indexID) return index.get();
  }
  return nullptr;
}

void TVEVBaseIndexManager::InsertRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                        TVEVRecordID recordID) {
  for (const auto& index : FIndexes) {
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
  for (const auto& index : FIndexes) index->Empty(sessionID);
}

void TVEVBaseIndexManager::DropAllIndexes(int32_t sessionID) {
  for (const auto& index : FIndexes) index->Drop(sessionID);
}

void TVEVBaseIndexManager::ClearIndexCache(int32_t sessionID) {
  for (const auto& index : FIndexes) index->ClearIndexCache(sessionID);
}

}  // namespace vev
