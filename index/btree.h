// TVEVBTree: an index as a B-tree of pages (btree_page.h), its changes and its reading.
//
// Leaves hold one entry per record (key, record ID); nodes one entry per child (separator key,
// child page number). The pages of each level form a doubly linked list in key order across
// parents, and the children of consecutive node entries are consecutive in it.
//
// Invariants between operations:
//   * all leaves lie at the same depth; the tree grows only by splitting the root, and the root
//     keeps its page number for the life of the index (the engine stores it once);
//   * entries of a page are in non-decreasing key order; in a node, key i (i >= 1) separates:
//     child i-1's keys <= key i <= child i's keys (equal keys may lie on both sides, since an
//     index need not be unique); key 0 of a node is never compared (zero bytes on the leftmost
//     node of a level, whatever a split or merge left elsewhere);
//   * the root's links are -1, and it is the only page with IsRoot 1;
//   * no page but the root is ever left without entries while it has a neighbour to merge into;
//     the root's height never decreases and a root node may keep a single entry.
//
// Insert (key, record ID):
//   1. No root yet: a new page becomes the empty leaf root.
//   2. Descend: on a node the entry found for the key (any equal one, else the one before the
//      insertion point); each node level is recorded in a key path (leaves add none).
//   3. On the leaf, insert at the position found (among equal keys where the search met them).
//   4. A page that no longer fits is split through a scratch buffer holding its entries plus the
//      new one (n entries, h = n div 2): a non-root page keeps 0..h-1 and a new right neighbour
//      gets h..n-1 (links mended on both sides), then the parent gets (key of the right page's
//      entry 0, its page number) right after the entry the descent took, and may split in turn.
//      The root instead moves 0..h-1 and h..n-1 into two new pages L and R and becomes a node
//      with (zero key, L) and (key of R's entry 0, R).
//
// Delete (key, record ID): on a node every child whose range may hold the key is tried in order
// (recording each in the path while it is tried); on a leaf the entry with the key and exactly
// that record ID is removed (IndexEntryNotFound when there is none). A non-root page that falls
// below half full merges into its left neighbour, else its right one, when both pages' entries fit
// into the neighbour with a byte to spare (a page without entries always merges). The parent then
// loses the page's entry and may merge in turn, and the separators above are kept bounds:
//   * merged left and the page was its parent's child 0: the nearest ancestor entry above with
//     EntryNo > 0 gets the key of the parent's entry 1 (when the parent had only that one child,
//     the last key of the merged page: an upper bound of what moved left);
//   * merged right: the separator of the subtree that received the keys (the entry after the
//     nearest ancestor entry that is not its page's last) drops to the key of the removed entry
//     (when the removed entry was its parent's entry 0 and the separator lies higher up, the
//     first key of the merged page: entry 0's key bounds nothing there).
// Node pages that merge take a real separator for their entry 0 (the first key of its subtree).
//
// Failures: any raise leaves the pages already changed in the session's change; the engine rolls
// the whole change back, so an operation never undoes its own part. Every value read from a page
// is checked before use (header fields, entry count against the page size, page numbers, a page
// met twice on one descent, depth at most 32): a damaged page raises IndexPageDamaged, inside
// CheckIntegrity the integrity codes where one fits.
//
// Reading (positions are key paths from the root to a leaf entry, key_path.h):
//   * GoFirst/GoLast descend through the first/last entries; GoNext/GoPrior step the deepest
//     level that can move and move each deeper level to its page's right/left neighbour. A page
//     without entries met on the way (never left by this code, possible in a file written
//     elsewhere) is stepped over: its parent level moves on as if it had been passed.
//   * FindByCondition visits the children whose separators admit a match, lowest first for the
//     first match and highest first for the last; on a leaf it picks the first or last matching
//     entry. FindEntry does the same for (key, record ID).
//   * Step serves the engine's next/prior requests with one cached position per session; the
//     engine calls ClearCache after every change of the index.
//   * FindRecord returns one record of a range scan per call (TVEVIndexSearchInfo carries it).
// A position is valid only while the tree does not change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/shared_types.h"
#include "index/btree_page.h"
#include "index/index_keys.h"
#include "index/index_pages.h"
#include "index/key_path.h"
#include "storage/page_guard.h"

