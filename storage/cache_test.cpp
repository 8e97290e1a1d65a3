#include "storage/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "platform/os.h"
#include "storage/memory_page_manager.h"
#include "tests/native_error.h"

namespace vev {
namespace {

constexpr int32_t kSessionA = 1;
constexpr int32_t kSessionB = 2;

// The first four data bytes of a page hold a marker value.
int32_t Marker(const TVEVPage& page) {
  int32_t value;
  std::memcpy(&value, page.PageData(), sizeof value);
  return value;
}
void SetMarker(TVEVPage& page, int32_t value) {
  std::memcpy(page.PageData(), &value, sizeof value);
}
int32_t StoredMarker(TVEVMemoryPageManager& pm, int32_t pageNo) {
  const auto bytes = pm.StoredPage(pageNo);
  int32_t value;
  std::memcpy(&value, bytes.data() + kPageHeaderSize, sizeof value);
  return value;
}

class CacheTest : public ::testing::Test {
 protected:
  // Pages 0..count-1 committed with marker 100 + page number under state 1.
  void CreatePages(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      TVEVPageGuard page = cache().AddPage({.SessionID = kSessionA, .State = 1});
      SetMarker(*page, 100 + page.PageNo());
    }
    cache().ApplyChanges({.State = 1});
  }
  // What a reader outside the change sees.
  int32_t Read(int32_t session, int32_t pageNo, uint32_t state = 1) {
    TVEVPageGuard page = cache().GetPage({.SessionID = session, .PageNo = pageNo, .State = state});
    return Marker(*page);
  }
  TVEVCache& cache() { return *pm.Cache(); }

  TVEVMemoryPageManager pm{512};
};

TEST_F(CacheTest, OtherSessionsSeeCommittedContentAndCannotStartAChange) {
  CreatePages(3);
  TVEVPageGuard page = cache().GetPage(
      {.SessionID = kSessionA, .PageNo = 1, .Access = TVEVPageAccess::UpdateCopy, .State = 1});
  SetMarker(*page, 555);
  EXPECT_EQ(Read(kSessionB, 1), 101);

  const auto getForUpdate = [&](TVEVPageAccess access) {
    (void)cache().GetPage({.SessionID = kSessionB, .PageNo = 2, .Access = access, .State = 1});
  };
  const std::vector<std::pair<const char*, std::function<void()>>> modifying = {
      {"GetPage", [&] { getForUpdate(TVEVPageAccess::Update); }},
      {"GetPage copy", [&] { getForUpdate(TVEVPageAccess::UpdateCopy); }},
      {"UpdatePage", [&] { cache().UpdatePage(page, {.SessionID = kSessionB, .State = 1}); }},
      {"AddPage", [&] { cache().AddUnpinnedPage({.SessionID = kSessionB, .State = 1}); }},
      {"RemovePage",
       [&] { cache().RemovePage({.SessionID = kSessionB, .PageNo = 2, .State = 1}); }},
  };
  for (const auto& [name, call] : modifying) {
    try {
      call();
      ADD_FAILURE() << name << " did not raise";
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), err::CacheChangeInProgress.Code) << name;
      EXPECT_NE(e.Message().find("SessionID = 2, FActiveSessionID = 1"), std::string::npos)
          << e.Message();
      EXPECT_NE(e.Message().find("ClassName = TVEVDatabaseCache"), std::string::npos);
    }
  }
  page.Release();
  cache().ApplyChanges({.State = 2});
  EXPECT_EQ(Read(kSessionB, 1, 2), 555);
  EXPECT_EQ(StoredMarker(pm, 1), 555);
  // The change is over: the other session may begin one now.
  cache()
      .GetPage({.SessionID = kSessionB, .PageNo = 2, .Access = TVEVPageAccess::Update, .State = 2})
      .Release();
  cache().CancelChanges();
}

TEST_F(CacheTest, InvalidGetPageParameters) {
  const int invalid = err::CacheGetPageInvalidParameters.Code;
  EXPECT_EQ(CodeOf([&] { (void)cache().GetPage({.SessionID = -1, .PageNo = 0}); }), invalid);
  // (A copy without update, the other invalid combination, cannot be expressed as an access.)
  EXPECT_EQ(cache().ActiveSessionID(), -1);
}

// A guard holds exactly one pin of its page: it gives it back when it goes or is released, and a
// move hands the pin over without adding one. An extra guard keeps the page pinned throughout so
// that the trimming thread cannot free it while the counts are looked at.
TEST_F(CacheTest, GuardHoldsOnePin) {
  CreatePages(1);
  const TVEVPageRequest request{.SessionID = kSessionB, .PageNo = 0, .State = 1};
  TVEVPageGuard keeper = cache().GetPage(request);
  TVEVPage* page = keeper.Get();
  ASSERT_EQ(page->UseCount(), 1);
  {
    TVEVPageGuard first = cache().GetPage(request);
    EXPECT_EQ(first.Get(), page);
    EXPECT_EQ(page->UseCount(), 2);
    TVEVPageGuard second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), page);
    EXPECT_EQ(page->UseCount(), 2);
    TVEVPageGuard third = cache().GetPage(request);
    EXPECT_EQ(page->UseCount(), 3);
    third = std::move(second);  // the pin third held goes back, second's moves over
    EXPECT_EQ(page->UseCount(), 2);
    third.Release();
    EXPECT_FALSE(third);
    EXPECT_EQ(page->UseCount(), 1);
    third.Release();  // an empty guard has nothing to give back
    EXPECT_EQ(page->UseCount(), 1);
    TVEVPageGuard fourth = cache().GetPage(request);
    EXPECT_EQ(page->UseCount(), 2);
  }
  EXPECT_EQ(page->UseCount(), 1);  // fourth went with its scope; the moved-from ones held none
  TVEVPageGuard empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Get(), nullptr);
}

