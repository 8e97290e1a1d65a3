// Searches, scans, record numbers and next/prior requests against brute-force answers over the
// entries in index order.
#include <gtest/gtest.h>

#include <random>

#include "engine/base/exception.h"
#include "index/btree.h"
#include "index/index_test_support.h"
#include "tests/native_error.h"

namespace vev {
namespace {

using test::KeyPart;
using test::TKeyBuilder;
using test::TTestIndexPages;

// Two int32 parts (a in 0..9, b in 0..3), every key several times: many duplicates over several
// levels of 128-byte pages.
class BTreeSearch : public ::testing::Test {
 protected:
  // One entry as the walk met it: both key parts, recovered through Keys from the record's PageNo,
  // and the record ID itself.
  struct TEntry {
    int32_t A, B;
    TVEVRecordID Rid;
  };

  static TVEVBTreeKeyRef TwoInts() {
    TVEVBTreeKeyRef keyRef;
    keyRef.AddPart(KeyPart(bftSignedInt32, 4));
    keyRef.AddPart(KeyPart(bftSignedInt32, 4));
    return keyRef;
  }
  // Seed 11 makes the tree the same on every run. The 320 inserts spread over only 40 distinct
  // keys (10 values of a times 4 of b), about eight records per key, so duplicates span leaf
  // boundaries. Walk is then read back through GoFirst and GoNext, and every brute-force answer
  // below is an index into it.
  BTreeSearch() {
    std::mt19937 rng(11);
    for (int32_t i = 0; i < 320; ++i) {
      const int32_t a = static_cast<int32_t>(rng() % 10);
      const int32_t b = static_cast<int32_t>(rng() % 4);
      // PageNo runs 1..320 and is unique, so Keys can map it back to (a, b). PageItemNo cycles 0,
      // 1, 2, for example i = 4 gives {5, 1}; the record-number test hides the records with item
      // 1.
      const TVEVRecordID rid{i + 1, static_cast<uint16_t>(i % 3)};
      Tree.Insert(Pages, Key(a, b).data(), rid);
      Keys[rid.PageNo] = {a, b};
    }
    TVEVKeyPath path;
    for (bool ok = Tree.GoFirst(Pages, path); ok; ok = Tree.GoNext(Pages, path)) {
      const TVEVRecordID rid = Tree.ReferenceAt(Pages, path);
      Walk.push_back({Keys[rid.PageNo].first, Keys[rid.PageNo].second, rid});
    }
  }
  std::vector<uint8_t> Key(int32_t a, int32_t b) const {
    return TKeyBuilder(KeyRef).Number<int32_t>(a).Number<int32_t>(b).Bytes();
  }
  std::vector<uint8_t> KeyOf(const TEntry& e) const { return Key(e.A, e.B); }
  // Does an entry meet the bound (over its field count)?
  bool Meets(const TEntry& e, TVEVSearchCondition condition, const std::vector<uint8_t>& key,
             int32_t fieldCount) const {
    // Compares only the first fieldCount parts. With 1, (3, 0) and (3, 3) compare equal, so a
    // one-part bound covers every b under the same a.
    const int c = KeyRef.CompareKeys(KeyOf(e).data(), key.data(), fieldCount);
    switch (condition) {
      case scEqual:
        return c == 0;
      case scLower:
        return c < 0;
      case scGreater:
        return c > 0;
      case scLowerEqual:
        return c <= 0;
      case scGreaterEqual:
        return c >= 0;
      // scNone takes every entry, so the brute-force answer is simply the first or the last entry
      // in Walk.
      default:
        return true;
    }
  }
  // Index in Walk of the first (last) entry meeting the bound; -1 for none.
  int32_t BruteForce(bool first, TVEVSearchCondition condition, const std::vector<uint8_t>& key,
                     int32_t fieldCount) const {
    // The whole walk is scanned. For the first match it stops at the first hit; for the last match
    // each later hit overwrites found, so it ends on the last one.
    int32_t found = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(Walk.size()); ++i) {
      if (!Meets(Walk[static_cast<size_t>(i)], condition, key, fieldCount)) continue;
      found = i;
      if (first) break;
    }
    return found;
  }
  // Linear search; record IDs are unique, so at most one index matches.
  int32_t IndexOf(TVEVRecordID rid) const {
    for (size_t i = 0; i < Walk.size(); ++i) {
      if (Walk[i].Rid == rid) return static_cast<int32_t>(i);
    }
    return -1;
  }

