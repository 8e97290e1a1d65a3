// The tree's pages byte by byte: capacity, split points, merges, emptying and damage.
#include "index/btree.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/base/exception.h"
#include "index/index_test_support.h"
#include "tests/native_error.h"

namespace vev {
namespace {

using test::KeyPart;
using test::TKeyBuilder;
using test::TTestIndexPages;

// Builds a key layout from its parts, in the order given.
TVEVBTreeKeyRef KeyOf(std::initializer_list<TVEVKeyPart> parts) {
  TVEVBTreeKeyRef keyRef;
  for (const auto& part : parts) keyRef.AddPart(part);
  return keyRef;
}

// An int32 key, optionally followed by a char part that pads it (its text left empty).
std::vector<uint8_t> IntKey(const TVEVBTreeKeyRef& keyRef, int32_t value) {
  TKeyBuilder key(keyRef);
  key.Number<int32_t>(value);
  if (keyRef.PartCount() > 1) key.Text("");
  return key.Bytes();
}

// PageNo 1000 + n lets readers recover n by subtracting 1000.
TVEVRecordID Rid(int32_t n) { return {1000 + n, static_cast<uint16_t>(n % 7)}; }

// HeaderOf reads an 18-byte header: byte 0 IsRoot, byte 1 IsLeaf, bytes 2..5 Left, 6..9 Right,
// byte 10 HasKeys, 12..13 KeyPrefixSize and 14..15 EntryCount. Entries start at byte 18.
struct THeader {
  uint8_t IsRoot, IsLeaf, HasKeys;
  int32_t Left, Right;
  uint16_t KeyPrefixSize, EntryCount;
};
THeader HeaderOf(const std::vector<uint8_t>& page) {
  return {page[0],
          page[1],
          page[10],
          GetLE<int32_t>(&page[2]),
          GetLE<int32_t>(&page[6]),
          GetLE16(&page[12]),
          GetLE16(&page[14])};
}
// Node entries are the key followed by a 4-byte child page, so entry i starts at 18 + i*(k + 4).
int32_t ChildAt(const std::vector<uint8_t>& page, int32_t keySize, int32_t i) {
  return GetLE<int32_t>(&page[static_cast<size_t>(18 + i * (keySize + 4) + keySize)]);
}
// Leaf entries take k + 6 bytes. Offset 1 skips the key's first byte, which stands ahead of the
// int data; the NULL test writes data behind the flag at byte 1.
int32_t LeafKeyAt(const std::vector<uint8_t>& page, int32_t keySize, int32_t i) {
  return GetLE<int32_t>(&page[static_cast<size_t>(18 + i * (keySize + 6) + 1)]);
}
std::vector<uint8_t> NodeKeyAt(const std::vector<uint8_t>& page, int32_t keySize, int32_t i) {
  const auto* p = &page[static_cast<size_t>(18 + i * (keySize + 4))];
  return {p, p + keySize};
}

// Leaf and node capacity and the split points, for several entry sizes and page sizes.
TEST(BTreePages, CapacityAndSplitPointsOnPageBytes) {
  struct TCase {
    uint16_t PageSize;
    int32_t PadBytes;  // 0: an int32 key alone; else a char part of this many bytes follows
  };
  for (const TCase c : {TCase{128, 0}, TCase{128, 4}, TCase{512, 19}, TCase{4096, 0}}) {
    SCOPED_TRACE("page size " + std::to_string(c.PageSize) + ", pad " + std::to_string(c.PadBytes));
    const TVEVBTreeKeyRef keyRef =
        c.PadBytes ? KeyOf({KeyPart(bftSignedInt32, 4), KeyPart(bftChar, c.PadBytes)})
                   : KeyOf({KeyPart(bftSignedInt32, 4)});
    const int32_t k = keyRef.KeySize();
    // For 128 bytes without padding, k = 5: leafCap = 110/11 = 10 and nodeCap = 110/9 = 12. For
    // 512 bytes with pad 19, k = 25: leafCap = 494/31 = 15 and nodeCap = 494/29 = 17.
    const int32_t leafCap = (c.PageSize - 18) / (k + 6);
    const int32_t nodeCap = (c.PageSize - 18) / (k + 4);
    TTestIndexPages pages(c.PageSize);
    TVEVBTree tree(keyRef, -1, "ix");
    const int32_t root = tree.CreateRoot(pages);

    for (int32_t i = 0; i < leafCap; ++i) tree.Insert(pages, IntKey(keyRef, i).data(), Rid(i));
    THeader h = HeaderOf(pages.Bytes(root));
    EXPECT_EQ(h.IsLeaf, 1);
    EXPECT_EQ(h.EntryCount, leafCap);  // full, possibly to the last byte: not split yet
    EXPECT_EQ(pages.Live.size(), 1u);

    // The first split of a leaf root: a node root over two leaves, n div 2 on the left.
    tree.Insert(pages, IntKey(keyRef, leafCap).data(), Rid(leafCap));
    EXPECT_EQ(tree.RootPageNo(), root);
    auto rootBytes = pages.Bytes(root);
    h = HeaderOf(rootBytes);
    EXPECT_EQ(h.IsRoot, 1);
    EXPECT_EQ(h.IsLeaf, 0);
    EXPECT_EQ(h.EntryCount, 2);
    EXPECT_EQ(h.KeyPrefixSize, k);
    EXPECT_EQ(h.Left, -1);
    EXPECT_EQ(h.Right, -1);
    // The first node key is all zero bytes, standing in front of every key of the left child.
    EXPECT_EQ(NodeKeyAt(rootBytes, k, 0), std::vector<uint8_t>(static_cast<size_t>(k), 0));
    const int32_t half = (leafCap + 1) / 2;
    // Keys were inserted as 0..leafCap, so the separator is the right leaf's first key, value
    // half.
    EXPECT_EQ(NodeKeyAt(rootBytes, k, 1), IntKey(keyRef, half));
    const int32_t left = ChildAt(rootBytes, k, 0);
    const int32_t right = ChildAt(rootBytes, k, 1);
    const THeader l = HeaderOf(pages.Bytes(left));
    const THeader r = HeaderOf(pages.Bytes(right));
    EXPECT_EQ(l.IsRoot, 0);
    EXPECT_EQ(l.IsLeaf, 1);
    EXPECT_EQ(l.HasKeys, 1);  // copied from the root's header
    EXPECT_EQ(l.EntryCount, half);
    EXPECT_EQ(r.EntryCount, leafCap + 1 - half);
    EXPECT_EQ(l.Left, -1);
    EXPECT_EQ(l.Right, right);
    EXPECT_EQ(r.Left, left);
    EXPECT_EQ(r.Right, -1);
    EXPECT_EQ(LeafKeyAt(pages.Bytes(right), k, 0), half);

    // Ascending inserts fill the right leaf to capacity, then split it n div 2.
    int32_t next = leafCap + 1;
    // Ascending keys always land in the rightmost leaf.
    while (HeaderOf(pages.Bytes(right)).EntryCount < leafCap) {
      tree.Insert(pages, IntKey(keyRef, next).data(), Rid(next));
      ++next;
    }
    EXPECT_EQ(HeaderOf(pages.Bytes(root)).EntryCount, 2);
    tree.Insert(pages, IntKey(keyRef, next).data(), Rid(next));
    ++next;
    rootBytes = pages.Bytes(root);
    ASSERT_EQ(HeaderOf(rootBytes).EntryCount, 3);
    const int32_t third = ChildAt(rootBytes, k, 2);
    EXPECT_EQ(HeaderOf(pages.Bytes(right)).EntryCount, (leafCap + 1) / 2);
    EXPECT_EQ(HeaderOf(pages.Bytes(third)).EntryCount, leafCap + 1 - (leafCap + 1) / 2);
    EXPECT_EQ(HeaderOf(pages.Bytes(right)).Right, third);
    EXPECT_EQ(HeaderOf(pages.Bytes(third)).Left, right);
    EXPECT_EQ(NodeKeyAt(rootBytes, k, 2), IntKey(keyRef, LeafKeyAt(pages.Bytes(third), k, 0)));

    // The root node takes nodeCap entries before it splits in turn (small pages: quick to fill).
    if (c.PageSize > 512) continue;
    int32_t largestRootNode = 0;
    while (true) {
      rootBytes = pages.Bytes(root);
      // The root's first child turns into a node only when the root itself has split, so the loop
      // ends at the first root split.
      if (HeaderOf(pages.Bytes(ChildAt(rootBytes, k, 0))).IsLeaf == 0) break;
      largestRootNode = std::max<int32_t>(largestRootNode, HeaderOf(rootBytes).EntryCount);
      tree.Insert(pages, IntKey(keyRef, next).data(), Rid(next));
      ++next;
    }
    EXPECT_EQ(largestRootNode, nodeCap);
    EXPECT_EQ(HeaderOf(rootBytes).EntryCount, 2);
    // The new root splits the former root's nodeCap + 1 entries; the left half gets (nodeCap +
    // 1)/2.
    EXPECT_EQ(HeaderOf(pages.Bytes(ChildAt(rootBytes, k, 0))).EntryCount, (nodeCap + 1) / 2);
    tree.CheckIntegrity(pages);
  }
}

TEST(BTreePages, KeyTooLargeForThePageIsRefused) {
  // 18 + 2 * (KeySize + 6) <= 128 holds up to a key of 49 bytes.
  const TVEVBTreeKeyRef fits = KeyOf({KeyPart(bftChar, 48)});
  const TVEVBTreeKeyRef tooLarge = KeyOf({KeyPart(bftChar, 49)});
  EXPECT_EQ(CodeOf([&] { TVEVBTree::CheckKeyFits(fits, 128, "ix"); }), 0);
  EXPECT_EQ(CodeOf([&] { TVEVBTree::CheckKeyFits(tooLarge, 128, "ix"); }),
            err::IndexKeyTooLarge.Code);
  TTestIndexPages pages(128);
  TVEVBTree tree(tooLarge, -1, "ix");
  const std::vector<uint8_t> key(50, 0);
  EXPECT_EQ(CodeOf([&] { tree.Insert(pages, key.data(), Rid(1)); }), err::IndexKeyTooLarge.Code);
  // The refused insert leaves the tree without a root.
  EXPECT_EQ(tree.RootPageNo(), -1);
}

TEST(BTreePages, AllNullKeysCollideAndAnEmptyIndexHasNothingToDelete) {
  const TVEVBTreeKeyRef keyRef = KeyOf({KeyPart(bftSignedInt32, 4), KeyPart(bftChar, 8)});
  TTestIndexPages pages(512);
  TVEVBTree tree(keyRef, -1, "ux");
  // A tree without a root accepts any key.
  EXPECT_TRUE(tree.CanInsert(pages, TKeyBuilder(keyRef).Null().Null().Bytes().data()));
  tree.CreateRoot(pages);
  const auto absent = TKeyBuilder(keyRef).Number<int32_t>(1).Text("a").Bytes();
  EXPECT_EQ(CodeOf([&] { tree.Delete(pages, absent.data(), Rid(1)); }),
            err::IndexEntryNotFound.Code);

  tree.Insert(pages, TKeyBuilder(keyRef).Null().Null().Bytes().data(), Rid(1));
  // NULL equals NULL whatever data bytes stand behind the flag.
  auto otherNull = TKeyBuilder(keyRef).Null().Null().Bytes();
  // These overwrite data bytes that stand behind the two NULL flags.
  otherNull[1] = 0x55;
  otherNull[7] = 'x';
  EXPECT_FALSE(tree.CanInsert(pages, otherNull.data()));
  // Empty text is not NULL, so this key is distinct from the stored one.
  EXPECT_TRUE(tree.CanInsert(pages, TKeyBuilder(keyRef).Null().Text("").Bytes().data()));
  EXPECT_TRUE(tree.CanInsert(pages, absent.data()));
}

// A tree of several levels over keys 0..count-1 (fanout 2 with 40-byte keys on 128-byte pages).
struct TDeepTree {
  // The key is 5 + 35 = 40 bytes, so leaves hold 110/46 = 2 entries and nodes 110/44 = 2. Forty
  // keys therefore give at least four levels.
  TVEVBTreeKeyRef KeyRef = KeyOf({KeyPart(bftSignedInt32, 4), KeyPart(bftChar, 34)});
  TTestIndexPages Pages{128};
  TVEVBTree Tree{KeyRef, -1, "deep"};
  int32_t Count;

