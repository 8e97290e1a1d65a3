// Reading through a B-tree: positions, steps, searches, scans and record numbers (see btree.h).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/base/exception.h"
#include "index/btree.h"

namespace vev {

namespace {

// Pages a single step may pass over (pages without entries); a file that needs more is damaged.
constexpr int64_t kStepPageBudget = int64_t{1} << 20;

}  // namespace

// Picks the contiguous children whose subtrees can hold keys meeting the condition. Separator i is
// at most the smallest key under child i and at least the largest key under child i-1, so a
// separator equal to the key involves both neighbours. Example with separators 10, 20, 20 at
// entries 1..3 (n = 4): scEqual 20 gives children 1..3, scEqual 15 gives 1..1, scLower 20 gives
// 0..1 and scGreater 20 gives 3..3.
TVEVBTree::TChildRange TVEVBTree::ChildRange(const TVEVBTreePage& node,
                                             TVEVSearchCondition condition, const uint8_t* key,
                                             int32_t fieldCount) const {
  const int32_t n = node.EntryCount();
  if (!key || condition == scNone) return {0, n - 1};
  // Separators start at entry 1; a node with one entry compares nothing and yields child 0.
  const auto first = [&] {
    return node.FindKeyPosition(FKeyRef, key, fieldCount, 1, TVEVKeyMatch::FirstEqual);
  };
  const auto last = [&] {
    return node.FindKeyPosition(FKeyRef, key, fieldCount, 1, TVEVKeyMatch::LastEqual);
  };
  TChildRange range;
  switch (condition) {
    case scEqual: {
      const TVEVKeyFound f = first();
      // This is the child left of the first separator not below the key, since keys equal to the
      // key may sit there too.
      range.Low = f.Position - 1;
      range.High = f.OnKey() ? last().Position : range.Low;
      break;
    }
    case scLower:
      range.Low = 0;
      range.High = first().Position - 1;
      break;
    case scGreater: {
      const TVEVKeyFound l = last();
      // An equal last separator starts the range itself, because keys under its left child are not
      // above it. Otherwise the child left of the first larger separator may still hold larger
      // keys.
      range.Low = l.Position - (l.BeforeKey() ? 1 : 0);
      range.High = n - 1;
      break;
    }
    case scLowerEqual: {
      const TVEVKeyFound l = last();
      range.Low = 0;
      // The child of an equal last separator may hold keys equal to it, so it is included.
      // Otherwise the range stops left of the first larger separator.
      range.High = l.Position - (l.BeforeKey() ? 1 : 0);
      break;
    }
    case scGreaterEqual:
      range.Low = first().Position - 1;
      range.High = n - 1;
      break;
    default:
      range = {0, n - 1};
      break;
  }
  // Keeps the range inside 0..n-1. An empty node makes FindKeyPosition return 0, so Low would be
  // -1, and the clamped range is then empty (Low 0, High -1).
  range.Low = std::max(range.Low, 0);
  range.High = std::min(range.High, n - 1);
  return range;
}

// Descends depth first to the first leaf entry meeting the condition, or the last one when first
// is false. It pushes one path item per node and puts the found entry last. Candidate children are
// tried in scan order. A child that yields nothing is popped before the next is tried, because
// equal keys or empty leaves can leave a candidate subtree without a match.
bool TVEVBTree::FindByConditionIn(TVEVIndexPages& pages, int32_t pageNo, bool first,
                                  TVEVSearchCondition condition, const uint8_t* key,
                                  int32_t fieldCount, TVEVKeyPath& path) {
  const int32_t referrer = path.Count() ? path.Last().PageNo : kNoPage;
  TLoaded page = LoadOnDescent(pages, pageNo, path);
  const int32_t n = page.Page.EntryCount();
  if (n == 0) return false;
  if (!page.Page.IsLeaf()) {
    const TChildRange range = ChildRange(page.Page, condition, key, fieldCount);
    // k counts along the range, so the same loop runs from Low to High when first is set and from
    // High to Low otherwise.
    for (int32_t k = 0; k <= range.High - range.Low; ++k) {
      const int32_t entry = first ? range.Low + k : range.High - k;
      // The page is read again for each further child rather than held down the descent.
      if (!page.Guard) page = Load(pages, pageNo, false, referrer);
      const int32_t child = ChildOf(page.Page, pageNo, entry);
      page.Guard.Release();
      path.AddItem(pageNo, entry, n);
      if (FindByConditionIn(pages, child, first, condition, key, fieldCount, path)) return true;
      path.DeleteLastItem();
    }
    return false;
  }

  const TVEVBTreePage& leaf = page.Page;
  const auto firstEqual = [&] {
    return leaf.FindKeyPosition(FKeyRef, key, fieldCount, 0, TVEVKeyMatch::FirstEqual);
  };
  const auto lastEqual = [&] {
    return leaf.FindKeyPosition(FKeyRef, key, fieldCount, 0, TVEVKeyMatch::LastEqual);
  };
  int32_t position = -1;
  if (!key || condition == scNone) {
    position = first ? 0 : n - 1;
  } else {
    // Example with leaf keys 3, 5, 5, 7 and key 5 (first / last): scEqual gives 1 / 2, scLower 0 /
    // 0, scGreater 3 / 3, scLowerEqual 0 / 2, scGreaterEqual 1 / 3.
    switch (condition) {
      case scEqual: {
        const TVEVKeyFound f = first ? firstEqual() : lastEqual();
        if (f.OnKey()) position = f.Position;
        break;
      }
      case scLower: {
        const int32_t below = firstEqual().Position - 1;  // last entry below the key
        if (below >= 0) position = first ? 0 : below;
        break;
      }
      case scGreater: {
        const TVEVKeyFound l = lastEqual();
        const int32_t above = l.Position + (l.OnKey() ? 1 : 0);  // first entry above the key
        if (above < n) position = first ? above : n - 1;
        break;
      }
      case scLowerEqual: {
        const TVEVKeyFound l = lastEqual();
        const int32_t atMost = l.Position - (l.BeforeKey() ? 1 : 0);
        if (atMost >= 0) position = first ? 0 : atMost;
        break;
      }
      case scGreaterEqual: {
        const int32_t atLeast = firstEqual().Position;
        if (atLeast < n) position = first ? atLeast : n - 1;
        break;
      }
      default:
        position = first ? 0 : n - 1;
        break;
    }
  }
  // No entry here meets the condition, so the parent goes on with its next candidate child.
  if (position < 0) return false;
  path.AddItem(pageNo, position, n);
  return true;
}

bool TVEVBTree::FindByCondition(TVEVIndexPages& pages, bool first, const TVEVKeyBound& bound,
                                TVEVKeyPath& path) {
  path.Clear();
  if (FRootPageNo == kNoPage) return false;
  return FindByConditionIn(pages, FRootPageNo, first, bound.Condition, bound.Key, FieldCount(bound),
                           path);
}

// Finds the leaf entry whose key equals key over all parts and whose stored reference bytes equal
// reference. Duplicates of a key may spread over several children, so every child in the scEqual
// range is searched in turn, with backtracking as in FindByConditionIn.
bool TVEVBTree::FindEntryIn(TVEVIndexPages& pages, int32_t pageNo, const uint8_t* key,
                            const uint8_t* reference, TVEVKeyPath& path) {
  const int32_t referrer = path.Count() ? path.Last().PageNo : kNoPage;
  TLoaded page = LoadOnDescent(pages, pageNo, path);
  const int32_t n = page.Page.EntryCount();
  if (n == 0) return false;
  const int32_t parts = FKeyRef.PartCount();
  if (!page.Page.IsLeaf()) {
    const TChildRange range = ChildRange(page.Page, scEqual, key, parts);
    for (int32_t entry = range.Low; entry <= range.High; ++entry) {
      if (!page.Guard) page = Load(pages, pageNo, false, referrer);
      const int32_t child = ChildOf(page.Page, pageNo, entry);
      page.Guard.Release();
      path.AddItem(pageNo, entry, n);
      if (FindEntryIn(pages, child, key, reference, path)) return true;
      path.DeleteLastItem();
    }
    return false;
  }
  const TVEVKeyFound found =
      page.Page.FindKeyPosition(FKeyRef, key, parts, 0, TVEVKeyMatch::FirstEqual);
  if (!found.OnKey()) return false;
  // Walks the run of equal keys from its first member and compares the 6 reference bytes. The run
  // ends at the page's end or at the first different key; after that the parent tries its
  // remaining candidate children.
  for (int32_t i = found.Position; i < n && FKeyRef.CompareKeys(key, page.Page.Key(i), parts) == 0;
       ++i) {
    if (std::memcmp(page.Page.Reference(i), reference, kLeafReferenceSize) == 0) {
      path.AddItem(pageNo, i, n);
      return true;
    }
  }
  return false;
}

bool TVEVBTree::FindEntry(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid,
                          TVEVKeyPath& path) {
  path.Clear();
  if (FRootPageNo == kNoPage) return false;
  // The record ID is encoded the way a leaf stores it, so the search can compare raw reference
  // bytes: PageNo as 32-bit little-endian, then PageItemNo as 16-bit.
  uint8_t reference[kLeafReferenceSize];
  PutLE<int32_t>(reference, rid.PageNo);
  PutLE16(reference + 4, rid.PageItemNo);
  return FindEntryIn(pages, FRootPageNo, key, reference, path);
}

TVEVRecordID TVEVBTree::ReferenceAt(TVEVIndexPages& pages, const TVEVKeyPath& path) {
  if (path.Count() == 0) throw EVEVException(err::IndexReadEmptyPosition);
  const TVEVKeyPath::TItem& item = path.Last();
  // The page before the last one in the path is passed as referrer; a path of one item has none.
  TLoaded page = Load(pages, item.PageNo, false,
                      path.Count() > 1 ? path.Item(path.Count() - 2).PageNo : kNoPage);
  // A position taken before the tree changed may name an entry that is no longer there.
  if (!page.Page.IsLeaf() || item.EntryNo < 0 || item.EntryNo >= page.Page.EntryCount()) {
    throw EVEVException(err::IndexReadEmptyPosition);
  }
  return page.Page.RecordID(item.EntryNo);
}

// ---- positions and steps ----

bool TVEVBTree::StepLevel(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, bool forward,
                          int64_t& budget) {
  // Moves the path's item at this level one entry on (forward) or back. It returns false only when
  // the tree's end is passed. At a page's edge, the levels above step first, recursively, and this
  // level then crosses to the sibling page. The budget counts sibling pages crossed and is shared
  // by all levels of one step.
  TVEVKeyPath::TItem& item = path.Item(level);
  if (forward ? item.EntryNo < item.EntryCount - 1 : item.EntryNo > 0) {
    item.EntryNo += forward ? 1 : -1;
    return true;
  }
  // Example: a path of root entry 0 of 2 and leaf entry 4 of 5, stepping forward. The leaf is at
  // its end, so the root moves to entry 1, and the leaf item becomes entry 0 of the leaf's right
  // neighbour.
  for (;;) {
    // The level's page is passed: its parent moves on first, then the level follows the sibling
    // link, which leads to the first (last) child of the parent's new entry.
    if (level == 0 || !StepLevel(pages, path, level - 1, forward, budget)) return false;
    int32_t next;
    bool leaf;
    {
      TLoaded page = Load(pages, item.PageNo, false, kNoPage);
      next = forward ? page.Page.RightPageNo() : page.Page.LeftPageNo();
      leaf = page.Page.IsLeaf();
    }
    // The parent has already moved on, so a neighbour must exist; a missing link means the level's
    // list is broken.
    if (next == kNoPage) {
      throw EVEVException(forward ? err::IndexNoRightPage : err::IndexNoLeftPage);
    }
    TLoaded page = Load(pages, next, false, item.PageNo);
    // The neighbour must be the same kind of page and must link back to this one; otherwise the
    // level's list does not match the path.
    if (page.Page.IsLeaf() != leaf ||
        (forward ? page.Page.LeftPageNo() : page.Page.RightPageNo()) != item.PageNo) {
      Damaged(next, "its link back to page " + std::to_string(item.PageNo) + " is missing");
    }
    // Limits a run of empty pages, so a damaged chain cannot be stepped along without end.
    if (--budget < 0) Damaged(next, "too many pages without entries in a row");
    const int32_t n = page.Page.EntryCount();
    // Going backward, the item lands on the page's last entry. On an empty page this is -1, and
    // the loop then steps the parent again.
    item = {next, forward ? 0 : n - 1, n};
    // A page without entries is stepped over: its parent's entry is passed as well.
    if (n > 0) return true;
  }
}

bool TVEVBTree::StepPosition(TVEVIndexPages& pages, TVEVKeyPath& path, bool forward) {
  if (path.Count() == 0) throw EVEVException(err::IndexStepEmptyPosition);
  // Worked on a copy: a step that fails leaves the position where it was.
  TVEVKeyPath work = path;
  int64_t budget = kStepPageBudget;
  // The step starts at the leaf level, which is the path's last item.
  if (!StepLevel(pages, work, work.Count() - 1, forward, budget)) return false;
  path = work;
  return true;
}

bool TVEVBTree::GoNext(TVEVIndexPages& pages, TVEVKeyPath& path) {
  return StepPosition(pages, path, true);
}

bool TVEVBTree::GoPrior(TVEVIndexPages& pages, TVEVKeyPath& path) {
  return StepPosition(pages, path, false);
}

// Extends a path whose last item is a node entry down to a leaf, taking entry 0 (first) or the
// last entry of each child. A child without entries is passed over in the same direction through
// StepLevel, which moves the parent and lands on the sibling's edge entry. The result is false
// when no entry lies beyond.
bool TVEVBTree::DescendEdge(TVEVIndexPages& pages, TVEVKeyPath& path, bool first) {
  int64_t budget = kStepPageBudget;
  for (;;) {
    const TVEVKeyPath::TItem parent = path.Last();
    int32_t child;
    {
      TLoaded page = Load(pages, parent.PageNo, false, kNoPage);
      if (page.Page.IsLeaf()) return true;
      if (parent.EntryNo < 0 || parent.EntryNo >= page.Page.EntryCount()) return false;
      child = ChildOf(page.Page, parent.PageNo, parent.EntryNo);
    }
    // A child already in the path would make the descent endless.
    if (path.PageExists(child)) Damaged(child, "met twice on one descent");
    int32_t n;
    {
      TLoaded page = Load(pages, child, false, parent.PageNo);
      n = page.Page.EntryCount();
    }
    path.AddItem(child, first ? 0 : n - 1, n);
    if (n == 0 && !StepLevel(pages, path, path.Count() - 1, first, budget)) return false;
  }
}

// Replaces the path with the tree's first or last leaf entry. On failure the path is left empty,
// so the caller never sees a partial descent.
bool TVEVBTree::GoEdge(TVEVIndexPages& pages, TVEVKeyPath& path, bool first) {
  path.Clear();
  if (FRootPageNo == kNoPage) return false;
  int32_t n;
  {
    TLoaded root = Load(pages, FRootPageNo, false, kNoPage);
    n = root.Page.EntryCount();
  }
  if (n == 0) return false;
  path.AddItem(FRootPageNo, first ? 0 : n - 1, n);
  if (DescendEdge(pages, path, first)) return true;
  path.Clear();
  return false;
}

// Serves a next or prior request. It positions on an end of the tree or on the current record,
// steps once, and stores the new path in FKeyPathCache under the session and the new record ID.
// Reaching an end sets the opposite end flag, so after grrEOF a grmPrior request starts from the
// last record. When no position can be found, the answer is grrError.
void TVEVBTree::Step(TVEVIndexPages& pages, TVEVIndexStep& step) {
  if (step.Mode == grmCurrent) throw EVEVException(err::IndexGetRecordModeCurrent);
  if (FRootPageNo == kNoPage) {
    step.Result = grrEOF;
    return;
  }
  TVEVKeyPath path = FKeyPathCache.GetKeyPath(step.SessionID, step.RecordID,
                                              step.FirstPosition || step.LastPosition);
  bool positioned;
  bool moved;
  // From an end, the first request already returns that end's record; otherwise one step is taken
  // from the current position.
  if (step.FirstPosition) {
    positioned = GoFirst(pages, path);
    moved = true;
  } else if (step.LastPosition) {
    positioned = GoLast(pages, path);
    moved = true;
  } else {
    // The cached position when it is the current record's, else the current record re-found.
    positioned = path.Count() > 0 ||
                 (step.CurrentKey && FindEntry(pages, step.CurrentKey, step.RecordID, path));
    // A step that finds no further entry leaves moved false while positioned stays true, and that
    // selects EOF or BOF below.
    moved = positioned && StepPosition(pages, path, step.Mode == grmNext);
  }
  if (!positioned) {
    step.Result = grrError;
    return;
  }
  if (moved) {
    step.Result = grrOK;
    step.FirstPosition = false;
    step.LastPosition = false;
    step.RecordID = ReferenceAt(pages, path);
    FKeyPathCache.SetKeyPath(step.SessionID, step.RecordID, path);
  } else if (step.Mode == grmNext) {
    step.Result = grrEOF;
    step.FirstPosition = false;
    step.LastPosition = true;
  } else {
    step.Result = grrBOF;
    step.FirstPosition = true;
    step.LastPosition = false;
  }
}

// ---- range scans ----

bool TVEVBTree::FindRecord(TVEVIndexPages& pages, bool restart, bool goForward,
                           const TVEVKeyBound* start, const TVEVKeyBound* end,
                           const uint8_t* currentKey, TVEVRecordID& rid,
                           TVEVIndexSearchInfo& info) {
  // Returns the scan's next record in rid and gives true, or gives false when the scan is over or
  // cannot be positioned. CurrentPosition and EndPosition live in info between calls. Only the
  // first call of a scan finds them; later calls step from CurrentPosition and stop once it passes
  // EndPosition.
  if (restart && info.ScanStarted) throw EVEVException(err::IndexScanRestartStarted);
  TVEVKeyPath& current = info.CurrentPosition;
  bool positioned;
  // The first call of a restarted scan stands on its first record already; every other call
  // steps once in the scan's direction.
  bool step = !restart;
  if (restart || !info.ScanStarted) {
    current.Clear();
    if (start) {
      positioned = FindByCondition(pages, goForward, *start, current);
      if (positioned && !restart) {
        TVEVKeyPath here;
        // A scan started without restart continues from the current record, and if that record is
        // not found the scan cannot go on.
        if (!currentKey || !FindEntry(pages, currentKey, rid, here)) return false;
        const int c = here.Compare(current);
        if (goForward ? c < 0 : c > 0) {
          // The current record lies before the start: the start itself comes first.
          step = false;
        } else {
          // The scan continues from the current record, and the step below moves past it.
          current = here;
        }
      }
    } else if (restart) {
      positioned = goForward ? GoFirst(pages, current) : GoLast(pages, current);
    } else {
      positioned = currentKey && FindEntry(pages, currentKey, rid, current);
    }
    if (positioned) {
      // The end of the scan: the last entry that meets the end bound going forward (the first
      // going backward); without an end bound the start bound ends the scan too.
      info.EndPosition.reset();
      if (const TVEVKeyBound* bound = end ? end : start) {
        TVEVKeyPath last;
        // Searching in the opposite direction yields the last matching entry in scan order; for a
        // forward scan bounded only by scEqual K, this is the last entry equal to K. When no entry
        // matches, the range is empty.
        if (!FindByCondition(pages, !goForward, *bound, last)) return false;
        info.EndPosition = last;
      }
    }
  } else {
    positioned = current.Count() > 0;
  }
  if (!positioned) return false;
  if (step && !StepPosition(pages, current, goForward)) return false;
  if (info.EndPosition) {
    const int c = current.Compare(*info.EndPosition);
    // Once past the end position the scan is over, even though CurrentPosition has already moved
    // there.
    if (goForward ? c > 0 : c < 0) return false;
  }
  rid = ReferenceAt(pages, current);
  if (!info.ScanStarted) {
    info.ScanForward = goForward;
    info.ScanStarted = true;
  }
  return true;
}

// ---- record numbers and estimates ----

void TVEVBTree::WalkLeaves(TVEVIndexPages& pages, int32_t pageNo, bool rightwards,
                           const std::function<bool(int32_t pageNo, const TVEVBTreePage&)>& visit) {
  // Follows one level's sibling links from pageNo until -1, or until visit returns false. The set
  // of visited pages turns a circular chain into a damage error instead of an endless walk.
  std::unordered_set<int32_t> seen;
  int32_t previous = kNoPage;
  while (pageNo != kNoPage) {
    if (!seen.insert(pageNo).second) Damaged(pageNo, "met twice on the leaf level");
    TLoaded page = Load(pages, pageNo, false, previous);
    if (!page.Page.IsLeaf()) Damaged(pageNo, "a node among the leaves");
    if (!visit(pageNo, page.Page)) return;
    previous = pageNo;
    pageNo = rightwards ? page.Page.RightPageNo() : page.Page.LeftPageNo();
  }
}

// Gives the 1-based rank of the entry for key and rid in index order, or -1 when it is not found.
// The rank is the entry's position on its own leaf plus every entry of the leaves to its left,
// counted by walking left; with visible, only accepted entries are counted. Example: leaves of 3
// and 4 entries and entry 1 of the second leaf give 3 + 2 = 5.
int64_t TVEVBTree::GetRecNo(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid,
                            const std::function<bool(TVEVRecordID)>& visible) {
  TVEVKeyPath path;
  if (!FindEntry(pages, key, rid, path)) return -1;
  const TVEVKeyPath::TItem leaf = path.Last();
  int64_t total = 0;
  WalkLeaves(pages, leaf.PageNo, false, [&](int32_t pageNo, const TVEVBTreePage& page) {
    const int32_t counted = pageNo == leaf.PageNo ? leaf.EntryNo + 1 : page.EntryCount();
    if (!visible) {
      total += counted;
    } else {
      for (int32_t i = 0; i < counted; ++i) total += visible(page.RecordID(i)) ? 1 : 0;
    }
    return true;
  });
  return total;
}

// Walks right from the first leaf until the running count reaches recNo; without visible, whole
// pages are skipped by their counts. Example: leaves of 3 and 4 entries and recNo 5. The first
// leaf brings before to 3, then 3 + 4 >= 5 selects entry 5 - 3 - 1 = 1 of the second leaf.
TVEVRecordID TVEVBTree::GetRecordIDByRecNo(TVEVIndexPages& pages, int64_t recNo,
                                           const std::function<bool(TVEVRecordID)>& visible) {
  TVEVKeyPath path;
  if (!GoFirst(pages, path)) throw EVEVException(err::IndexRecNoOnEmptyIndex);
  // Numbers start at 1: a smaller one names no record.
  if (recNo < 1) throw EVEVException(err::IndexRecNoTooLarge);
  int64_t before = 0;
  std::optional<TVEVRecordID> found;
  WalkLeaves(pages, path.Last().PageNo, true, [&](int32_t, const TVEVBTreePage& page) {
    const int32_t n = page.EntryCount();
    if (!visible) {
      if (before + n >= recNo) {
        found = page.RecordID(static_cast<int32_t>(recNo - before - 1));
        return false;
      }
      before += n;
      return true;
    }
    for (int32_t i = 0; i < n; ++i) {
      if (visible(page.RecordID(i)) && ++before == recNo) {
        found = page.RecordID(i);
        return false;
      }
    }
    return true;
  });
  // recNo lies beyond the last entry counted.
  if (!found) throw EVEVException(err::IndexRecNoTooLarge);
  return *found;
}

// Estimates the records between two bounds from how far along the index their edge entries lie. It
// takes the first entry meeting the lower bound and the last entry meeting the upper one. The
// difference of their GetApproxRecNoInPercents values is scaled by tableRecordCount and rounded.
int64_t TVEVBTree::GetApproxRangeRecordCount(TVEVIndexPages& pages, int64_t tableRecordCount,
                                             const TVEVKeyBound& b1, const TVEVKeyBound& b2) {
  if (FRootPageNo == kNoPage) return 0;
  // The bounds may come in either order; CompareConditions on b1's condition decides which bound
  // is the lower one.
  const bool firstIsLower = CompareConditions(b1.Condition) < 0;
  const TVEVKeyBound& lower = firstIsLower ? b1 : b2;
  const TVEVKeyBound& upper = firstIsLower ? b2 : b1;
  TVEVKeyPath from, to;
  if (!FindByCondition(pages, true, lower, from)) return 0;
  if (!FindByCondition(pages, false, upper, to)) return 0;
  const double estimate =
      std::round((to.GetApproxRecNoInPercents() - from.GetApproxRecNoInPercents()) *
                 static_cast<double>(tableRecordCount));
  // An upper edge lying before the lower one gives a negative estimate, and NaN also fails this
  // comparison; both count as 0. The result is capped at tableRecordCount.
  if (!(estimate > 0)) return 0;
  if (estimate >= static_cast<double>(tableRecordCount)) return tableRecordCount;
  return static_cast<int64_t>(estimate);
}

}  // namespace vev