  // Members are built in declaration order, so KeyRef exists before Tree is constructed from it.
  TVEVBTreeKeyRef KeyRef = TwoInts();
  // Pages of 128 bytes hold only a few entries each, so 320 entries need several levels.
  TTestIndexPages Pages{128};
  TVEVBTree Tree{KeyRef, -1, "search"};
  std::map<int32_t, std::pair<int32_t, int32_t>> Keys;  // record PageNo -> (a, b)
  std::vector<TEntry> Walk;                             // entries in index order
};

// Index 0 is scNone; the range tests pick 1 + random(5) so that they only draw real comparisons.
const TVEVSearchCondition kConditions[] = {scNone,    scEqual,      scLower,
                                           scGreater, scLowerEqual, scGreaterEqual};

TEST_F(BTreeSearch, EveryConditionFindsTheFirstAndLastMatch) {
  ASSERT_EQ(Walk.size(), 320u);
  TVEVKeyPath path;
  ASSERT_TRUE(Tree.GoFirst(Pages, path));
  // After GoFirst the path holds one item per level, so at least three levels are in play.
  ASSERT_GE(path.Count(), 3);  // several levels
  for (TVEVSearchCondition condition : kConditions) {
    for (int32_t fieldCount : {0, 1}) {  // 0: both parts
      // a from -1 to 10 and b in {-1, 1, 4} put search keys below, between and above the stored
      // keys (a 0..9, b 0..3). For example, scLower on one part with a = 0 matches nothing, so
      // FindByCondition must return false.
      for (int32_t a = -1; a <= 10; ++a) {
        for (int32_t b : {-1, 1, 4}) {
          for (bool first : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "condition " << int{condition} << ", fields " << fieldCount << ", key ("
                         << a << ", " << b << ")" << (first ? ", first" : ", last"));
            const auto key = Key(a, b);
            // KeyFieldCount 0 means the whole key, so the brute force compares two parts; 1
            // compares only a.
            const int32_t expected = BruteForce(first, condition, key, fieldCount ? 1 : 2);
            const bool found = Tree.FindByCondition(
                Pages, first,
                {.Condition = condition, .Key = key.data(), .KeyFieldCount = fieldCount}, path);
            ASSERT_EQ(found, expected >= 0);
            if (found) {
              EXPECT_EQ(IndexOf(Tree.ReferenceAt(Pages, path)), expected);
            }
          }
        }
      }
    }
  }
}