namespace vev {

enum TVEVSearchCondition : uint8_t {
  scNone = 0,
  scEqual = 1,
  scLower = 2,
  scGreater = 3,
  scLowerEqual = 4,
  scGreaterEqual = 5,
};

// A search key with its condition. Key: KeySize bytes of which the first KeyFieldCount parts
// count (0: all). No key, or scNone, matches every entry.
struct TVEVKeyBound {
  TVEVSearchCondition Condition = scNone;
  const uint8_t* Key = nullptr;
  int32_t KeyFieldCount = 0;
};

// What carries a range scan from one FindRecord call to the next.
struct TVEVIndexSearchInfo {
  bool ScanForward = false;
  bool ScanStarted = false;
  std::optional<TVEVKeyPath> EndPosition;
  TVEVKeyPath CurrentPosition;
};

// One next/prior request. In: SessionID, Mode, RecordID and CurrentKey of the cursor's current
// record (CurrentKey nullptr when the cursor stands at an end), FirstPosition/LastPosition (the
// cursor stands before the first / after the last record). Out: Result, RecordID (on grrOK the
// record to read), FirstPosition and LastPosition.
struct TVEVIndexStep {
  int32_t SessionID = -1;
  TVEVGetRecordMode Mode = grmNext;
  TVEVRecordID RecordID;
  const uint8_t* CurrentKey = nullptr;
  bool FirstPosition = false;
  bool LastPosition = false;
  TVEVGetRecordResult Result = grrError;
};

// -1 when the condition is a lower bound (scGreater, scGreaterEqual), 1 for an upper bound
// (scLower, scLowerEqual), 0 otherwise.
int CompareConditions(TVEVSearchCondition condition);

class TVEVBTree {
 public:
  TVEVBTree(TVEVBTreeKeyRef keyRef, int32_t rootPageNo, std::string indexName);

  int32_t RootPageNo() const { return FRootPageNo; }
  const TVEVBTreeKeyRef& KeyRef() const { return FKeyRef; }
  const std::string& IndexName() const { return FIndexName; }

  // Raises IndexKeyTooLarge unless a page of that size holds at least two leaf entries (and so
  // two node entries): 18 + 2 * (KeySize + 6) <= pageSize.
  static void CheckKeyFits(const TVEVBTreeKeyRef& keyRef, uint16_t pageSize,
                           const std::string& indexName);

  // A new page as the empty leaf root; its number.
  int32_t CreateRoot(TVEVIndexPages& pages);
  // The given (allocated) page becomes the empty root.
  void InitRootOn(TVEVIndexPages& pages, int32_t pageNo);

  // Changes. Keys and comparisons here use every part of the key.
  void Insert(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid);
  // IndexEntryNotFound when no entry has that key and record ID.
  void Delete(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid);
  // Nothing when the keys are equal (a change of letter case in a case-insensitive part keeps the
  // stored key); otherwise Delete, then Insert.
  void Update(TVEVIndexPages& pages, const uint8_t* oldKey, const uint8_t* newKey,
              TVEVRecordID rid);
  // True when no entry is equal to key over all parts.
  bool CanInsert(TVEVIndexPages& pages, const uint8_t* key);
  // emptyIndex: every page but the root goes and the root is an empty leaf again; otherwise every
  // page goes and the tree has no root.
  void Drop(TVEVIndexPages& pages, bool emptyIndex);

  // Navigation in index order with the session's cached position (see TVEVIndexStep).
  void Step(TVEVIndexPages& pages, TVEVIndexStep& step);
  void ClearCache(int32_t sessionID) { FKeyPathCache.Clear(sessionID); }