  explicit TDeepTree(int32_t count, uint32_t seed = 7) : Count(count) {
    std::vector<int32_t> order(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    // Shuffled inserts, fixed by the seed, give splits at varied points instead of only the
    // rightmost path.
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    for (int32_t v : order) Tree.Insert(Pages, Key(v).data(), Rid(v));
  }
  // Keys run from -count/2 upwards: zero bytes are no lower bound of them.
  std::vector<uint8_t> Key(int32_t v) const { return IntKey(KeyRef, v - Count / 2); }
  // Descends the leftmost children until it reaches a leaf.
  int32_t Height() {
    int32_t height = 1;
    for (int32_t page = Tree.RootPageNo(); HeaderOf(Pages.Bytes(page)).IsLeaf == 0; ++height) {
      page = ChildAt(Pages.Bytes(page), KeyRef.KeySize(), 0);
    }
    return height;
  }
  // Every page of one level, left to right, found by descending the leftmost children.
  std::vector<int32_t> Level(int32_t depth) {
    int32_t page = Tree.RootPageNo();
    for (int32_t d = 0; d < depth; ++d) page = ChildAt(Pages.Bytes(page), KeyRef.KeySize(), 0);
    std::vector<int32_t> level;
    // Follows the Right links from the leftmost page of that level.
    for (; page != -1; page = HeaderOf(Pages.Bytes(page)).Right) level.push_back(page);
    return level;
  }
  // Reads everything a reader can reach: a walk both ways and a search for every key.
  void ReadAll() {
    TVEVKeyPath path;
    for (bool ok = Tree.GoFirst(Pages, path); ok; ok = Tree.GoNext(Pages, path)) {
    }
    for (bool ok = Tree.GoLast(Pages, path); ok; ok = Tree.GoPrior(Pages, path)) {
    }
    for (int32_t v = 0; v < Count; ++v) {
      Tree.FindEntry(Pages, Key(v).data(), Rid(v), path);
    }
  }
};

TEST(BTreePages, EmptyingKeepsTheRootAndDroppingReturnsEveryPage) {
  {
    TDeepTree t(40);
    ASSERT_GE(t.Height(), 4);
    const int32_t root = t.Tree.RootPageNo();
    size_t visited = 0;
    t.Tree.ForEachPage(t.Pages, [&](int32_t pageNo) {
      // The root must come first. The count below checks that as many pages are visited as are
      // live.
      EXPECT_TRUE(visited > 0 || pageNo == root);
      EXPECT_TRUE(t.Pages.Live.contains(pageNo));
      ++visited;
    });
    EXPECT_EQ(visited, t.Pages.Live.size());

    // true empties the index but keeps the root page, now an empty leaf that still takes inserts.
    t.Tree.Drop(t.Pages, true);
    EXPECT_EQ(t.Pages.Live, std::set<int32_t>{root});
    const THeader h = HeaderOf(t.Pages.Bytes(root));
    EXPECT_EQ(h.IsRoot, 1);
    EXPECT_EQ(h.IsLeaf, 1);
    EXPECT_EQ(h.EntryCount, 0);
    EXPECT_EQ(t.Tree.RootPageNo(), root);
    TVEVKeyPath path;
    EXPECT_FALSE(t.Tree.GoFirst(t.Pages, path));
    t.Tree.Insert(t.Pages, t.Key(5).data(), Rid(5));
    t.Tree.CheckIntegrity(t.Pages);
  }
  {
    TDeepTree t(40);
    // false frees every page and leaves the tree without a root.
    t.Tree.Drop(t.Pages, false);
    EXPECT_TRUE(t.Pages.Live.empty());
    EXPECT_EQ(t.Tree.RootPageNo(), -1);
  }
}

TEST(BTreePages, DeletingEverythingKeepsTheHeightAndMergesEmptyPagesAway) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    TDeepTree t(60, seed);
    const int32_t height = t.Height();
    std::vector<int32_t> order(60);
    for (int32_t i = 0; i < 60; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed + 100));
    for (int32_t v : order) {
      t.Tree.Delete(t.Pages, t.Key(v).data(), Rid(v));
      t.Tree.CheckIntegrity(t.Pages);
      // No page but the root is left without entries while a neighbour could take it.
      for (int32_t depth = 1; depth < height; ++depth) {
        const auto level = t.Level(depth);
        if (level.size() < 2) continue;
        for (int32_t page : level) EXPECT_GT(HeaderOf(t.Pages.Bytes(page)).EntryCount, 0);
      }
    }
    EXPECT_EQ(t.Height(), height);
    // The tree does not shrink, so the root remains a node with a single entry over an empty
    // chain.
    const THeader root = HeaderOf(t.Pages.Bytes(t.Tree.RootPageNo()));
    EXPECT_EQ(root.IsLeaf, 0);
    EXPECT_EQ(root.EntryCount, 1);
    // One page per level is all that is left.
    EXPECT_EQ(t.Pages.Live.size(), static_cast<size_t>(height));
    TVEVKeyPath path;
    EXPECT_FALSE(t.Tree.GoFirst(t.Pages, path));
    EXPECT_EQ(CodeOf([&] { t.Tree.Delete(t.Pages, t.Key(1).data(), Rid(1)); }),
              err::IndexEntryNotFound.Code);
  }
}