TEST_F(CacheTest, ApplyWritesAndPublishesCancelDropsEverything) {
  CreatePages(3);
  for (const TVEVPageAccess access : {TVEVPageAccess::Update, TVEVPageAccess::UpdateCopy}) {
    SCOPED_TRACE(access == TVEVPageAccess::UpdateCopy ? "make copy" : "move");
    const int32_t before = pm.AllocatedCount();
    SetMarker(*cache().GetPage({.SessionID = kSessionA, .PageNo = 0, .Access = access, .State = 1}),
              900);
    int32_t addedNo;
    {
      TVEVPageGuard added = cache().AddPage({.SessionID = kSessionA, .State = 1});
      addedNo = added.PageNo();
      SetMarker(*added, 901);
    }
    EXPECT_EQ(pm.AllocatedCount(), before + 1);

    cache().CancelChanges();
    EXPECT_EQ(cache().ActiveSessionID(), -1);
    EXPECT_EQ(cache().UpdatedPageCount(), 0);
    EXPECT_FALSE(pm.IsAllocated(addedNo));  // handed back to the page manager
    EXPECT_EQ(StoredMarker(pm, 0), 100);
    EXPECT_EQ(Read(kSessionB, 0), 100);
  }

  const uint64_t writes = pm.WriteCount();
  SetMarker(
      *cache().GetPage(
          {.SessionID = kSessionA, .PageNo = 2, .Access = TVEVPageAccess::Update, .State = 1}),
      902);
  cache().ApplyChanges({.State = 2});
  EXPECT_EQ(pm.WriteCount(), writes + 1);  // only the changed page is written
  EXPECT_EQ(StoredMarker(pm, 2), 902);
  EXPECT_TRUE(cache().IsShared(2));
  EXPECT_EQ(Read(kSessionB, 2, 2), 902);
  EXPECT_EQ(cache().AddedPages().ItemCount(), 0);
}

// An operation inside a group of operations: the inner mark undoes only what followed it, and
// once dropped the outer mark still undoes everything since it was set (pages changed, pages
// added) while the change before the outer mark stays.
TEST_F(CacheTest, NestedMarksUndoInLastInFirstOutOrder) {
  CreatePages(3);
  const auto write = [&](int32_t pageNo, int32_t value) {
    SetMarker(*cache().GetPage({.SessionID = kSessionA,
                                .PageNo = pageNo,
                                .Access = TVEVPageAccess::Update,
                                .State = 1}),
              value);
  };
  const auto own = [&](int32_t pageNo) { return Read(kSessionA, pageNo); };
  write(0, 500);  // before every mark: stays
  const int32_t allocated = pm.AllocatedCount();
  cache().SetMark(kSessionA);  // outer
  write(1, 501);
  cache().SetMark(kSessionA);  // inner, rolled back
  write(1, 601);
  write(2, 602);
  cache().RollbackToMark();
  EXPECT_EQ(own(1), 501);
  EXPECT_EQ(own(2), 102);
  cache().SetMark(kSessionA);  // inner, dropped
  write(2, 702);
  int32_t addedNo;
  {
    TVEVPageGuard added = cache().AddPage({.SessionID = kSessionA, .State = 1});
    addedNo = added.PageNo();
  }
  cache().DropMark();
  EXPECT_EQ(own(2), 702);
  EXPECT_TRUE(cache().MarkSet());
  cache().RollbackToMark();  // outer
  EXPECT_FALSE(cache().MarkSet());
  EXPECT_EQ(own(0), 500);
  EXPECT_EQ(own(1), 101);
  EXPECT_EQ(own(2), 102);
  EXPECT_FALSE(pm.IsAllocated(addedNo));
  EXPECT_EQ(pm.AllocatedCount(), allocated);
  cache().ApplyChanges({.State = 2});
  EXPECT_EQ(StoredMarker(pm, 0), 500);
  EXPECT_EQ(StoredMarker(pm, 1), 101);

  // Marks set with no change in progress: the inner rollback cancels the whole change, and the
  // outer mark stays usable over what follows.
  cache().SetMark(kSessionA);
  cache().SetMark(kSessionA);
  write(1, 801);
  cache().RollbackToMark();
  EXPECT_EQ(cache().ActiveSessionID(), -1);
  EXPECT_TRUE(cache().MarkSet());
  write(2, 802);
  cache().RollbackToMark();
  EXPECT_EQ(cache().ActiveSessionID(), -1);
  EXPECT_EQ(Read(kSessionB, 2, 2), 102);
}