  // Positions. False when there is no such position (the path is then unchanged for the steps,
  // cleared for GoFirst/GoLast).
  bool GoFirst(TVEVIndexPages& pages, TVEVKeyPath& path) { return GoEdge(pages, path, true); }
  bool GoLast(TVEVIndexPages& pages, TVEVKeyPath& path) { return GoEdge(pages, path, false); }
  bool GoEdge(TVEVIndexPages& pages, TVEVKeyPath& path, bool first);
  bool GoNext(TVEVIndexPages& pages, TVEVKeyPath& path);
  bool GoPrior(TVEVIndexPages& pages, TVEVKeyPath& path);
  // The position of the entry (key, rid).
  bool FindEntry(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid, TVEVKeyPath& path);
  // The record ID at a position (IndexReadEmptyPosition for an empty or stale one).
  TVEVRecordID ReferenceAt(TVEVIndexPages& pages, const TVEVKeyPath& path);
  // The first (or last) entry that meets the bound.
  bool FindByCondition(TVEVIndexPages& pages, bool first, const TVEVKeyBound& bound,
                       TVEVKeyPath& path);
  // One record of a range scan per call: the first call of a scan either restarts it (restart) or
  // continues from the cursor's current record (currentKey, rid); rid returns the record found.
  bool FindRecord(TVEVIndexPages& pages, bool restart, bool goForward, const TVEVKeyBound* start,
                  const TVEVKeyBound* end, const uint8_t* currentKey, TVEVRecordID& rid,
                  TVEVIndexSearchInfo& info);

  // Record numbers, 1-based; `visible` (may be empty) says which records count.
  int64_t GetRecNo(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid,
                   const std::function<bool(TVEVRecordID)>& visible = {});
  TVEVRecordID GetRecordIDByRecNo(TVEVIndexPages& pages, int64_t recNo,
                                  const std::function<bool(TVEVRecordID)>& visible = {});
  // An estimate of the records between two bounds, within 0..tableRecordCount.
  int64_t GetApproxRangeRecordCount(TVEVIndexPages& pages, int64_t tableRecordCount,
                                    const TVEVKeyBound& b1, const TVEVKeyBound& b2);

  // Verifies the invariants; raises at the first violation.
  void CheckIntegrity(TVEVIndexPages& pages);
  // Every entry in key order.
  void ForEachEntry(TVEVIndexPages& pages,
                    const std::function<void(const uint8_t* key, TVEVRecordID)>& visit);
  // Every page of the tree, root first (depth first, children in order).
  void ForEachPage(TVEVIndexPages& pages, const std::function<void(int32_t pageNo)>& visit);

 private:
  struct TLoaded {
    TVEVPageGuard Guard;
    TVEVBTreePage Page;
  };
  struct TChildRange {
    int32_t Low = 0;
    int32_t High = -1;
  };
  using TKey = std::vector<uint8_t>;

  // ---- pages ----
  // The page, its header checked. referrer: the page whose link or entry named it (-1: none).
  TLoaded Load(TVEVIndexPages& pages, int32_t pageNo, bool forUpdate, int32_t referrer) const;
  // Raises IndexPageDamaged for a header this tree cannot use.
  void CheckHeader(const TVEVBTreePage& page, int32_t pageNo) const;
  [[noreturn]] void Damaged(int32_t pageNo, const std::string& detail) const;
  TVEVBTreePage View(uint8_t* buffer, int32_t pageSize) const {
    return TVEVBTreePage(buffer, pageSize, FKeyRef.KeySize());
  }
  // A page met on a descent, for reading, named by the last level of `path`; a node that is on
  // the path already is damage (a cycle).
  TLoaded LoadOnDescent(TVEVIndexPages& pages, int32_t pageNo, const TVEVKeyPath& path) const;
  // A child's page number from a node entry (IndexPageDamaged unless positive).
  int32_t ChildOf(const TVEVBTreePage& node, int32_t pageNo, int32_t entryNo) const;
  // The children of a node's entries first .. last (none for a leaf).
  std::vector<int32_t> Children(const TVEVBTreePage& node, int32_t pageNo, int32_t first,
                                int32_t last) const;
  std::vector<int32_t> Children(const TVEVBTreePage& node, int32_t pageNo) const {
    return node.IsLeaf() ? std::vector<int32_t>{}
                         : Children(node, pageNo, 0, node.EntryCount() - 1);
  }
  int32_t FieldCount(const TVEVKeyBound& bound) const;