// Leaves without entries (written elsewhere; this tree merges them away) are stepped over.
TEST(BTreePages, ReadersStepOverLeavesWithoutEntries) {
  TDeepTree t(40);
  const int32_t k = t.KeyRef.KeySize();
  const auto leaves = t.Level(t.Height() - 1);
  ASSERT_GE(leaves.size(), 6u);
  // Covers the first leaf, two neighbouring leaves, one in between and the last leaf. Byte 14 is
  // EntryCount, so writing 0 empties each of them.
  const std::set<size_t> emptied = {0, 1, 3, leaves.size() - 1};
  std::vector<int32_t> expected;
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (emptied.contains(i)) {
      t.Pages.Poke(leaves[i], [](uint8_t* p) { PutLE16(p + 14, 0); });
      continue;
    }
    const auto bytes = t.Pages.Bytes(leaves[i]);
    for (int32_t e = 0; e < HeaderOf(bytes).EntryCount; ++e) {
      expected.push_back(LeafKeyAt(bytes, k, e));
    }
  }
  const auto keyAt = [&](const TVEVKeyPath& path) {
    // PageNo - 1000 gives v, and subtracting Count/2 gives the stored key value that LeafKeyAt
    // reads.
    return t.Tree.ReferenceAt(t.Pages, path).PageNo - 1000 - t.Count / 2;
  };
  std::vector<int32_t> forward, backward;
  TVEVKeyPath path;
  for (bool ok = t.Tree.GoFirst(t.Pages, path); ok; ok = t.Tree.GoNext(t.Pages, path)) {
    forward.push_back(keyAt(path));
  }
  for (bool ok = t.Tree.GoLast(t.Pages, path); ok; ok = t.Tree.GoPrior(t.Pages, path)) {
    // Inserting at the front puts the backward walk in ascending order, so it can be compared with
    // expected.
    backward.insert(backward.begin(), keyAt(path));
  }
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(backward, expected);
  // A default bound takes any entry, so this should find the first remaining one.
  ASSERT_TRUE(t.Tree.FindByCondition(t.Pages, true, {}, path));
  EXPECT_EQ(keyAt(path), expected.front());
  t.Tree.CheckIntegrity(t.Pages);
}

