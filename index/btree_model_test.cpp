// The tree against a model (a multiset of key bytes and record IDs) under random changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "index/btree.h"
#include "index/index_test_support.h"

namespace vev {
namespace {

using test::KeyPart;
using test::TKeyBuilder;
using test::TTestIndexPages;

using TEntry = std::pair<std::vector<uint8_t>, TVEVRecordID>;

bool ByBytes(const TEntry& a, const TEntry& b) {
  if (a.first != b.first) return a.first < b.first;
  return std::tie(a.second.PageNo, a.second.PageItemNo) <
         std::tie(b.second.PageNo, b.second.PageItemNo);
}

// A fixed seed per page size unless VEV_INDEX_SEED gives another (printed either way).
uint32_t Seed(uint32_t pageSize) {
  if (const char* s = std::getenv("VEV_INDEX_SEED")) return static_cast<uint32_t>(std::atoll(s));
  return 20261217u + pageSize;
}

// int32 (NULL now and then) + char[12] case-insensitive + double descending (NULL now and then).
TVEVBTreeKeyRef ModelKeyRef() {
  TVEVBTreeKeyRef keyRef;
  keyRef.AddPart(KeyPart(bftSignedInt32, 4));
  keyRef.AddPart(KeyPart(bftChar, 12, false, true));
  keyRef.AddPart(KeyPart(bftDouble, 8, true));
  return keyRef;
}

std::vector<uint8_t> RandomKey(const TVEVBTreeKeyRef& keyRef, std::mt19937& rng) {
  static const char* const kWords[] = {"alpha", "Alpha", "ALPHA", "beta", "Beta", "gamma",
                                       "a",     "",      "zz",    "Zz",   "b-c",  "bc"};
  TKeyBuilder key(keyRef);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  if (pick(10) == 0) {
    key.Null();
  } else {
    key.Number<int32_t>(pick(8) - 3);
  }
  key.Text(kWords[pick(12)]);
  if (pick(8) == 0) {
    key.Null();
  } else {
    key.Number<double>(pick(5) * 0.5 - 1.0);
  }
  return key.Bytes();
}

class BTreeModel : public ::testing::TestWithParam<uint16_t> {
 protected:
  std::vector<TEntry> WalkForward() {
    std::vector<TEntry> walk;
    TVEVKeyPath path;
    for (bool ok = Tree.GoFirst(Pages, path); ok; ok = Tree.GoNext(Pages, path)) {
      walk.push_back({{}, Tree.ReferenceAt(Pages, path)});
    }
    return walk;
  }
  std::vector<TVEVRecordID> WalkBackward() {
    std::vector<TVEVRecordID> walk;
    TVEVKeyPath path;
    for (bool ok = Tree.GoLast(Pages, path); ok; ok = Tree.GoPrior(Pages, path)) {
      walk.push_back(Tree.ReferenceAt(Pages, path));
    }
    return walk;
  }
  // The engine's next/prior requests from one end to the other.
  std::vector<TVEVRecordID> WalkBySteps(TVEVGetRecordMode mode) {
    std::vector<TVEVRecordID> walk;
    TVEVIndexStep step;
    step.SessionID = 3;
    step.Mode = mode;
    (mode == grmNext ? step.FirstPosition : step.LastPosition) = true;
    // The first request from an end returns that end's record; then one record per request.
    for (;;) {
      Tree.Step(Pages, step);
      if (step.Result != grrOK) break;
      walk.push_back(step.RecordID);
      const TEntry* entry = Find(step.RecordID);
      step.CurrentKey = entry ? entry->first.data() : nullptr;
    }
    EXPECT_EQ(step.Result, walk.empty() ? grrError : (mode == grmNext ? grrEOF : grrBOF));
    return walk;
  }
  const TEntry* Find(TVEVRecordID rid) const {
    for (const auto& e : Model) {
      if (e.second == rid) return &e;
    }
    return nullptr;
  }