TEST_F(CacheTest, UpdatingAFetchedPage) {
  CreatePages(2);
  for (const TVEVUpdateAccess access : {TVEVUpdateAccess::UpdateCopy, TVEVUpdateAccess::Update}) {
    const bool makeCopy = access == TVEVUpdateAccess::UpdateCopy;
    SCOPED_TRACE(makeCopy ? "make copy" : "move");
    TVEVPageGuard page = cache().GetPage({.SessionID = kSessionA, .PageNo = 1, .State = 1});
    const TVEVUpdatePageRequest update{.SessionID = kSessionA, .Access = access, .State = 1};
    cache().UpdatePage(page, update);
    cache().UpdatePage(page, update);  // already in the change
    EXPECT_EQ(cache().UpdatedPageCount(), 1);
    EXPECT_TRUE(page->Updated());
    // With a copy the committed page stays cached; without, it is read again for others.
    EXPECT_EQ(cache().IsShared(1), makeCopy);
    SetMarker(*page, makeCopy ? 501 : 502);
    EXPECT_EQ(Read(kSessionB, 1), 101);
    page.Release();
    cache().ApplyChanges({.State = 1});
    EXPECT_EQ(Read(kSessionB, 1), makeCopy ? 501 : 502);
    // Put the committed content back for the next round.
    SetMarker(*cache().GetPage({.SessionID = kSessionA,
                                .PageNo = 1,
                                .Access = TVEVPageAccess::UpdateCopy,
                                .State = 1}),
              101);
    cache().ApplyChanges({.State = 1});
  }
}

TEST_F(CacheTest, ReleasedPagesAreReusedWithinAChangeAndFreedOnApply) {
  CreatePages(4);
  const int32_t pageCount = pm.PageCount();
  cache().RemovePage({.SessionID = kSessionA, .PageNo = 1, .State = 1});
  cache().RemovePage({.SessionID = kSessionA, .PageNo = 3, .State = 1});
  EXPECT_EQ(CodeOf([&] { cache().RemovePage({.SessionID = kSessionA, .PageNo = 3, .State = 1}); }),
            err::CachePageAlreadyReleased.Code);
  TVEVPageArray again;
  again.Insert(1);
  EXPECT_EQ(CodeOf([&] { cache().RemovePages(again, {.SessionID = kSessionA, .State = 1}); }),
            err::CachePagesAlreadyReleased.Code);
  // A list naming a page twice is refused before anything is released.
  TVEVPageArray twice;
  twice.Insert(2);
  twice.AppendFrom(twice, 0);
  EXPECT_EQ(CodeOf([&] { cache().RemovePages(twice, {.SessionID = kSessionA, .State = 1}); }),
            err::CachePagesAlreadyReleased.Code);
  EXPECT_EQ(cache().DeletedPages().Items(), (std::vector<int32_t>{1, 3}));
  EXPECT_TRUE(pm.IsAllocated(1));  // released pages stay allocated until the change is applied
  EXPECT_EQ(Read(kSessionB, 1), 101);

  // The most recently released number comes back first, without asking the page manager.
  {
    TVEVPageGuard reused = cache().AddPage({.SessionID = kSessionA, .State = 1});
    EXPECT_EQ(reused.PageNo(), 3);
    SetMarker(*reused, 333);
  }
  EXPECT_EQ(pm.PageCount(), pageCount);

  // AddPages takes the remaining released number and allocates the rest.
  TVEVPageArray list;
  cache().AddPages(list, {.SessionID = kSessionA, .Count = 2, .State = 1});
  ASSERT_EQ(list.ItemCount(), 2);
  EXPECT_EQ(list.Item(0), 1);
  const int32_t fresh = list.Item(1);  // a page the page manager gave
  EXPECT_TRUE(fresh != 1 && fresh != 3 && pm.IsAllocated(fresh));
  EXPECT_EQ(cache().AddedPages().Items(), std::vector<int32_t>{fresh});
  EXPECT_EQ(cache().DeletedPages().ItemCount(), 0);

  // Releasing a page added in this change drops it from the added list.
  cache().RemovePages(list, {.SessionID = kSessionA, .CountFromEnd = 1, .State = 1});
  EXPECT_EQ(cache().AddedPages().ItemCount(), 0);
  cache().ApplyChanges({.State = 2});
  EXPECT_FALSE(pm.IsAllocated(fresh));
  EXPECT_FALSE(cache().IsShared(fresh));
  EXPECT_EQ(StoredMarker(pm, 3), 333);
}

// Pages a commit frees leave the shared set, whether a few are looked up or many are taken out
// in one pass; the others stay.
TEST_F(CacheTest, PagesFreedByACommitLeaveTheSharedSet) {
  CreatePages(40);
  for (int32_t pageNo = 0; pageNo < 40; ++pageNo) Read(kSessionB, pageNo);
  uint32_t state = 1;
  int32_t next = 0;
  for (const int32_t count : {2, TVEVCache::kFewReleasedPages + 4}) {
    SCOPED_TRACE(testing::Message() << count << " pages");
    TVEVPageArray freed;
    for (int32_t k = 0; k < count; ++k) freed.Insert(next + k);
    cache().RemovePages(freed, {.SessionID = kSessionA, .State = state});
    cache().ApplyChanges({.State = ++state});
    for (int32_t k = 0; k < count; ++k) {
      EXPECT_FALSE(cache().IsShared(next + k));
      EXPECT_FALSE(pm.IsAllocated(next + k));
    }
    next += count;
    EXPECT_TRUE(cache().IsShared(next));
    EXPECT_EQ(Read(kSessionB, next, state), 100 + next);
  }
}