  // ---- changes (btree.cpp) ----
  void InsertEntry(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, int32_t pageNo,
                   int32_t pos, const uint8_t* key, const uint8_t* reference);
  void SplitPage(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, TLoaded& page,
                 const TVEVBTreePage& full);
  void SplitRoot(TVEVIndexPages& pages, TLoaded& root, const TVEVBTreePage& full);
  bool DeleteLeafEntry(TVEVIndexPages& pages, int32_t pageNo, const uint8_t* key,
                       const uint8_t* reference, TVEVKeyPath& path);
  bool TryMerge(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, int32_t pageNo);
  bool MergeWithPage(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, int32_t pageNo,
                     int32_t neighbourNo, bool intoLeft);
  void DeleteNodeEntry(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, bool mergedLeft,
                       const TKey* movedBound);
  void UpdateAncestorKey(TVEVIndexPages& pages, const TVEVKeyPath& path, int32_t level,
                         int32_t entryNo, const uint8_t* key);
  void FreeAllPages(TVEVIndexPages& pages, int32_t pageNo, int32_t keepPageNo, TVEVKeyPath& path);
  // The first (or last) key of the subtree at pageNo, pages without entries stepped over; false
  // when it has none.
  bool GetEdgeKey(TVEVIndexPages& pages, int32_t pageNo, bool first, TKey& key,
                  TVEVKeyPath& path) const;

  // ---- reading (btree_search.cpp) ----
  TChildRange ChildRange(const TVEVBTreePage& node, TVEVSearchCondition condition,
                         const uint8_t* key, int32_t fieldCount) const;
  bool FindByConditionIn(TVEVIndexPages& pages, int32_t pageNo, bool first,
                         TVEVSearchCondition condition, const uint8_t* key, int32_t fieldCount,
                         TVEVKeyPath& path);
  bool FindEntryIn(TVEVIndexPages& pages, int32_t pageNo, const uint8_t* key,
                   const uint8_t* reference, TVEVKeyPath& path);
  // Descends from level path.Count() - 1 (a node level) through the first (last) entries.
  bool DescendEdge(TVEVIndexPages& pages, TVEVKeyPath& path, bool first);
  // Moves one level of a position to its next (prior) entry in level order.
  bool StepLevel(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, bool forward,
                 int64_t& budget);
  bool StepPosition(TVEVIndexPages& pages, TVEVKeyPath& path, bool forward);
  // The leaves from the leftmost rightwards (or from pageNo leftwards), each page once.
  void WalkLeaves(TVEVIndexPages& pages, int32_t pageNo, bool rightwards,
                  const std::function<bool(int32_t pageNo, const TVEVBTreePage&)>& visit);

  // ---- integrity (btree_check.cpp) ----
  struct TLevelLinks;
  void CheckSubtree(TVEVIndexPages& pages, int32_t pageNo, TVEVKeyPath& path,
                    std::vector<TLevelLinks>& levels, int32_t& leafDepth, TKey& minKey,
                    TKey& maxKey, bool& hasKeys);

  TVEVBTreeKeyRef FKeyRef;
  int32_t FRootPageNo;
  std::string FIndexName;
  TVEVKeyPathCache FKeyPathCache;
};

}  // namespace vev