// Range scans one record per call against the entries the range holds in index order.
TEST_F(BTreeSearch, RangeScansReturnTheRangeInEitherDirection) {
  std::mt19937 rng(5);
  const auto random = [&](uint32_t n) { return static_cast<int32_t>(rng() % n); };
  for (int run = 0; run < 300; ++run) {
    const bool forward = random(2) == 0;
    const bool restart = random(3) != 0;
    const bool hasStart = random(5) != 0;
    const bool hasEnd = random(2) == 0;
    const TVEVSearchCondition startCondition = kConditions[1 + random(5)];
    const TVEVSearchCondition endCondition = kConditions[1 + random(5)];
    const auto startKey = Key(random(10), random(4));
    const auto endKey = Key(random(10), random(4));
    const int32_t startFields = random(2) ? 1 : 0;
    const int32_t endFields = random(2) ? 1 : 0;
    const int32_t currentIndex = random(static_cast<int32_t>(Walk.size()));
    SCOPED_TRACE(testing::Message() << "run " << run);

    const TVEVKeyBound start{startCondition, startKey.data(), startFields};
    const TVEVKeyBound end{endCondition, endKey.data(), endFields};
    // The expected records: from the start entry (or the one after the current record) up to
    // the end entry, in the scan's direction.
    const auto fc = [](int32_t fields) { return fields ? 1 : 2; };
    std::vector<TVEVRecordID> expected;
    int32_t from, to;
    bool none = false;
    if (hasStart) {
      // The start is the first entry in the scan direction that meets the start bound.
      from = BruteForce(forward, startCondition, startKey, fc(startFields));
      none = from < 0;
      // When the scan continues rather than restarts, a current record already at or past that
      // start moves the start to the entry after it. Forward with from = 10: current 15 gives 16,
      // while current 5 leaves 10.
      if (!restart && !none) {
        const bool currentBefore = forward ? currentIndex < from : currentIndex > from;
        if (!currentBefore) from = currentIndex + (forward ? 1 : -1);
      }
    } else {
      // With no start bound, a restart begins at the end the scan leaves from; otherwise the scan
      // resumes just after the current record. That position can fall outside Walk, which the
      // guard in the copy loop handles.
      from = restart ? (forward ? 0 : static_cast<int32_t>(Walk.size()) - 1)
                     : currentIndex + (forward ? 1 : -1);
    }
    to = forward ? static_cast<int32_t>(Walk.size()) - 1 : 0;
    if (!none && (hasEnd || hasStart)) {
      // The range ends at the last entry, in the scan direction, that meets the end bound. With
      // only a start bound it ends at the last entry meeting that same bound, so scEqual (3, 1)
      // yields exactly the records with that key.
      to = hasEnd ? BruteForce(!forward, endCondition, endKey, fc(endFields))
                  : BruteForce(!forward, startCondition, startKey, fc(startFields));
      none = to < 0;
    }
    if (!none) {
      for (int32_t i = from; forward ? i <= to : i >= to; i += forward ? 1 : -1) {
        // from or to may lie outside Walk, for example resuming after the last entry; the expected
        // list then stops there, or stays empty.
        if (i < 0 || i >= static_cast<int32_t>(Walk.size())) break;
        expected.push_back(Walk[static_cast<size_t>(i)].Rid);
      }
    }

    TVEVIndexSearchInfo info;
    std::vector<TVEVRecordID> got;
    const TEntry& current = Walk[static_cast<size_t>(currentIndex)];
    const auto currentKey = KeyOf(current);
    TVEVRecordID rid = current.Rid;
    bool first = true;
    // Only the first call may restart. Each successful call writes rid, and the next call passes
    // it back in, while currentKey always stays the key of the starting record.
    while (Tree.FindRecord(Pages, first && restart, forward, hasStart ? &start : nullptr,
                           hasEnd ? &end : nullptr, currentKey.data(), rid, info)) {
      got.push_back(rid);
      first = false;
      // Stops a scan that never ends before it can exhaust memory.
      ASSERT_LE(got.size(), Walk.size());
    }
    EXPECT_EQ(got, expected);
    if (!got.empty()) {
      EXPECT_TRUE(info.ScanStarted);
      EXPECT_EQ(info.ScanForward, forward);
      // Once a scan has started, a request to restart it raises IndexScanRestartStarted.
      EXPECT_EQ(CodeOf([&] {
                  Tree.FindRecord(Pages, true, forward, nullptr, nullptr, nullptr, rid, info);
                }),
                err::IndexScanRestartStarted.Code);
    }
  }
}

TEST_F(BTreeSearch, RecordNumbersBothWaysWithAndWithoutAFilter) {
  // This hides every record whose PageItemNo is 1, that is every i with i % 3 == 1, about a third
  // of the entries.
  const auto visible = [](TVEVRecordID rid) { return rid.PageItemNo != 1; };
  int64_t visibleSoFar = 0;
  for (size_t i = 0; i < Walk.size(); ++i) {
    const TEntry& e = Walk[i];
    const auto key = KeyOf(e);
    // Record numbers are 1-based positions in index order, in both directions. With the filter,
    // only visible records are counted.
    ASSERT_EQ(Tree.GetRecNo(Pages, key.data(), e.Rid), static_cast<int64_t>(i) + 1);
    ASSERT_EQ(Tree.GetRecordIDByRecNo(Pages, static_cast<int64_t>(i) + 1), e.Rid);
    if (visible(e.Rid)) {
      ++visibleSoFar;
      ASSERT_EQ(Tree.GetRecNo(Pages, key.data(), e.Rid, visible), visibleSoFar);
      ASSERT_EQ(Tree.GetRecordIDByRecNo(Pages, visibleSoFar, visible), e.Rid);
    }
  }
  const auto key = KeyOf(Walk[0]);
  // A key that exists combined with a record ID not in the tree gives -1 rather than an error.
  EXPECT_EQ(Tree.GetRecNo(Pages, key.data(), {9999, 0}), -1);
  const auto n = static_cast<int64_t>(Walk.size());
  EXPECT_EQ(CodeOf([&] { Tree.GetRecordIDByRecNo(Pages, n + 1); }), err::IndexRecNoTooLarge.Code);
  // With the filter the limit is the visible count, not n.
  EXPECT_EQ(CodeOf([&] { Tree.GetRecordIDByRecNo(Pages, visibleSoFar + 1, visible); }),
            err::IndexRecNoTooLarge.Code);

  TVEVBTree empty(KeyRef, -1, "empty");
  // The tree has a root but no entries, which raises a different error from a number past the end.
  empty.CreateRoot(Pages);
  EXPECT_EQ(CodeOf([&] { empty.GetRecordIDByRecNo(Pages, 1); }), err::IndexRecNoOnEmptyIndex.Code);
}