// Damage met by a reader and by the integrity check: always the engine's exception.
TEST(BTreePages, DamagedPagesRaiseThroughReadingAndTheCheck) {
  struct TCase {
    const char* Name;
    // Damages the tree; returns nothing.
    std::function<void(TDeepTree&)> Damage;
    int ReadCode;
    int CheckCode;
  };
  const int damaged = err::IndexPageDamaged.Code;
  const std::vector<TCase> cases = {
      {"leaf EntryCount beyond the page",
       [](TDeepTree& t) {
         // 0xFFFF entries cannot fit on a 128-byte page.
         t.Pages.Poke(t.Level(t.Height() - 1)[1], [](uint8_t* p) { PutLE16(p + 14, 0xFFFF); });
       },
       damaged, damaged},
      {"wrong KeyPrefixSize",
       [](TDeepTree& t) { t.Pages.Poke(t.Level(1)[0], [](uint8_t* p) { PutLE16(p + 12, 39); }); },
       damaged, damaged},
      {"IsLeaf neither 0 nor 1",
       [](TDeepTree& t) { t.Pages.Poke(t.Level(2)[1], [](uint8_t* p) { p[1] = 7; }); }, damaged,
       damaged},
      {"a child pointing at the root",
       [](TDeepTree& t) {
         const int32_t root = t.Tree.RootPageNo();
         // 18 + 40 is the child pointer of node entry 0.
         t.Pages.Poke(t.Level(1)[1], [&](uint8_t* p) { PutLE<int32_t>(p + 18 + 40, root); });
       },
       damaged, err::IndexIntegrityCircularLinks.Code},
      {"a cycle below the root",
       [](TDeepTree& t) {
         const int32_t up = t.Level(1)[0];
         // Points a level-2 child back up at a level-1 page, which closes a loop.
         t.Pages.Poke(t.Level(2)[0], [&](uint8_t* p) { PutLE<int32_t>(p + 18 + 40, up); });
       },
       damaged, err::IndexIntegrityCircularLinks.Code},
      {"a child number outside the file",
       [](TDeepTree& t) {
         // The page number lies beyond every page the test pages hold, so the read itself fails
         // before the tree can judge it.
         t.Pages.Poke(t.Level(1)[0], [](uint8_t* p) { PutLE<int32_t>(p + 18 + 40, 999999); });
       },
       err::MemoryPageReadFailed.Code, err::MemoryPageReadFailed.Code},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDeepTree t(40);
    ASSERT_GE(t.Height(), 4);
    c.Damage(t);
    EXPECT_EQ(CodeOf([&] { t.ReadAll(); }), c.ReadCode);
    EXPECT_EQ(CodeOf([&] { t.Tree.CheckIntegrity(t.Pages); }), c.CheckCode);
  }
}

}  // namespace
}  // namespace vev
