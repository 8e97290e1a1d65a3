// Positions in a B-tree (TVEVKeyPath) and the per-session position cache (TVEVKeyPathCache).
//
// A key path records one descent, level 0 being the root:
//
//   FIELD          | MEANING
//   Items[i]       | PageNo (a page on the descent), EntryNo (the entry taken on it) and
//                  | EntryCount (the page's entry count when the level was recorded)
//   Count          | filled levels, at most kMaxLevels (32)
//   ItemNo         | the current level: where AddItem writes, what CurrentPageNo reads
//
// A complete position runs from the root to a leaf; its last level names a leaf entry and so a
// record. Insertion and deletion record only the node levels of their descent, which splits and
// merges use to find each parent. A position stays valid only while the tree does not change.
//
// Compare orders two positions of the same tree: level by level from the root, the first level
// whose EntryNo differs decides. Positions of different depth raise IndexKeyPathDepthDiffers; a
// level whose pages differ before the entries do raises IndexKeyPathPagesDiffer.
//
// GetApproxRecNoInPercents: sum over the levels of EntryNo[i] / (EntryCount[0] * ... *
// EntryCount[i]), a value in [0, 1), computed in 64-bit integers from the deepest level up and
// divided once (in long double should the product of the counts not fit).
//
// The cache keeps at most one item per session: the record last returned to it through the index
// and that record's position. GetKeyPath hands out a copy (empty unless the record asked for is
// the cached one and no clearing was asked for); SetKeyPath stores one for a session that has an
// item (else IndexKeyPathNotCached). The engine clears the whole cache after every change of the
// index, so a cached position never outlives the tree it was taken in.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/shared_types.h"

namespace vev {

class TVEVKeyPath {
 public:
  static constexpr int32_t kMaxLevels = 32;
  struct TItem {
    int32_t PageNo = kNoPage;
    int32_t EntryNo = 0;
    int32_t EntryCount = 0;
  };

  // Writes level ItemNo and advances ItemNo and Count; a level outside 0..31 raises
  // IndexKeyPathTooDeep.
  void AddItem(int32_t pageNo, int32_t entryNo, int32_t entryCount);
  void DeleteLastItem();
  void DecLevel() { --FItemNo; }
  void IncLevel() { ++FItemNo; }
  void Clear() { FCount = FItemNo = 0; }
  void Assign(const TVEVKeyPath& source) { *this = source; }

  int32_t Count() const { return FCount; }
  int32_t ItemNo() const { return FItemNo; }
  int32_t CurrentPageNo() const { return FItems[static_cast<size_t>(FItemNo)].PageNo; }
  const TItem& Item(int32_t level) const { return FItems[static_cast<size_t>(level)]; }
  TItem& Item(int32_t level) { return FItems[static_cast<size_t>(level)]; }
  const TItem& Last() const { return Item(FCount - 1); }
  TItem& Last() { return Item(FCount - 1); }
  bool PageExists(int32_t pageNo) const;

  int Compare(const TVEVKeyPath& other) const;
  double GetApproxRecNoInPercents() const;

  friend bool operator==(const TVEVKeyPath& a, const TVEVKeyPath& b);

 private:
  std::array<TItem, kMaxLevels> FItems{};
  int32_t FCount = 0;
  int32_t FItemNo = 0;
};

class TVEVKeyPathCache {
 public:
  // -1: every session; otherwise that session's item.
  void Clear(int32_t sessionID);
  // A copy of the session's position; creates the session's item when it has none.
  TVEVKeyPath GetKeyPath(int32_t sessionID, TVEVRecordID recordID, bool clear);
  void SetKeyPath(int32_t sessionID, TVEVRecordID recordID, const TVEVKeyPath& keyPath);
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }

 private:
  struct TItem {
    int32_t SessionID = -1;
    TVEVRecordID RecordID;
    TVEVKeyPath KeyPath;
  };
  TItem* Find(int32_t sessionID);

  std::vector<TItem> FItems;
};

}  // namespace vev