TEST_F(BTreeSearch, RangeEstimatesStayWithinTheRecordCount) {
  const auto n = static_cast<int64_t>(Walk.size());
  std::mt19937 rng(3);
  for (int run = 0; run < 200; ++run) {
    // a drawn from -1..10 lets bounds fall outside the stored range 0..9.
    const auto k1 = Key(static_cast<int32_t>(rng() % 12) - 1, static_cast<int32_t>(rng() % 4));
    const auto k2 = Key(static_cast<int32_t>(rng() % 12) - 1, static_cast<int32_t>(rng() % 4));
    const TVEVKeyBound b1{kConditions[1 + rng() % 5], k1.data(), static_cast<int32_t>(rng() % 2)};
    const TVEVKeyBound b2{kConditions[1 + rng() % 5], k2.data(), static_cast<int32_t>(rng() % 2)};
    const int64_t estimate = Tree.GetApproxRangeRecordCount(Pages, n, b1, b2);
    EXPECT_GE(estimate, 0);
    EXPECT_LE(estimate, n);
  }
  // A range with no entry at all, and the whole index.
  const auto low = Key(-5, 0), high = Key(50, 0);
  // (-5, 0) and (50, 0) lie outside every stored key. The test expects 0 for the first pair of
  // bounds and more than half of n for the pair that encloses all keys.
  EXPECT_EQ(Tree.GetApproxRangeRecordCount(Pages, n, {scLower, low.data(), 0},
                                           {scGreater, high.data(), 0}),
            0);
  EXPECT_GT(Tree.GetApproxRangeRecordCount(Pages, n, {scGreater, low.data(), 0},
                                           {scLower, high.data(), 0}),
            n / 2);
}

TEST_F(BTreeSearch, NextAndPriorRequestsAtTheEndsAndThroughTheCache) {
  TVEVIndexStep step;
  step.SessionID = 4;
  step.Mode = grmPrior;
  step.FirstPosition = true;  // before the first record, either direction gives it
  // Before the first record either direction yields it, and the call clears FirstPosition.
  Tree.Step(Pages, step);
  ASSERT_EQ(step.Result, grrOK);
  EXPECT_EQ(step.RecordID, Walk.front().Rid);
  EXPECT_FALSE(step.FirstPosition);
  // Cached: the next request needs no key to know where the cursor stands.
  step.Mode = grmNext;
  step.CurrentKey = nullptr;
  Tree.Step(Pages, step);
  ASSERT_EQ(step.Result, grrOK);
  EXPECT_EQ(step.RecordID, Walk[1].Rid);
  // After a change the cache is gone: without the current key the record cannot be re-found.
  Tree.ClearCache(-1);
  // The cache was cleared and no key was given, so the step reports grrError.
  Tree.Step(Pages, step);
  EXPECT_EQ(step.Result, grrError);
  const auto key = KeyOf(Walk[1]);
  step.CurrentKey = key.data();
  step.Mode = grmPrior;
  // With the key of Walk[1] supplied, Prior finds the record again and steps back to Walk[0].
  Tree.Step(Pages, step);
  ASSERT_EQ(step.Result, grrOK);
  EXPECT_EQ(step.RecordID, Walk[0].Rid);
  const auto firstKey = KeyOf(Walk[0]);
  step.CurrentKey = firstKey.data();
  // Prior from the first record gives grrBOF and sets FirstPosition again.
  Tree.Step(Pages, step);
  EXPECT_EQ(step.Result, grrBOF);
  EXPECT_TRUE(step.FirstPosition);
  EXPECT_FALSE(step.LastPosition);

  step.FirstPosition = false;
  step.LastPosition = true;
  step.Mode = grmNext;
  // Past the last record, Next yields the last record, mirroring the first-position case; the
  // following Next gives grrEOF.
  Tree.Step(Pages, step);
  ASSERT_EQ(step.Result, grrOK);
  EXPECT_EQ(step.RecordID, Walk.back().Rid);
  Tree.Step(Pages, step);
  EXPECT_EQ(step.Result, grrEOF);
  EXPECT_TRUE(step.LastPosition);

  step.Mode = grmCurrent;
  EXPECT_EQ(CodeOf([&] { Tree.Step(Pages, step); }), err::IndexGetRecordModeCurrent.Code);

  TVEVBTree noRoot(KeyRef, -1, "none");
  TVEVIndexStep other;
  other.SessionID = 4;
  other.FirstPosition = true;
  // A tree without a root reports grrEOF. An empty root reports grrError, which the test expects.
  noRoot.Step(Pages, other);
  EXPECT_EQ(other.Result, grrEOF);
  noRoot.CreateRoot(Pages);
  noRoot.Step(Pages, other);
  EXPECT_EQ(other.Result, grrError);
}

