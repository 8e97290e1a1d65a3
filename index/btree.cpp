/*
 * Maintains a B-tree index on pages obtained from TVEVIndexPages: leaves hold a key with a record
 * reference, nodes hold a key with a child page number, and the pages of one level are chained by
 * left and right links. Every page is read through Load, which checks its header and turns any
 * inconsistency into an IndexPageDamaged exception. Insert descends to a leaf while recording a
 * TVEVKeyPath of nodes and entries, then inserts and splits pages upward. Delete finds the exact
 * entry, removes it and merges underflowed pages with a neighbour, moving separators in the
 * ancestors on the path. Guards are kept to short blocks and released before descending further or
 * reloading a page for update.
 */
#include "index/btree.h"

#include <string>
#include <utility>

#include "engine/base/exception.h"

namespace vev {

namespace {

// Writes a little-endian 32-bit page number followed by a 16-bit item number at offset 4. Insert
// and Delete build references the same way, so Delete can find an entry by comparing bytes.
void PutRecordID(uint8_t* p, TVEVRecordID rid) {
  PutLE<int32_t>(p, rid.PageNo);
  PutLE16(p + 4, rid.PageItemNo);
}

}  // namespace

// Gives -1 for scGreater and scGreaterEqual, 1 for scLower and scLowerEqual, and 0 for every other
// condition.
int CompareConditions(TVEVSearchCondition condition) {
  switch (condition) {
    case scGreater:
    case scGreaterEqual:
      return -1;
    case scLower:
    case scLowerEqual:
      return 1;
    default:
      return 0;
  }
}

TVEVBTree::TVEVBTree(TVEVBTreeKeyRef keyRef, int32_t rootPageNo, std::string indexName)
    : FKeyRef(std::move(keyRef)), FRootPageNo(rootPageNo), FIndexName(std::move(indexName)) {}

void TVEVBTree::CheckKeyFits(const TVEVBTreeKeyRef& keyRef, uint16_t pageSize,
                             const std::string& indexName) {
  // A page must hold its header plus two leaf entries, each a key and a reference.
  const int64_t needed =
      kBTreePageHeaderSize + 2 * (int64_t{keyRef.KeySize()} + kLeafReferenceSize);
  if (needed > pageSize) {
    // The limit is the largest key size that passes the check, solving header + 2 * (key +
    // reference) <= pageSize; a negative result is reported as 0.
    const int32_t limit = (pageSize - kBTreePageHeaderSize) / 2 - kLeafReferenceSize;
    throw EVEVException(err::IndexKeyTooLarge,
                        {indexName, keyRef.KeySize(), limit < 0 ? 0 : limit});
  }
}

// ---- pages ----

void TVEVBTree::Damaged(int32_t pageNo, const std::string& detail) const {
  // Throws with the page number, the index name and the detail; every consistency check in this
  // file goes through it.
  throw EVEVException(err::IndexPageDamaged, {pageNo, FIndexName, detail});
}

void TVEVBTree::CheckHeader(const TVEVBTreePage& page, int32_t pageNo) const {
  // These checks reject headers this code cannot read: flags other than 0 or 1, suffix or
  // page-prefix compression, a key size other than the index's, or more entries than the page
  // holds.
  if (page.RawIsRoot() > 1 || page.RawIsLeaf() > 1) {
    Damaged(pageNo, "IsRoot " + std::to_string(page.RawIsRoot()) + ", IsLeaf " +
                        std::to_string(page.RawIsLeaf()));
  }
  if (page.HasSuffixes() != 0 || page.PagePrefixSize() != 0) {
    Damaged(pageNo, "HasSuffixes " + std::to_string(page.HasSuffixes()) + ", PagePrefixSize " +
                        std::to_string(page.PagePrefixSize()));
  }
  if (page.KeyPrefixSize() != FKeyRef.KeySize()) {
    Damaged(pageNo, "KeyPrefixSize " + std::to_string(page.KeyPrefixSize()) + ", the key size is " +
                        std::to_string(FKeyRef.KeySize()));
  }
  if (page.EntryCount() * page.EntrySize() + kBTreePageHeaderSize > page.PageSize()) {
    Damaged(pageNo, "EntryCount " + std::to_string(page.EntryCount()) + " does not fit the page");
  }
  // The root flag must be set on FRootPageNo and on no other page.
  if (page.IsRoot() != (pageNo == FRootPageNo)) {
    Damaged(pageNo, "IsRoot " + std::to_string(page.RawIsRoot()) + ", the root is page " +
                        std::to_string(FRootPageNo));
  }
  const int32_t left = page.LeftPageNo();
  const int32_t right = page.RightPageNo();
  const auto badLink = [&](int32_t link) {
    // A link is bad when it is non-positive without being kNoPage, points to the page itself, or
    // is set at all on the root.
    return (link != kNoPage && link <= 0) || link == pageNo || (page.IsRoot() && link != kNoPage);
  };
  if (badLink(left) || badLink(right)) {
    Damaged(pageNo,
            "LeftPageNo " + std::to_string(left) + ", RightPageNo " + std::to_string(right));
  }
}

TVEVBTree::TLoaded TVEVBTree::Load(TVEVIndexPages& pages, int32_t pageNo, bool forUpdate,
                                   int32_t referrer) const {
  // A non-positive page number is blamed on the page that referred to it, or on itself when there
  // is no referrer.
  if (pageNo <= 0) {
    Damaged(referrer == kNoPage ? pageNo : referrer, "refers to page " + std::to_string(pageNo));
  }
  TVEVPageGuard guard = pages.GetIndexPage(pageNo, forUpdate);
  TVEVBTreePage page = View(guard.PageBuffer(), pages.PageSize());
  CheckHeader(page, pageNo);
  return {std::move(guard), page};
}

TVEVBTree::TLoaded TVEVBTree::LoadOnDescent(TVEVIndexPages& pages, int32_t pageNo,
                                            const TVEVKeyPath& path) const {
  TLoaded page = Load(pages, pageNo, false, path.Count() ? path.Last().PageNo : kNoPage);
  // The path holds the nodes passed on this descent, so meeting this node there again means the
  // links form a cycle.
  if (!page.Page.IsLeaf() && path.PageExists(pageNo)) Damaged(pageNo, "met twice on one descent");
  return page;
}

std::vector<int32_t> TVEVBTree::Children(const TVEVBTreePage& node, int32_t pageNo, int32_t first,
                                         int32_t last) const {
  std::vector<int32_t> children;
  // Covers entries first to last inclusive, each checked by ChildOf.
  for (int32_t i = first; i <= last; ++i) children.push_back(ChildOf(node, pageNo, i));
  return children;
}

int32_t TVEVBTree::ChildOf(const TVEVBTreePage& node, int32_t pageNo, int32_t entryNo) const {
  const int32_t child = node.ChildPageNo(entryNo);
  // A child number that is non-positive or equal to the node's own number is damage.
  if (child <= 0 || child == pageNo) {
    Damaged(pageNo,
            "entry " + std::to_string(entryNo) + " refers to page " + std::to_string(child));
  }
  return child;
}

int32_t TVEVBTree::FieldCount(const TVEVKeyBound& bound) const {
  // Example with a key of three parts: KeyFieldCount 2 compares two parts, while 0 or 5 fall back
  // to all three.
  return bound.KeyFieldCount < 1 || bound.KeyFieldCount > FKeyRef.PartCount() ? FKeyRef.PartCount()
                                                                              : bound.KeyFieldCount;
}

// ---- creating and dropping ----

int32_t TVEVBTree::CreateRoot(TVEVIndexPages& pages) {
  // Adds a fresh page as an empty root and makes it FRootPageNo; FKeyPathCache is cleared whenever
  // the root is set, here, in InitRootOn and in Drop.
  CheckKeyFits(FKeyRef, pages.PageSize(), FIndexName);
  TVEVPageGuard guard = pages.AddIndexPage();
  View(guard.PageBuffer(), pages.PageSize()).InitAsRoot();
  FRootPageNo = guard.PageNo();
  FKeyPathCache.Clear(-1);
  return FRootPageNo;
}

void TVEVBTree::InitRootOn(TVEVIndexPages& pages, int32_t pageNo) {
  // Same as CreateRoot, except that the given page is reused instead of adding one.
  CheckKeyFits(FKeyRef, pages.PageSize(), FIndexName);
  TVEVPageGuard guard = pages.GetIndexPage(pageNo, true);
  View(guard.PageBuffer(), pages.PageSize()).InitAsRoot();
  FRootPageNo = pageNo;
  FKeyPathCache.Clear(-1);
}

void TVEVBTree::FreeAllPages(TVEVIndexPages& pages, int32_t pageNo, int32_t keepPageNo,
                             TVEVKeyPath& path) {
  std::vector<int32_t> children;
  {
    // The block ends this page's guard before the recursion loads its children.
    TLoaded page = LoadOnDescent(pages, pageNo, path);
    children = Children(page.Page, pageNo);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    path.AddItem(pageNo, static_cast<int32_t>(i), static_cast<int32_t>(children.size()));
    FreeAllPages(pages, children[i], kNoPage, path);
    path.DeleteLastItem();
  }
  // Pages are freed after their children, bottom-up; keepPageNo spares only the top page, since
  // children get kNoPage.
  if (pageNo != keepPageNo) pages.RemoveIndexPage(pageNo);
}

void TVEVBTree::Drop(TVEVIndexPages& pages, bool emptyIndex) {
  if (FRootPageNo == kNoPage) return;
  FKeyPathCache.Clear(-1);
  TVEVKeyPath path;
  // With emptyIndex the root page is kept and reinitialised as an empty root; otherwise every page
  // is freed, and the next Insert creates a new root.
  FreeAllPages(pages, FRootPageNo, emptyIndex ? FRootPageNo : kNoPage, path);
  if (emptyIndex) {
    TVEVPageGuard root = pages.GetIndexPage(FRootPageNo, true);
    View(root.PageBuffer(), pages.PageSize()).InitAsRoot();
  } else {
    FRootPageNo = kNoPage;
  }
}

// ---- inserting ----

void TVEVBTree::Insert(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid) {
  CheckKeyFits(FKeyRef, pages.PageSize(), FIndexName);
  if (FRootPageNo == kNoPage) CreateRoot(pages);
  uint8_t reference[kLeafReferenceSize];
  PutRecordID(reference, rid);

  TVEVKeyPath path;
  int32_t pageNo = FRootPageNo;
  int32_t referrer = kNoPage;
  int32_t position = 0;
  for (;;) {
    // Pages are only read on the way down; InsertEntry reloads the target for update.
    TLoaded page = Load(pages, pageNo, false, referrer);
    if (page.Page.IsLeaf()) {
      position = page.Page.FindKeyPosition(FKeyRef, key, 0, 0, TVEVKeyMatch::AnyEqual).Position;
      break;
    }
    if (path.PageExists(pageNo)) Damaged(pageNo, "met twice on one descent");
    const TVEVKeyFound found =
        page.Page.FindKeyPosition(FKeyRef, key, 0, 1, TVEVKeyMatch::AnyEqual);
    // A node entry covers keys from its own key up to the next entry's key, so the descent takes
    // the matching entry or, without a match, the one before the insertion point. Example:
    // separators (none, 10, 20) and key 15 give position 2 without a match, so entry 1 is
    // followed.
    const int32_t entry = found.OnKey() ? found.Position : found.Position - 1;
    if (entry < 0) Damaged(pageNo, "a node without entries");
    // Each path item records the node, the entry followed and the node's entry count; splits and
    // DeleteNodeEntry rely on these.
    path.AddItem(pageNo, entry, page.Page.EntryCount());
    referrer = pageNo;
    pageNo = ChildOf(page.Page, pageNo, entry);
  }
  // The leaf's level equals the number of nodes above it.
  InsertEntry(pages, path, path.Count(), pageNo, position, key, reference);
}

void TVEVBTree::InsertEntry(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, int32_t pageNo,
                            int32_t pos, const uint8_t* key, const uint8_t* reference) {
  // Path items 0 to level-1 are the ancestors, so the parent is item level-1, and level 0 means
  // the root.
  TLoaded page = Load(pages, pageNo, true, level > 0 ? path.Item(level - 1).PageNo : kNoPage);
  // Levels above the leaf are nodes: a separator never goes into a leaf.
  if (level < path.Count() && page.Page.IsLeaf()) {
    throw EVEVException(err::IndexInsertNodeEntryOnLeaf);
  }
  if (level == path.Count() && !page.Page.IsLeaf()) Damaged(pageNo, "a node where a leaf was");
  // pos may equal EntryCount, which appends.
  if (pos < 0 || pos > page.Page.EntryCount()) {
    Damaged(pageNo, "insertion at entry " + std::to_string(pos) + " of " +
                        std::to_string(page.Page.EntryCount()));
  }
  if (page.Page.HasFreeSpace()) {
    page.Page.InsertEntryAt(pos, key, reference);
    return;
  }
  // The page with the new entry does not fit: it is built in a scratch buffer one entry longer
  // than the page and split from there.
  const int32_t pageSize = pages.PageSize();
  std::vector<uint8_t> scratch(static_cast<size_t>(pageSize + page.Page.EntrySize()));
  std::memcpy(scratch.data(), page.Page.Buffer(), static_cast<size_t>(pageSize));
  TVEVBTreePage full = View(scratch.data(), pageSize);
  full.InsertEntryAt(pos, key, reference);
  // A root split keeps the root's page number. Any other page sends a separator to its parent,
  // which may split in turn, up to the root.
  if (page.Page.IsRoot()) {
    SplitRoot(pages, page, full);
  } else {
    SplitPage(pages, path, level, page, full);
  }
}

void TVEVBTree::SplitPage(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, TLoaded& page,
                          const TVEVBTreePage& full) {
  const int32_t pageSize = pages.PageSize();
  const int32_t n = full.EntryCount();
  // Example: 7 entries after the insert give h = 3. Entries 0 to 2 stay, entries 3 to 6 move to
  // the new right page, and the key of entry 3 becomes the parent's separator.
  const int32_t h = n / 2;
  const int32_t pageNo = page.Guard.PageNo();
  TKey separator(full.Key(h), full.Key(h) + FKeyRef.KeySize());
  int32_t rightNo;
  {
    TVEVPageGuard right = pages.AddIndexPage();
    rightNo = right.PageNo();
    TVEVBTreePage r = View(right.PageBuffer(), pageSize);
    r.CopyFrom(full, h, n - h);
    r.SetLeftPageNo(pageNo);
  }
  // The old right neighbour must point back to the new page, or MergeWithPage would later report
  // the link as damaged.
  if (full.RightPageNo() != kNoPage) {
    TLoaded next = Load(pages, full.RightPageNo(), true, pageNo);
    next.Page.SetLeftPageNo(rightNo);
  }
  // The page keeps the scratch buffer's first PageSize bytes with its lower half.
  std::memcpy(page.Page.Buffer(), full.Buffer(), static_cast<size_t>(pageSize));
  page.Page.SetRightPageNo(rightNo);
  // Entries past h in the copied bytes stay behind but are ignored once the count is h.
  page.Page.SetEntryCount(h);
  // The page is released before the parent is loaded for update.
  page.Guard.Release();

  // Only the root has no parent, and roots go to SplitRoot.
  if (level < 1) Damaged(pageNo, "a page other than the root without a parent");
  const TVEVKeyPath::TItem parent = path.Item(level - 1);
  uint8_t reference[kNodeReferenceSize];
  PutLE<int32_t>(reference, rightNo);
  // The new entry goes right after the entry the descent followed, pointing to the right half.
  InsertEntry(pages, path, level - 1, parent.PageNo, parent.EntryNo + 1, separator.data(),
              reference);
}

// The root keeps its page number, so FRootPageNo stays the same; the tree grows one level, with
// both halves on new pages.
void TVEVBTree::SplitRoot(TVEVIndexPages& pages, TLoaded& root, const TVEVBTreePage& full) {
  const int32_t pageSize = pages.PageSize();
  const int32_t n = full.EntryCount();
  const int32_t h = n / 2;
  TKey separator(full.Key(h), full.Key(h) + FKeyRef.KeySize());
  TVEVPageGuard leftGuard = pages.AddIndexPage();
  TVEVPageGuard rightGuard = pages.AddIndexPage();
  const int32_t leftNo = leftGuard.PageNo();
  const int32_t rightNo = rightGuard.PageNo();
  TVEVBTreePage left = View(leftGuard.PageBuffer(), pageSize);
  left.CopyFrom(full, 0, h);
  // CheckHeader accepts the root flag only on FRootPageNo, so both copies clear it.
  left.SetIsRoot(false);
  left.SetRightPageNo(rightNo);
  TVEVBTreePage right = View(rightGuard.PageBuffer(), pageSize);
  right.CopyFrom(full, h, n - h);
  right.SetIsRoot(false);
  right.SetLeftPageNo(leftNo);
  leftGuard.Release();
  rightGuard.Release();

  // The root becomes a node over the two halves: (no key, L), (first key of R, R).
  TVEVBTreePage& t = root.Page;
  // Copying the scratch bytes and then setting the count to 0 keeps the header but drops every old
  // entry.
  std::memcpy(t.Buffer(), full.Buffer(), static_cast<size_t>(pageSize));
  t.SetIsLeaf(false);
  t.SetEntryCount(0);
  uint8_t reference[kNodeReferenceSize];
  PutLE<int32_t>(reference, leftNo);
  t.InsertEntryAt(0, nullptr, reference);
  PutLE<int32_t>(reference, rightNo);
  t.InsertEntryAt(1, separator.data(), reference);
}

// ---- deleting ----

void TVEVBTree::Delete(TVEVIndexPages& pages, const uint8_t* key, TVEVRecordID rid) {
  // Without a root there are no entries, so deletion reports the entry as not found.
  if (FRootPageNo == kNoPage) throw EVEVException(err::IndexEntryNotFound);
  uint8_t reference[kLeafReferenceSize];
  PutRecordID(reference, rid);
  TVEVKeyPath path;
  if (!DeleteLeafEntry(pages, FRootPageNo, key, reference, path)) {
    throw EVEVException(err::IndexEntryNotFound);
  }
}

void TVEVBTree::Update(TVEVIndexPages& pages, const uint8_t* oldKey, const uint8_t* newKey,
                       TVEVRecordID rid) {
  // Equal keys leave the entry where it is; otherwise the old entry is removed and the new one
  // inserted with the same record reference.
  if (FKeyRef.CompareKeys(oldKey, newKey, FKeyRef.PartCount()) == 0) return;
  Delete(pages, oldKey, rid);
  Insert(pages, newKey, rid);
}

bool TVEVBTree::CanInsert(TVEVIndexPages& pages, const uint8_t* key) {
  if (FRootPageNo == kNoPage) return true;
  TVEVKeyPath path;
  // True when the index is empty or no entry has an equal key over all parts.
  return !FindByConditionIn(pages, FRootPageNo, true, scEqual, key, FKeyRef.PartCount(), path);
}

bool TVEVBTree::DeleteLeafEntry(TVEVIndexPages& pages, int32_t pageNo, const uint8_t* key,
                                const uint8_t* reference, TVEVKeyPath& path) {
  TLoaded page = LoadOnDescent(pages, pageNo, path);
  const int32_t count = page.Page.EntryCount();
  if (!page.Page.IsLeaf()) {
    // An empty node has no children to search.
    if (count == 0) return false;
    // A split at the middle can leave equal keys on both sides of a separator, so every child that
    // ChildRange allows is tried in order until one holds the exact entry.
    const TChildRange range = ChildRange(page.Page, scEqual, key, FKeyRef.PartCount());
    const std::vector<int32_t> children = Children(page.Page, pageNo, range.Low, range.High);
    // The node is released before descending.
    page.Guard.Release();
    for (size_t k = 0; k < children.size(); ++k) {
      path.AddItem(pageNo, range.Low + static_cast<int32_t>(k), count);
      if (DeleteLeafEntry(pages, children[k], key, reference, path)) return true;
      path.DeleteLastItem();
    }
    return false;
  }
  // The entry with this key and exactly this reference.
  const TVEVKeyFound found =
      page.Page.FindKeyPosition(FKeyRef, key, 0, 0, TVEVKeyMatch::FirstEqual);
  if (!found.OnKey()) return false;
  int32_t position = -1;
  // Within the run of keys equal to the one sought, only an entry whose reference bytes match rid
  // is taken.
  for (int32_t i = found.Position;
       i < count && FKeyRef.CompareKeys(key, page.Page.Key(i), FKeyRef.PartCount()) == 0; ++i) {
    if (std::memcmp(page.Page.Reference(i), reference, kLeafReferenceSize) == 0) {
      position = i;
      break;
    }
  }
  if (position < 0) return false;
  page.Guard.Release();

  bool underflowed;
  {
    // The read guard was dropped above; the leaf is reloaded for update before the change.
    TLoaded leaf = Load(pages, pageNo, true, path.Count() ? path.Last().PageNo : kNoPage);
    leaf.Page.DeleteEntryAt(position);
    underflowed = leaf.Page.IsUnderflowed();
  }
  // path.Count() is the leaf's level, so the merge looks for the leaf's parent at the last path
  // item.
  if (underflowed) TryMerge(pages, path, path.Count(), pageNo);
  return true;
}

bool TVEVBTree::TryMerge(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level, int32_t pageNo) {
  int32_t left, right;
  {
    // Only the links are read, and the guard ends with the block.
    TLoaded page = Load(pages, pageNo, false, path.Item(level - 1).PageNo);
    left = page.Page.LeftPageNo();
    right = page.Page.RightPageNo();
  }
  // The left neighbour is tried first; the right one is tried only when there is no left one or
  // the left merge is refused.
  if (left != kNoPage && MergeWithPage(pages, path, level, pageNo, left, true)) return true;
  return right != kNoPage && MergeWithPage(pages, path, level, pageNo, right, false);
}

bool TVEVBTree::MergeWithPage(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level,
                              int32_t pageNo, int32_t neighbourNo, bool intoLeft) {
  const int32_t pageSize = pages.PageSize();
  // The page's bytes, kept while its entries move.
  std::vector<uint8_t> copy(static_cast<size_t>(pageSize));
  {
    TLoaded page = Load(pages, pageNo, false, path.Item(level - 1).PageNo);
    // The copy stays readable after the page is removed at the end.
    std::memcpy(copy.data(), page.Page.Buffer(), copy.size());
  }
  TVEVBTreePage source = View(copy.data(), pageSize);
  const int32_t count = source.EntryCount();
  {
    TLoaded neighbour = Load(pages, neighbourNo, false, pageNo);
    // Both pages must be of the same kind, and the neighbour must link back to this page.
    if (neighbour.Page.IsLeaf() != source.IsLeaf() ||
        (intoLeft ? neighbour.Page.RightPageNo() : neighbour.Page.LeftPageNo()) != pageNo) {
      Damaged(pageNo, "its neighbour " + std::to_string(neighbourNo) + " does not link back");
    }
    // When the entries do not fit together nothing has changed yet, so returning false leaves the
    // tree as it was.
    if (!source.CanMergeWith(neighbour.Page)) return false;
  }

  // A bound of the keys that move, for the separators above (see DeleteNodeEntry): their last
  // key when they move left, their first key when they move right.
  TKey movedBound;
  bool hasBound = false;
  if (count > 0) {
    TVEVKeyPath scratch;
    // The bound is read from the subtree before any page changes; an empty subtree leaves hasBound
    // false.
    hasBound = GetEdgeKey(pages, pageNo, !intoLeft, movedBound, scratch);
  }

  if (intoLeft) {
    // The page leaves its level: its right neighbour now points back to the left neighbour.
    if (source.RightPageNo() != kNoPage) {
      TLoaded next = Load(pages, source.RightPageNo(), true, pageNo);
      next.Page.SetLeftPageNo(source.LeftPageNo());
    }
    // The page's entry 0 becomes a separator in the neighbour: it gets a real key.
    if (!source.IsLeaf() && count > 0) {
      TKey first;
      TVEVKeyPath scratch;
      if (GetEdgeKey(pages, pageNo, true, first, scratch)) source.UpdateKey(0, first.data());
    }
    TLoaded neighbour = Load(pages, neighbourNo, true, pageNo);
    // The page's entries go after the neighbour's, and the neighbour takes over the page's right
    // link.
    neighbour.Page.AppendFrom(source, 0, count);
    neighbour.Page.SetRightPageNo(source.RightPageNo());
  } else {
    if (source.LeftPageNo() != kNoPage) {
      TLoaded prior = Load(pages, source.LeftPageNo(), true, pageNo);
      prior.Page.SetRightPageNo(source.RightPageNo());
    }
    // The neighbour's entry 0 stops being a first entry: it gets a real key.
    TKey first;
    bool hasFirst = false;
    if (!source.IsLeaf()) {
      TVEVKeyPath scratch;
      hasFirst = GetEdgeKey(pages, neighbourNo, true, first, scratch);
    }
    TLoaded neighbour = Load(pages, neighbourNo, true, pageNo);
    // The key is set only when the neighbour has entries; the page's entries then go in front of
    // them.
    if (hasFirst && neighbour.Page.EntryCount() > 0) neighbour.Page.UpdateKey(0, first.data());
    neighbour.Page.InsertFrom(source, 0, count);
    neighbour.Page.SetLeftPageNo(source.LeftPageNo());
  }
  // The parent loses the entry that led to this page, which may move separators above and merge
  // the parent in turn, before the page itself is freed.
  DeleteNodeEntry(pages, path, level - 1, intoLeft, hasBound ? &movedBound : nullptr);
  pages.RemoveIndexPage(pageNo);
  return true;
}

void TVEVBTree::UpdateAncestorKey(TVEVIndexPages& pages, const TVEVKeyPath& path, int32_t level,
                                  int32_t entryNo, const uint8_t* key) {
  const int32_t pageNo = path.Item(level).PageNo;
  TLoaded page = Load(pages, pageNo, true, level > 0 ? path.Item(level - 1).PageNo : kNoPage);
  // The target must be a node that has that entry.
  if (page.Page.IsLeaf() || entryNo < 0 || entryNo >= page.Page.EntryCount()) {
    Damaged(pageNo, "no separator " + std::to_string(entryNo) + " where the descent went");
  }
  page.Page.UpdateKey(entryNo, key);
}

void TVEVBTree::DeleteNodeEntry(TVEVIndexPages& pages, TVEVKeyPath& path, int32_t level,
                                bool mergedLeft, const TKey* movedBound) {
  // e is the entry that led to the child just merged away.
  const int32_t pageNo = path.Item(level).PageNo;
  const int32_t e = path.Item(level).EntryNo;
  const int32_t referrer = level > 0 ? path.Item(level - 1).PageNo : kNoPage;
  TKey newKey;
  int32_t target = -1;  // level whose separator changes
  int32_t targetEntry = -1;
  {
    TLoaded node = Load(pages, pageNo, false, referrer);
    if (node.Page.IsLeaf()) throw EVEVException(err::IndexDeleteNodeEntryOnLeaf);
    const int32_t count = node.Page.EntryCount();
    if (e < 0 || e >= count) {
      Damaged(pageNo, "no entry " + std::to_string(e) + " where the descent went");
    }
    const auto keyOf = [&](int32_t i) {
      return TKey(node.Page.Key(i), node.Page.Key(i) + FKeyRef.KeySize());
    };
    if (mergedLeft) {
      // The node's first child went left: the separator above it rises to the new first child's
      // lower bound (entry 1), or, with no entry left, to the last key that moved left.
      if (e == 0) {
        int32_t j = level - 1;
        while (j >= 0 && path.Item(j).EntryNo <= 0) --j;
        // Example: with path entries (2, 0), the node at level 1 was entered through entry 0, so j
        // stops at level 0 and the root's entry 2 takes the new lower bound. When no ancestor was
        // entered past entry 0, the node lies at the left edge and no separator bounds it.
        if (j >= 0 && (count > 1 || movedBound)) {
          target = j;
          targetEntry = path.Item(j).EntryNo;
          // count > 1 means another child remains, and its key at entry 1 is the new lower bound;
          // otherwise the last key that moved is used.
          newKey = count > 1 ? keyOf(1) : *movedBound;
        }
      }
    } else {
      // The right neighbour took the removed child's keys: its separator drops to their lower
      // bound. That is the removed entry's key, except for an entry 0 whose key bounds nothing
      // above this node: then the first key that moved.
      int32_t j = level;
      while (j >= 0 && path.Item(j).EntryNo >= path.Item(j).EntryCount - 1) --j;
      // j is the nearest level whose descent did not go through the last entry; its separator at
      // EntryNo + 1 bounds the keys that moved right.
      if (j >= 0) {
        if (e > 0 || j == level) {
          target = j;
          targetEntry = path.Item(j).EntryNo + 1;
          // Example: node entries (none, 10, 20), with the child under 10 merged right into the
          // child under 20. Then j is this level, entry 2 takes key 10, and entry 1 is removed,
          // leaving (none, 10) over the merged child.
          newKey = keyOf(e);
        } else if (movedBound) {
          target = j;
          targetEntry = path.Item(j).EntryNo + 1;
          newKey = *movedBound;
        }
      }
    }
  }
  // The separator is rewritten before entry e is deleted, while the path's entry numbers still
  // match the pages.
  if (target >= 0) UpdateAncestorKey(pages, path, target, targetEntry, newKey.data());

  bool underflowed;
  {
    TLoaded node = Load(pages, pageNo, true, referrer);
    node.Page.DeleteEntryAt(e);
    underflowed = node.Page.IsUnderflowed();
  }
  // An underflowed node merges at its own level, which can cascade toward the root.
  if (underflowed) TryMerge(pages, path, level, pageNo);
}

bool TVEVBTree::GetEdgeKey(TVEVIndexPages& pages, int32_t pageNo, bool first, TKey& key,
                           TVEVKeyPath& path) const {
  std::vector<int32_t> children;
  {
    // Returns the first or last key stored under pageNo by descending along that edge. A child
    // subtree with no keys is passed over for its neighbour, and false means the whole subtree
    // holds no key.
    TLoaded page = LoadOnDescent(pages, pageNo, path);
    const int32_t count = page.Page.EntryCount();
    if (page.Page.IsLeaf()) {
      if (count == 0) return false;
      const uint8_t* edge = page.Page.Key(first ? 0 : count - 1);
      key.assign(edge, edge + FKeyRef.KeySize());
      return true;
    }
    children = Children(page.Page, pageNo);
  }
  const auto count = static_cast<int32_t>(children.size());
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = first ? k : count - 1 - k;
    // The path is extended so that LoadOnDescent catches cycles; callers pass a scratch path.
    path.AddItem(pageNo, i, count);
    const bool found = GetEdgeKey(pages, children[static_cast<size_t>(i)], first, key, path);
    path.DeleteLastItem();
    if (found) return true;
  }
  return false;
}

}  // namespace vev