  void CompareWithModel() {
    std::vector<TEntry> entries;
    Tree.ForEachEntry(Pages, [&](const uint8_t* key, TVEVRecordID rid) {
      entries.push_back({{key, key + KeyRef.KeySize()}, rid});
    });
    for (size_t i = 1; i < entries.size(); ++i) {
      ASSERT_LE(KeyRef.CompareKeys(entries[i - 1].first.data(), entries[i].first.data()), 0) << i;
    }
    std::vector<TEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), ByBytes);
    std::vector<TEntry> model = Model;
    std::sort(model.begin(), model.end(), ByBytes);
    ASSERT_EQ(sorted, model);

    std::vector<TVEVRecordID> order;
    for (const auto& e : entries) order.push_back(e.second);
    std::vector<TVEVRecordID> forward;
    for (const auto& e : WalkForward()) forward.push_back(e.second);
    EXPECT_EQ(forward, order);
    std::vector<TVEVRecordID> backward = WalkBackward();
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, order);
    EXPECT_EQ(WalkBySteps(grmNext), order);
    std::vector<TVEVRecordID> prior = WalkBySteps(grmPrior);
    std::reverse(prior.begin(), prior.end());
    EXPECT_EQ(prior, order);
  }

  TVEVBTreeKeyRef KeyRef = ModelKeyRef();
  TTestIndexPages Pages{GetParam()};
  TVEVBTree Tree{KeyRef, -1, "model"};
  std::vector<TEntry> Model;
};

TEST_P(BTreeModel, RandomChangesKeepTheTreeEqualToTheModel) {
  const uint32_t seed = Seed(GetParam());
  std::cout << "seed " << seed << " (VEV_INDEX_SEED repeats it), page size " << GetParam() << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int operations = GetParam() >= 4096 ? 2000 : 1000;
  const size_t largest = GetParam() >= 4096 ? 900 : 300;
  int32_t nextRecord = 1;
  for (int op = 0; op < operations; ++op) {
    // Grow for the first half, then shrink towards empty, changing keys all along.
    const bool growing = op < operations / 2 && Model.size() < largest;
    const uint32_t roll = rng() % 10;
    if (Model.empty() || (growing ? roll < 6 : roll < 2)) {
      const TVEVRecordID rid{nextRecord, static_cast<uint16_t>(nextRecord % 5)};
      ++nextRecord;
      auto key = RandomKey(KeyRef, rng);
      Tree.Insert(Pages, key.data(), rid);
      Model.push_back({key, rid});
    } else if (roll < 8) {
      const size_t i = rng() % Model.size();
      Tree.Delete(Pages, Model[i].first.data(), Model[i].second);
      Model.erase(Model.begin() + static_cast<ptrdiff_t>(i));
    } else {
      const size_t i = rng() % Model.size();
      auto key = RandomKey(KeyRef, rng);
      Tree.Update(Pages, Model[i].first.data(), key.data(), Model[i].second);
      // Keys equal over every part (a change of case only) leave the stored bytes as they were.
      if (KeyRef.CompareKeys(Model[i].first.data(), key.data()) != 0) Model[i].first = key;
    }
    Tree.ClearCache(-1);
    // Now and then the changes are written and the index opened again from its root alone.
    if (op % 300 == 299) {
      Pages.Commit();
      Tree = TVEVBTree(KeyRef, Tree.RootPageNo(), "model");
    }
    ASSERT_NO_THROW(Tree.CheckIntegrity(Pages)) << "operation " << op;
    if (op % 25 == 0 || op == operations - 1) {
      ASSERT_NO_FATAL_FAILURE(CompareWithModel()) << "operation " << op;
    }
  }
  // Whatever is left goes; the tree keeps its height and reads as empty.
  for (const auto& [key, rid] : Model) Tree.Delete(Pages, key.data(), rid);
  Model.clear();
  Tree.CheckIntegrity(Pages);
  CompareWithModel();
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BTreeModel, ::testing::Values(128, 512, 4096));

}  // namespace
}  // namespace vev
