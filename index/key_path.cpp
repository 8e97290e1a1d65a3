/*
 * Implements the key path's level bookkeeping, its ordering and position estimate, and the
 * per-session cache's lookup and storage. AddItem and DeleteLastItem move FCount and FItemNo
 * together, while DecLevel and IncLevel move FItemNo alone, so the two counters can differ.
 * PageExists, Compare, equality and the estimate read only the first FCount levels. The cache
 * hands paths out by value. SetKeyPath needs the session's item to exist already, and GetKeyPath
 * is what creates it.
 */
#include "index/key_path.h"

#include <algorithm>

#include "engine/base/exception.h"

namespace vev {

void TVEVKeyPath::AddItem(int32_t pageNo, int32_t entryNo, int32_t entryCount) {
  // The check uses FItemNo, not FCount, because the write goes to the current level, which
  // DecLevel can move below FCount. A negative FItemNo is refused as well.
  if (FItemNo < 0 || FItemNo >= kMaxLevels) {
    throw EVEVException(err::IndexKeyPathTooDeep, {FItemNo, pageNo, entryNo, entryCount});
  }
  FItems[static_cast<size_t>(FItemNo)] = {pageNo, entryNo, entryCount};
  ++FItemNo;
  ++FCount;
}

void TVEVKeyPath::DeleteLastItem() {
  // Each counter stops at zero on its own, so on an empty path the call changes nothing.
  if (FCount > 0) --FCount;
  if (FItemNo > 0) --FItemNo;
}

bool TVEVKeyPath::PageExists(int32_t pageNo) const {
  for (int32_t i = 0; i < FCount; ++i) {
    if (Item(i).PageNo == pageNo) return true;
  }
  return false;
}

int TVEVKeyPath::Compare(const TVEVKeyPath& other) const {
  // Paths of different depth, or paths that leave the same level on different pages, have no
  // order, so both cases raise. Entries (3, 5) and (3, 7) on the same pages give -1, decided at
  // level 1.
  if (FCount != other.FCount) throw EVEVException(err::IndexKeyPathDepthDiffers);
  for (int32_t i = 0; i < FCount; ++i) {
    const TItem& a = Item(i);
    const TItem& b = other.Item(i);
    if (a.PageNo != b.PageNo) throw EVEVException(err::IndexKeyPathPagesDiffer);
    if (a.EntryNo != b.EntryNo) return a.EntryNo < b.EntryNo ? -1 : 1;
  }
  return 0;
}

double TVEVKeyPath::GetApproxRecNoInPercents() const {
  int64_t numerator = 0;
  int64_t denominator = 1;
  // Going from the deepest level up multiplies each EntryNo by the product of the counts below it.
  // A root taking entry 1 of 4 and a leaf taking entry 2 of 10 give 2/10, then 12/40 = 0.3.
  for (int32_t i = FCount - 1; i >= 0; --i) {
    const TItem& item = Item(i);
    int64_t term = 0;
    int64_t next = 0;
    if (__builtin_mul_overflow(int64_t{item.EntryNo}, denominator, &term) ||
        __builtin_add_overflow(numerator, term, &numerator) ||
        __builtin_mul_overflow(denominator, int64_t{item.EntryCount}, &next)) {
      // Too deep for 64 bits: the same sum, level by level, in long double.
      long double sum = 0;
      long double product = 1;
      for (int32_t j = 0; j < FCount; ++j) {
        // A count below 1 is taken as 1 here, so no level divides by zero.
        product *= std::max(1, Item(j).EntryCount);
        sum += static_cast<long double>(Item(j).EntryNo) / product;
      }
      return static_cast<double>(sum);
    }
    denominator = next;
  }
  // A level recorded on a page without entries has no share to give.
  if (denominator <= 0) return 0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool operator==(const TVEVKeyPath& a, const TVEVKeyPath& b) {
  // FItemNo takes part, so equal levels with a different current level are unequal; levels past
  // FCount are not compared.
  if (a.FCount != b.FCount || a.FItemNo != b.FItemNo) return false;
  for (int32_t i = 0; i < a.FCount; ++i) {
    const auto& x = a.Item(i);
    const auto& y = b.Item(i);
    if (x.PageNo != y.PageNo || x.EntryNo != y.EntryNo || x.EntryCount != y.EntryCount) {
      return false;
    }
  }
  return true;
}

void TVEVKeyPathCache::Clear(int32_t sessionID) {
  if (sessionID == -1) {
    FItems.clear();
    return;
  }
  std::erase_if(FItems, [&](const TItem& item) { return item.SessionID == sessionID; });
}

TVEVKeyPathCache::TItem* TVEVKeyPathCache::Find(int32_t sessionID) {
  // A linear search; the pointer returned stays valid only until FItems is next resized.
  for (TItem& item : FItems) {
    if (item.SessionID == sessionID) return &item;
  }
  return nullptr;
}

TVEVKeyPath TVEVKeyPathCache::GetKeyPath(int32_t sessionID, TVEVRecordID recordID, bool clear) {
  TItem* item = Find(sessionID);
  if (!item) {
    // A session seen for the first time gets an item with an empty path, so a later SetKeyPath for
    // it succeeds.
    FItems.push_back({sessionID, recordID, {}});
    return {};
  }
  // Clearing empties the stored path itself while its RecordID stays unchanged, and the returned
  // copy is empty.
  if (clear || !(item->RecordID == recordID)) item->KeyPath.Clear();
  return item->KeyPath;
}

void TVEVKeyPathCache::SetKeyPath(int32_t sessionID, TVEVRecordID recordID,
                                  const TVEVKeyPath& keyPath) {
  TItem* item = Find(sessionID);
  if (!item) {
    // Only a session that went through GetKeyPath first has an item here.
    throw EVEVException(err::IndexKeyPathNotCached,
                        {sessionID, recordID.PageNo, recordID.PageItemNo, Count()});
  }
  item->RecordID = recordID;
  item->KeyPath = keyPath;
}

}  // namespace vev