TEST(BTreeKeyPath, ComparisonAndApproximatePosition) {
  TVEVKeyPath a, b;
  a.AddItem(5, 1, 4);
  a.AddItem(9, 3, 10);
  b.AddItem(5, 2, 4);
  b.AddItem(9, 0, 10);
  // Comparison goes level by level. At level 0, a stands at entry 1 and b at entry 2, so a sorts
  // first.
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  // Each level adds EntryNo divided by the product of the entry counts down to that level: 1/4 +
  // 3/(4*10) = 0.325.
  EXPECT_DOUBLE_EQ(a.GetApproxRecNoInPercents(), 1.0 / 4 + 3.0 / 40);
  TVEVKeyPath c;
  c.AddItem(5, 2, 4);
  c.AddItem(8, 0, 10);
  // Level 0 already decides, 1 against 2, before the differing pages 9 and 8 at level 1 are
  // reached.
  EXPECT_EQ(a.Compare(c), -1);  // the entries differ before the pages do
  // With equal entries at level 0, the next level holds different pages, which cannot be ordered
  // and raises.
  c.Item(0).EntryNo = 1;
  EXPECT_EQ(CodeOf([&] { (void)a.Compare(c); }), err::IndexKeyPathPagesDiffer.Code);
  c.DeleteLastItem();
  EXPECT_EQ(CodeOf([&] { (void)b.Compare(c); }), err::IndexKeyPathDepthDiffers.Code);

  TVEVKeyPath deep;
  // Fills the path to its maximum depth, so one more item raises.
  for (int32_t i = 0; i < TVEVKeyPath::kMaxLevels; ++i) deep.AddItem(i + 1, 0, 1);
  EXPECT_EQ(CodeOf([&] { deep.AddItem(99, 0, 1); }), err::IndexKeyPathTooDeep.Code);

  TVEVKeyPathCache cache;
  // Setting a path for a record not yet asked for raises. A Get registers the record and returns
  // an empty path.
  EXPECT_EQ(CodeOf([&] { cache.SetKeyPath(1, {1, 1}, a); }), err::IndexKeyPathNotCached.Code);
  EXPECT_EQ(cache.GetKeyPath(1, {1, 1}, false).Count(), 0);
  cache.SetKeyPath(1, {1, 1}, a);
  EXPECT_EQ(cache.GetKeyPath(1, {1, 1}, false), a);
  // Asking for another record empties the cache, so the first record's path is gone as well.
  EXPECT_EQ(cache.GetKeyPath(1, {1, 2}, false).Count(), 0);  // another record: emptied
  EXPECT_EQ(cache.GetKeyPath(1, {1, 1}, false).Count(), 0);
}

}  // namespace
}  // namespace vev
