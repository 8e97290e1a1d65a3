// The integrity check and the walks over every page and entry (see btree.h).
//
// CheckIntegrity walks the tree depth first, children in order, and raises at the first
// violation:
//   * a page header this tree cannot use (IndexPageDamaged);
//   * a node met again below itself (IndexIntegrityCircularLinks);
//   * the pages of each level, in the order met, must form one doubly linked list from -1 to -1:
//     a page's LeftPageNo must be the page met before it on its level (IndexIntegrityLeftLink),
//     and that page's RightPageNo this page, the last one's -1 (IndexIntegrityRightLink); this
//     covers siblings under different parents too;
//   * all leaves at one depth (IndexPageDamaged);
//   * keys in order within a leaf (IndexIntegrityLeafOrder) and among a node's separators 1..n-1
//     (IndexIntegrityNodeOrder);
//   * every separator i >= 1 bounds its children: the largest key under child i-1 is not above it
//     (IndexIntegrityLeftChildAbove) and the smallest key under child i is not below it
//     (IndexIntegrityRightChildBelow). Every separator is checked on both sides, the first and the
//     last included. Pages without entries contribute no keys.
// The link and separator errors name the parent node and the entry concerned.
#include "engine/base/exception.h"
#include "index/btree.h"

namespace vev {

struct TVEVBTree::TLevelLinks {
  int32_t LastPageNo = kNoPage;
  int32_t LastRightPageNo = kNoPage;
  int32_t ParentPageNo = kNoPage;
  int32_t ParentEntryNo = 0;
};

void TVEVBTree::CheckSubtree(TVEVIndexPages& pages, int32_t pageNo, TVEVKeyPath& path,
                             std::vector<TLevelLinks>& levels, int32_t& leafDepth, TKey& minKey,
                             TKey& maxKey, bool& hasKeys) {
  const int32_t depth = path.Count();
  const int32_t parentNo = depth ? path.Last().PageNo : pageNo;
  const int32_t parentEntry = depth ? path.Last().EntryNo : 0;
  const int32_t keySize = FKeyRef.KeySize();
  const int32_t parts = FKeyRef.PartCount();
  TLoaded page = Load(pages, pageNo, false, depth ? parentNo : kNoPage);
  const TVEVBTreePage& p = page.Page;
  if (!p.IsLeaf() && path.PageExists(pageNo)) {
    throw EVEVException(err::IndexIntegrityCircularLinks, {parentNo, parentEntry});
  }

  if (levels.size() <= static_cast<size_t>(depth)) levels.resize(static_cast<size_t>(depth) + 1);
  TLevelLinks& level = levels[static_cast<size_t>(depth)];
  if (p.LeftPageNo() != level.LastPageNo) {
    throw EVEVException(err::IndexIntegrityLeftLink, {parentNo, parentEntry});
  }
  if (level.LastPageNo != kNoPage && level.LastRightPageNo != pageNo) {
    throw EVEVException(err::IndexIntegrityRightLink, {parentNo, parentEntry});
  }
  level = {pageNo, p.RightPageNo(), parentNo, parentEntry};

  const int32_t n = p.EntryCount();
  hasKeys = false;
  if (p.IsLeaf()) {
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) {
      Damaged(pageNo, "a leaf at depth " + std::to_string(depth) + ", others at " +
                          std::to_string(leafDepth));
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
      if (FKeyRef.CompareKeys(p.Key(i), p.Key(i + 1), parts) > 0) {
        throw EVEVException(err::IndexIntegrityLeafOrder, {pageNo, i});
      }
    }
    if (n > 0) {
      hasKeys = true;
      minKey.assign(p.Key(0), p.Key(0) + keySize);
      maxKey.assign(p.Key(n - 1), p.Key(n - 1) + keySize);
    }
    return;
  }
  if (leafDepth >= 0 && depth >= leafDepth) {
    Damaged(pageNo, "a node at depth " + std::to_string(depth) + ", where the leaves are");
  }

  // The node's entries, kept while its children are checked.
  const size_t entrySize = static_cast<size_t>(p.EntrySize());
  std::vector<uint8_t> entries(p.Entry(0), p.Entry(0) + static_cast<size_t>(n) * entrySize);
  std::vector<int32_t> children;
  for (int32_t i = 0; i < n; ++i) children.push_back(ChildOf(p, pageNo, i));
  page.Guard.Release();
  const auto key = [&](int32_t i) { return entries.data() + static_cast<size_t>(i) * entrySize; };

  for (int32_t i = 1; i + 1 < n; ++i) {
    if (FKeyRef.CompareKeys(key(i), key(i + 1), parts) > 0) {
      throw EVEVException(err::IndexIntegrityNodeOrder, {pageNo, i});
    }
  }
  TKey childMin, childMax;
  for (int32_t i = 0; i < n; ++i) {
    bool childHasKeys = false;
    path.AddItem(pageNo, i, n);
    CheckSubtree(pages, children[static_cast<size_t>(i)], path, levels, leafDepth, childMin,
                 childMax, childHasKeys);
    path.DeleteLastItem();
    if (!childHasKeys) continue;
    if (i >= 1 && FKeyRef.CompareKeys(key(i), childMin.data(), parts) > 0) {
      throw EVEVException(err::IndexIntegrityRightChildBelow, {pageNo, i});
    }
    if (i + 1 < n && FKeyRef.CompareKeys(childMax.data(), key(i + 1), parts) > 0) {
      throw EVEVException(err::IndexIntegrityLeftChildAbove, {pageNo, i + 1});
    }
    if (!hasKeys) minKey = childMin;
    maxKey = childMax;
    hasKeys = true;
  }
}

void TVEVBTree::CheckIntegrity(TVEVIndexPages& pages) {
  if (FRootPageNo == kNoPage) return;
  TVEVKeyPath path;
  std::vector<TLevelLinks> levels;
  int32_t leafDepth = -1;
  TKey minKey, maxKey;
  bool hasKeys = false;
  CheckSubtree(pages, FRootPageNo, path, levels, leafDepth, minKey, maxKey, hasKeys);
  for (const TLevelLinks& level : levels) {
    if (level.LastRightPageNo != kNoPage) {
      throw EVEVException(err::IndexIntegrityRightLink, {level.ParentPageNo, level.ParentEntryNo});
    }
  }
}

void TVEVBTree::ForEachEntry(TVEVIndexPages& pages,
                             const std::function<void(const uint8_t* key, TVEVRecordID)>& visit) {
  TVEVKeyPath path;
  if (!GoFirst(pages, path)) return;
  WalkLeaves(pages, path.Last().PageNo, true, [&](int32_t, const TVEVBTreePage& page) {
    for (int32_t i = 0; i < page.EntryCount(); ++i) visit(page.Key(i), page.RecordID(i));
    return true;
  });
}

void TVEVBTree::ForEachPage(TVEVIndexPages& pages,
                            const std::function<void(int32_t pageNo)>& visit) {
  if (FRootPageNo == kNoPage) return;
  TVEVKeyPath path;
  const std::function<void(int32_t)> walk = [&](int32_t pageNo) {
    std::vector<int32_t> children;
    {
      TLoaded page = LoadOnDescent(pages, pageNo, path);
      children = Children(page.Page, pageNo);
    }
    visit(pageNo);
    for (size_t i = 0; i < children.size(); ++i) {
      path.AddItem(pageNo, static_cast<int32_t>(i), static_cast<int32_t>(children.size()));
      walk(children[i]);
      path.DeleteLastItem();
    }
  };
  walk(FRootPageNo);
}

}  // namespace vev