TEST_F(CacheTest, ConsecutiveAllocationLeavesReleasedPagesAlone) {
  CreatePages(2);
  cache().RemovePage({.SessionID = kSessionA, .PageNo = 0, .State = 1});
  TVEVPageArray list;
  cache().AddPages(
      list,
      {.SessionID = kSessionA, .Count = 2, .Numbers = TVEVPageNumbers::Consecutive, .State = 1});
  EXPECT_EQ(list.Items(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(cache().DeletedPages().Items(), std::vector<int32_t>{0});
  cache().CancelChanges();
  EXPECT_FALSE(pm.IsAllocated(2));
  EXPECT_TRUE(pm.IsAllocated(0));
}

TEST_F(CacheTest, ReleasedPageInUseIsFreedByItsLastPut) {
  CreatePages(1);
  TVEVPageGuard page = cache().GetPage(
      {.SessionID = kSessionA, .PageNo = 0, .Access = TVEVPageAccess::Update, .State = 1});
  cache().RemovePage({.SessionID = kSessionA, .PageNo = 0, .State = 1});
  EXPECT_TRUE(page->Deleted());
  // Still in the change's pages while in use, so its number cannot be reused yet.
  EXPECT_EQ(cache().UpdatedPageCount(), 1);
  EXPECT_NE(cache().AddUnpinnedPage({.SessionID = kSessionA, .State = 1}), 0);
  page.Release();
  EXPECT_EQ(cache().UpdatedPageCount(), 1);  // only the added one
  cache().ApplyChanges({.State = 2});
  EXPECT_FALSE(pm.IsAllocated(0));
}

TEST_F(CacheTest, StalePagesAreReadAgainWhenTheStampChanges) {
  CreatePages(2);
  EXPECT_EQ(Read(kSessionB, 0), 100);
  // Another writer changes the stored page and raises the state.
  auto bytes = pm.StoredPage(0);
  const int32_t changed = 777;
  std::memcpy(bytes.data() + kPageHeaderSize, &changed, sizeof changed);
  pm.StorePage(0, bytes);

  const uint64_t reads = pm.ReadCount();
  EXPECT_EQ(Read(kSessionB, 0, 1), 100);  // same stamp: served from the cache
  EXPECT_EQ(pm.ReadCount(), reads);
  EXPECT_EQ(Read(kSessionB, 0, 2), 777);  // newer stamp: read again
  EXPECT_EQ(pm.ReadCount(), reads + 1);
  // A different state type counts as stale too.
  TVEVPageGuard page =
      cache().GetPage({.SessionID = kSessionB, .PageNo = 1, .State = 1, .StateType = dbstRow});
  EXPECT_EQ(pm.ReadCount(), reads + 2);
}

// A stale shared page is never read again into the buffer its holders are reading: the fresh
// content goes into a new page object, and a pinned reader keeps what it was given.
TEST_F(CacheTest, StaleReadLeavesPinnedReadersTheirContent) {
  const std::vector<std::pair<const char*, TVEVPageAccess>> fetches = {
      {"read", TVEVPageAccess::Read},
      {"update", TVEVPageAccess::Update},
      {"update copy", TVEVPageAccess::UpdateCopy}};
  CreatePages(1);
  int32_t stored = 100;
  uint32_t state = 1;
  for (const auto& [name, access] : fetches) {
    SCOPED_TRACE(name);
    TVEVPageGuard reader = cache().GetPage({.SessionID = kSessionB, .PageNo = 0, .State = state});
    ASSERT_EQ(Marker(*reader), stored);
    auto bytes = pm.StoredPage(0);
    std::memcpy(bytes.data() + kPageHeaderSize, &++stored, sizeof stored);
    pm.StorePage(0, bytes);
    {
      TVEVPageGuard fresh = cache().GetPage(
          {.SessionID = kSessionA, .PageNo = 0, .Access = access, .State = state + 1});
      EXPECT_EQ(Marker(*fresh), stored);
      EXPECT_NE(fresh.Get(), reader.Get());
    }
    EXPECT_EQ(Marker(*reader), stored - 1);
    reader.Release();
    if (access == TVEVPageAccess::Read) {
      ++state;
    } else {
      cache().CancelChanges();
      cache().ClearAllSharedPages();
      ++state;
    }
    EXPECT_EQ(Read(kSessionB, 0, state), stored);
  }
}

TEST_F(CacheTest, ApplyDropsSharedPagesWithForeignStamps) {
  CreatePages(5);  // all stamped 1
  // Page 0 was read under state 7 (an older or foreign state), page 4 is table metadata.
  pm.Cache()->ClearAllSharedPages();
  const struct {
    int32_t PageNo;
    uint32_t State;
    TVEVDBStateType StateType;
  } cached[] = {{0, 7, dbstData},
                {1, 1, dbstData},
                {2, 9, dbstData},
                {3, 40, dbstTableMetaData},
                {4, 7, dbstTableMetaData}};
  for (const auto& c : cached) {
    cache()
        .GetPage({.SessionID = kSessionB,
                  .PageNo = c.PageNo,
                  .State = c.State,
                  .StateType = c.StateType})
        .Release();
  }

  // The change begins with state 1 (data) and 40 (metadata) and commits 2 / 41.
  {
    TVEVPageGuard data = cache().GetPage(
        {.SessionID = kSessionA, .PageNo = 2, .Access = TVEVPageAccess::UpdateCopy, .State = 1});
    TVEVPageGuard meta = cache().GetPage({.SessionID = kSessionA,
                                          .PageNo = 3,
                                          .Access = TVEVPageAccess::UpdateCopy,
                                          .State = 40,
                                          .StateType = dbstTableMetaData});
  }
  cache().ApplyChanges({.State = 2, .SecondStateType = dbstTableMetaData, .SecondState = 41});

  EXPECT_FALSE(cache().IsShared(0));  // stamp 7 is neither 1 nor 2
  EXPECT_TRUE(cache().IsShared(1));
  EXPECT_TRUE(cache().IsShared(2));  // written by the change
  EXPECT_TRUE(cache().IsShared(3));
  EXPECT_FALSE(cache().IsShared(4));  // metadata stamp 7 is neither 40 nor 41
  const uint64_t reads = pm.ReadCount();
  EXPECT_EQ(Read(kSessionB, 1, 2), 101);
  cache()
      .GetPage({.SessionID = kSessionB, .PageNo = 3, .State = 41, .StateType = dbstTableMetaData})
      .Release();
  EXPECT_EQ(pm.ReadCount(), reads);  // both restamped, no re-read
}

// A run of commits, each begun with the state the last one left, keeps the pages it did not
// touch current without visiting them (and through the periodic full pass); once another writer
// has committed, the next commit begins with a state of its own, and the data pages cached before
// it are read again. Metadata pages keep their own stamp, which these commits leave as it is.
TEST_F(CacheTest, CommitsInARunKeepUntouchedPagesCurrentUntilAnotherWriterCommits) {
  CreatePages(3);
  constexpr uint32_t kMeta = 40;
  const auto readMeta = [&] {
    TVEVPageGuard page = cache().GetPage(
        {.SessionID = kSessionB, .PageNo = 2, .State = kMeta, .StateType = dbstTableMetaData});
    return Marker(*page);
  };
  // Commits with and without a second stamp for the metadata.
  for (const TVEVDBStateType second : {dbstNone, dbstTableMetaData}) {
    SCOPED_TRACE(second == dbstNone ? "one stamp" : "metadata stamp");
    cache().ClearAllSharedPages();
    const auto commit = [&](uint32_t began, uint32_t stamp, int32_t marker) {
      SetMarker(*cache().GetPage({.SessionID = kSessionA,
                                  .PageNo = 0,
                                  .Access = TVEVPageAccess::Update,
                                  .State = began}),
                marker);
      cache().ApplyChanges({.State = stamp, .SecondStateType = second, .SecondState = kMeta});
    };
    uint32_t state = second == dbstNone ? 1 : 1000;
    const int32_t one = Read(kSessionB, 1, state);
    EXPECT_EQ(one, StoredMarker(pm, 1));
    Read(kSessionB, 0, state);
    const int32_t meta = readMeta();
    const uint64_t reads = pm.ReadCount();
    for (int32_t i = 0; i < static_cast<int32_t>(TVEVCache::kMaxForwarded) + 5; ++i, ++state) {
      commit(state, state + 1, 1000 + i);
      ASSERT_EQ(Read(kSessionB, 1, state + 1), one) << "commit " << i;
      ASSERT_EQ(Read(kSessionB, 0, state + 1), 1000 + i);
      if (second != dbstNone) {
        ASSERT_EQ(readMeta(), meta);
      }
    }
    EXPECT_EQ(pm.ReadCount(), reads);

    // Another writer changes page 1 and commits four states.
    auto bytes = pm.StoredPage(1);
    const int32_t changed = 700 + state;
    std::memcpy(bytes.data() + kPageHeaderSize, &changed, sizeof changed);
    pm.StorePage(1, bytes);
    state += 4;
    commit(state, state + 1, 2000);  // reads page 0 again
    ++state;
    EXPECT_EQ(Read(kSessionB, 1, state), changed);
    EXPECT_EQ(pm.ReadCount(), reads + 2);
    // Asked for under a state older than the last one forwarded, a page is stale too.
    EXPECT_EQ(Read(kSessionB, 0, state - 3), 2000);
    EXPECT_EQ(pm.ReadCount(), reads + 3);
    if (second != dbstNone) {
      EXPECT_EQ(readMeta(), meta);
      EXPECT_EQ(pm.ReadCount(), reads + 3);
    }
  }
}

TEST_F(CacheTest, FailedReadLeavesNoEntry) {
  CreatePages(2);
  cache().ClearAllSharedPages();
  pm.FailReadOf(1);
  const int readFailed = err::MemoryPageReadFailed.Code;
  EXPECT_EQ(CodeOf([&] { Read(kSessionB, 1); }), readFailed);
  EXPECT_EQ(CodeOf([&] {
              (void)cache().GetPage({.SessionID = kSessionA,
                                     .PageNo = 1,
                                     .Access = TVEVPageAccess::UpdateCopy,
                                     .State = 1});
            }),
            readFailed);
  EXPECT_FALSE(cache().IsShared(1));
  EXPECT_EQ(cache().UpdatedPageCount(), 0);
  cache().CancelChanges();
  // A cached page whose re-read fails is dropped as well.
  Read(kSessionB, 0);
  pm.FailReadOf(0);
  EXPECT_EQ(CodeOf([&] { Read(kSessionB, 0, 5); }), readFailed);
  EXPECT_FALSE(cache().IsShared(0));
  pm.FailReadOf(-1);
  EXPECT_EQ(Read(kSessionB, 0, 5), 100);
}

// A write that fails half-way through a commit must not let the pages of that change be handed
// out again: an already written page may point to them.
TEST_F(CacheTest, FailedWriteLatchesTheCacheAndKeepsTheChangesPagesAllocated) {
  CreatePages(1);
  TVEVPageArray chain;
  {
    TVEVPageGuard head = cache().GetPage(
        {.SessionID = kSessionA, .PageNo = 0, .Access = TVEVPageAccess::UpdateCopy, .State = 1});
    cache().AddPages(chain, {.SessionID = kSessionA, .Count = 2, .State = 1});
    TVEVDiskPageHeader::PutNextPageNo(head.PageBuffer(), chain.Item(0));
  }

  pm.FailWriteAfter(1);  // page 0 is written, the next one fails
  EXPECT_EQ(CodeOf([&] { cache().ApplyChanges({.State = 2}); }), err::MemoryPageWriteFailed.Code);
  EXPECT_TRUE(pm.WriteFailed());
  EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(pm.StoredPage(0).data()), chain.Item(0));
  cache().CancelChanges();
  pm.FailWriteAfter(-1);

  EXPECT_TRUE(pm.IsAllocated(chain.Item(0)));
  EXPECT_TRUE(pm.IsAllocated(chain.Item(1)));
  const int disabled = err::PageWriteDisabledAfterFailure.Code;
  EXPECT_EQ(CodeOf([&] { (void)cache().AddPage({.SessionID = kSessionA, .State = 2}); }), disabled);
  EXPECT_EQ(
      CodeOf([&] {
        (void)cache().GetPage(
            {.SessionID = kSessionB, .PageNo = 0, .Access = TVEVPageAccess::Update, .State = 2});
      }),
      disabled);
  TVEVPage page(&pm, nullptr);
  page.AllocPageBuffer();
  page.SetPageNo(0);
  EXPECT_EQ(CodeOf([&] { pm.DirectWritePage(&page); }), disabled);
  EXPECT_EQ(cache().ActiveSessionID(), -1);
  EXPECT_EQ(Read(kSessionB, 0, 2), 100);  // reading goes on
}

TEST_F(CacheTest, TrimmingFreesOnlyUnusedPages) {
  CreatePages(4);
  TVEVPageGuard pinned = cache().GetPage({.SessionID = kSessionB, .PageNo = 1, .State = 1});
  const uint32_t now = GetTickCount();
  cache().ClearSharedCacheAt(now);  // nothing is old yet
  EXPECT_EQ(cache().SharedPageCount(), 4);
  cache().ClearSharedCacheAt(now + kCachePageLifetimeMs + 1000);
  EXPECT_EQ(cache().SharedPageCount(), 1);
  EXPECT_TRUE(cache().IsShared(1));
  pinned.Release();

  // Past the memory limit, unused pages go regardless of age.
  for (int32_t pageNo : {0, 2}) Read(kSessionB, pageNo);
  TVEVPageGuard held = cache().GetPage({.SessionID = kSessionB, .PageNo = 3, .State = 1});
  {
    TVEVMemPtr ballast = MakeMemBlock(static_cast<size_t>(kCacheMemoryLimit));
    cache().ClearSharedCache();
  }
  EXPECT_EQ(cache().SharedPageCount(), 1);
  EXPECT_TRUE(cache().IsShared(3));
  EXPECT_EQ(Marker(*held), 103);
}

TEST_F(CacheTest, PinnedPageSurvivesBeingReplacedOrDropped) {
  CreatePages(2);
  TVEVPageGuard reader = cache().GetPage({.SessionID = kSessionB, .PageNo = 0, .State = 1});
  SetMarker(
      *cache().GetPage(
          {.SessionID = kSessionA, .PageNo = 0, .Access = TVEVPageAccess::UpdateCopy, .State = 1}),
      42);
  cache().ApplyChanges({.State = 2});
  EXPECT_EQ(Marker(*reader), 100);  // still the committed content it was given
  EXPECT_EQ(cache().DetachedPageCount(), 1);
  cache().ClearAllSharedPages();
  cache().ClearSharedCacheAt(GetTickCount());
  EXPECT_EQ(cache().DetachedPageCount(), 1);
  reader.Release();
  cache().ClearSharedCacheAt(GetTickCount());
  EXPECT_EQ(cache().DetachedPageCount(), 0);
  EXPECT_EQ(Read(kSessionB, 0, 2), 42);
}

// Every pin survives a commit: a reader's pin on the page another session takes into its change,
// and the writer's own guard kept past ApplyChanges. Trimming right after the commit must leave
// each pinned page alone, and the reader must keep the committed content it was given.
TEST_F(CacheTest, PinsOutliveTheCommitOfTheirPage) {
  enum class Take { GetForUpdate, UpdateFetched, WriterKeepsGuard };
  for (const Take take : {Take::GetForUpdate, Take::UpdateFetched, Take::WriterKeepsGuard}) {
    SCOPED_TRACE(static_cast<int>(take));
    TVEVTableCache table(pm.Cache(), 7);
    table.ImportPagesFromParent();
    int32_t pageNo;
    {
      TVEVPageGuard page =
          table.AddPage({.SessionID = kSessionA, .State = 1, .StateType = dbstRow});
      pageNo = page.PageNo();
      SetMarker(*page, 100);
    }
    table.ApplyChanges({.State = 1});
    TVEVPageRequest readRequest{
        .SessionID = kSessionB, .PageNo = pageNo, .State = 1, .StateType = dbstRow};

    TVEVPageGuard held;
    if (take != Take::WriterKeepsGuard) held = table.GetPage(readRequest);
    TVEVPageGuard writer;
    if (take == Take::UpdateFetched) {
      writer = table.GetPage(
          {.SessionID = kSessionA, .PageNo = pageNo, .State = 1, .StateType = dbstRow});
      table.UpdatePage(writer, {.SessionID = kSessionA, .State = 1, .StateType = dbstRow});
    } else {
      writer = table.GetPage({.SessionID = kSessionA,
                              .PageNo = pageNo,
                              .Access = TVEVPageAccess::Update,
                              .State = 1,
                              .StateType = dbstRow});
    }
    SetMarker(*writer, 200);
    if (take != Take::WriterKeepsGuard) writer.Release();
    table.ApplyChanges({.State = 2});
    table.ClearSharedCacheAt(GetTickCount() + kCachePageLifetimeMs + 1000);
    table.ClearAllSharedPages();
    TVEVPageGuard& survivor = take == Take::WriterKeepsGuard ? writer : held;
    // A reader whose page another session takes for update keeps the committed content (the
    // change works on a copy); a page moved into the change through UpdatePage shows the change
    // to every holder.
    EXPECT_EQ(Marker(*survivor), take == Take::GetForUpdate ? 100 : 200);
    survivor.Release();
    table.ClearSharedCacheAt(GetTickCount() + kCachePageLifetimeMs + 1000);
    EXPECT_EQ(table.DetachedPageCount(), 0);
    readRequest.State = 2;
    EXPECT_EQ(Marker(*table.GetPage(readRequest)), 200);
  }
}

TEST_F(CacheTest, TableCachesTakeTheirPagesBackWhenReopened) {
  CreatePages(3);
  auto& database = *pm.Cache();
  EXPECT_EQ(CodeOf([&] { TVEVTableCache(&database, -1).ImportPagesFromParent(); }),
            err::TableCacheInvalidTableID.Code);
  {
    TVEVTableCache table(&database, 12);
    table.ImportPagesFromParent();
    EXPECT_EQ(database.ChildCount(), 1);
    {
      TVEVPageGuard page =
          table.AddPage({.SessionID = kSessionA, .State = 1, .StateType = dbstRow});
      EXPECT_EQ(page->TableID(), 12);
      SetMarker(*page, 1212);
    }
    table.ApplyChanges({.State = 2});
    // A second commit leaves the first page current under its stamp.
    table.AddPage({.SessionID = kSessionA, .State = 2, .StateType = dbstRow}).Release();
    table.ApplyChanges({.State = 3});
    EXPECT_EQ(table.SharedPageCount(), 2);
  }
  // Closed: the table's pages went to the database cache, stamped as they are current.
  EXPECT_EQ(database.ChildCount(), 0);
  EXPECT_EQ(database.SharedPageCount(), 5);
  TVEVTableCache reopened(&database, 12);
  reopened.ImportPagesFromParent();
  EXPECT_EQ(reopened.SharedPageCount(), 2);
  EXPECT_EQ(database.SharedPageCount(), 3);
  const uint64_t reads = pm.ReadCount();
  TVEVPageGuard page =
      reopened.GetPage({.SessionID = kSessionB, .PageNo = 3, .State = 3, .StateType = dbstRow});
  EXPECT_EQ(Marker(*page), 1212);
  EXPECT_EQ(pm.ReadCount(), reads);
}

TEST_F(CacheTest, DestroyingATableCacheCancelsItsChange) {
  const int32_t before = pm.PageCount();
  int32_t added;
  {
    TVEVTableCache table(pm.Cache(), 5);
    table.ImportPagesFromParent();
    added = table.AddUnpinnedPage({.SessionID = kSessionA, .State = 1, .StateType = dbstRow});
    EXPECT_TRUE(pm.IsAllocated(added));
  }
  EXPECT_FALSE(pm.IsAllocated(added));
  EXPECT_EQ(pm.Cache()->SharedPageCount(), 0);
  EXPECT_EQ(pm.PageCount(), before + 1);
}

TEST(CacheManagerThread, StartedByTheFirstCacheAndSweepsEveryCache) {
  TVEVCacheManagerThread::SetIntervals(1, 5);
  {
    TVEVMemoryPageManager pm(256);
    EXPECT_TRUE(TVEVCacheManagerThread::IsRunning());
    TVEVTableCache table(pm.Cache(), 3);
    table.AddPage({.SessionID = kSessionA, .State = 1, .StateType = dbstRow}).Release();
    table.ApplyChanges({.State = 2});
    pm.Cache()->AddPage({.SessionID = kSessionA, .State = 1}).Release();
    pm.Cache()->ApplyChanges({.State = 2});
    EXPECT_EQ(table.SharedPageCount() + pm.Cache()->SharedPageCount(), 2);

    // Under memory pressure a sweep empties both caches.
    TVEVMemPtr ballast = MakeMemBlock(static_cast<size_t>(kCacheMemoryLimit));
    const uint64_t sweeps = TVEVCacheManagerThread::SweepCount();
    for (int i = 0; i < 2000 && TVEVCacheManagerThread::SweepCount() < sweeps + 2; ++i) {
      SleepMs(1);
    }
    EXPECT_GE(TVEVCacheManagerThread::SweepCount(), sweeps + 2);
    EXPECT_EQ(table.SharedPageCount(), 0);
    EXPECT_EQ(pm.Cache()->SharedPageCount(), 0);
  }
  TVEVCacheManagerThread::Shutdown();
  EXPECT_FALSE(TVEVCacheManagerThread::IsRunning());
  TVEVCacheManagerThread::SetIntervals(TVEVCacheManagerThread::kDefaultStepMs,
                                       TVEVCacheManagerThread::kDefaultSweepMs);
}

// Readers pin pages while the trimmer frees everything unused every few milliseconds and a writer
// commits changes to its own pages. Run under ThreadSanitizer as well.
TEST(CacheConcurrency, ReadersWriterAndTrimmer) {
  TVEVCacheManagerThread::SetIntervals(1, 2);
  TVEVMemoryPageManager pm(256);
  TVEVCache& cache = *pm.Cache();
  constexpr int32_t kReadPages = 32;
  constexpr int32_t kWritePages = 8;
  for (int32_t i = 0; i < kReadPages + kWritePages; ++i) {
    TVEVPageGuard page = cache.AddPage({.SessionID = kSessionA, .State = 1});
    SetMarker(*page, 100 + page.PageNo());
  }
  cache.ApplyChanges({.State = 1});
  TVEVMemPtr ballast = MakeMemBlock(static_cast<size_t>(kCacheMemoryLimit));  // trim everything

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const unsigned seed = 4242;
  // The readers go on until the trimmer has swept a few times beside them (on a busy machine
  // 3000 fetches can be over before its first sweep), for at most a few seconds.
  const uint64_t sweepsBefore = TVEVCacheManagerThread::SweepCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto moreToRead = [&](int i) {
    if (i < 3000) return true;
    return TVEVCacheManagerThread::SweepCount() < sweepsBefore + 3 &&
           std::chrono::steady_clock::now() < deadline;
  };
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<unsigned>(t));
      for (int i = 0; moreToRead(i); ++i) {
        // Mostly the stable pages; now and then one the writer commits to, whose content must
        // not change while it is pinned.
        const int32_t pageNo = static_cast<int32_t>(rng() % (kReadPages + kWritePages));
        TVEVPageGuard page = cache.GetPage({.SessionID = 10 + t, .PageNo = pageNo, .State = 1});
        const int32_t seen = Marker(*page);
        if (pageNo < kReadPages ? seen != 100 + pageNo : seen != 100 + pageNo && seen >= 300) {
          failed = true;
        }
        std::this_thread::yield();
        if (Marker(*page) != seen) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    uint32_t state = 1;
    for (int i = 0; i < 300; ++i) {
      const int32_t pageNo = kReadPages + i % kWritePages;
      SetMarker(*cache.GetPage({.SessionID = kSessionA,
                                .PageNo = pageNo,
                                .Access = TVEVPageAccess::UpdateCopy,
                                .State = state}),
                i);
      cache.ApplyChanges({.State = state});
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load()) << "seed " << seed;
  EXPECT_GE(TVEVCacheManagerThread::SweepCount(), sweepsBefore + 3);
  TVEVCacheManagerThread::SetIntervals(TVEVCacheManagerThread::kDefaultStepMs,
                                       TVEVCacheManagerThread::kDefaultSweepMs);
}

// Readers pin one page under two alternating stamps, so that nearly every fetch finds the cached
// page stale, while the stored content keeps changing. A pinned page's content must not change
// under its holder. Run under ThreadSanitizer as well.
TEST(CacheConcurrency, StaleReadsNeverRewriteAPinnedPage) {
  TVEVMemoryPageManager pm(256);
  TVEVCache& cache = *pm.Cache();
  {
    TVEVPageGuard page = cache.AddPage({.SessionID = kSessionA, .State = 1});
    SetMarker(*page, 0);
  }
  cache.ApplyChanges({.State = 1});
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        TVEVPageGuard page = cache.GetPage(
            {.SessionID = 10 + t, .PageNo = 0, .State = static_cast<uint32_t>(1 + (i + t) % 2)});
        const int32_t seen = Marker(*page);
        std::this_thread::yield();
        if (Marker(*page) != seen) failed = true;
      }
    });
  }
  std::thread storer([&] {
    auto bytes = pm.StoredPage(0);
    for (int32_t value = 1; !done.load(); ++value) {
      std::memcpy(bytes.data() + kPageHeaderSize, &value, sizeof value);
      pm.StorePage(0, bytes);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  storer.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace vev
