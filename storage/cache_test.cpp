#include "storage/cache.h"

#include <gtest/gtest.h>

#include <atomic>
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
int32_t Marker(const TVEVPage* page) {
  int32_t value;
  std::memcpy(&value, page->PageData(), sizeof value);
  return value;
}
void SetMarker(TVEVPage* page, int32_t value) {
  std::memcpy(page->PageData(), &value, sizeof value);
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
      TVEVPage* page = cache().AddPage(kSessionA, dbstData, false, 1);
      SetMarker(page, 100 + page->PageNo());
      cache().PutPage(page);
    }
    cache().ApplyChanges(1, dbstNone, 0);
  }
  // What a reader outside the change sees.
  int32_t Read(int32_t session, int32_t pageNo, uint32_t state = 1) {
    TVEVPage* page = cache().GetPage(session, pageNo, false, false, true, state, dbstData);
    const int32_t value = Marker(page);
    cache().PutPage(page);
    return value;
  }
  TVEVCache& cache() { return *pm.Cache(); }

  TVEVMemoryPageManager pm{512};
};

TEST_F(CacheTest, OtherSessionsSeeCommittedContentAndCannotStartAChange) {
  CreatePages(3);
  TVEVPage* page = cache().GetPage(kSessionA, 1, true, true, true, 1, dbstData);
  SetMarker(page, 555);
  EXPECT_EQ(Read(kSessionB, 1), 101);

  const std::vector<std::pair<const char*, std::function<void()>>> modifying = {
      {"GetPage", [&] { cache().GetPage(kSessionB, 2, false, true, true, 1, dbstData); }},
      {"GetPage copy", [&] { cache().GetPage(kSessionB, 2, true, true, true, 1, dbstData); }},
      {"UpdatePage", [&] { cache().UpdatePage(kSessionB, page, false, 1, dbstData); }},
      {"AddPage", [&] { cache().AddPage(kSessionB, dbstData, true, 1); }},
      {"RemovePage", [&] { cache().RemovePage(kSessionB, 2, 1, dbstData); }},
  };
  for (const auto& [name, call] : modifying) {
    try {
      call();
      ADD_FAILURE() << name << " did not raise";
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), 11828) << name;
      EXPECT_NE(e.Message().find("SessionID = 2, FActiveSessionID = 1"), std::string::npos)
          << e.Message();
      EXPECT_NE(e.Message().find("ClassName = TVEVDatabaseCache"), std::string::npos);
    }
  }
  cache().PutPage(page);
  cache().ApplyChanges(2, dbstNone, 0);
  EXPECT_EQ(Read(kSessionB, 1, 2), 555);
  EXPECT_EQ(StoredMarker(pm, 1), 555);
  // The change is over: the other session may begin one now.
  cache().PutPage(cache().GetPage(kSessionB, 2, false, true, true, 2, dbstData));
  cache().CancelChanges();
}

TEST_F(CacheTest, InvalidGetPageParameters) {
  EXPECT_EQ(CodeOf([&] { cache().GetPage(-1, 0, false, false, true, 0, dbstData); }), 11801);
  EXPECT_EQ(CodeOf([&] { cache().GetPage(kSessionA, 0, true, false, true, 0, dbstData); }), 11801);
  EXPECT_EQ(cache().ActiveSessionID(), -1);
}

TEST_F(CacheTest, ApplyWritesAndPublishesCancelDropsEverything) {
  CreatePages(3);
  for (const bool makeCopy : {false, true}) {
    SCOPED_TRACE(makeCopy ? "make copy" : "move");
    const int32_t before = pm.AllocatedCount();
    TVEVPage* page = cache().GetPage(kSessionA, 0, makeCopy, true, true, 1, dbstData);
    SetMarker(page, 900);
    cache().PutPage(page);
    TVEVPage* added = cache().AddPage(kSessionA, dbstData, false, 1);
    const int32_t addedNo = added->PageNo();
    SetMarker(added, 901);
    cache().PutPage(added);
    EXPECT_EQ(pm.AllocatedCount(), before + 1);

    cache().CancelChanges();
    EXPECT_EQ(cache().ActiveSessionID(), -1);
    EXPECT_EQ(cache().UpdatedPageCount(), 0);
    EXPECT_FALSE(pm.IsAllocated(addedNo));  // handed back to the page manager
    EXPECT_EQ(StoredMarker(pm, 0), 100);
    EXPECT_EQ(Read(kSessionB, 0), 100);
  }

  const uint64_t writes = pm.WriteCount();
  TVEVPage* page = cache().GetPage(kSessionA, 2, false, true, true, 1, dbstData);
  SetMarker(page, 902);
  cache().PutPage(page);
  cache().ApplyChanges(2, dbstNone, 0);
  EXPECT_EQ(pm.WriteCount(), writes + 1);  // only the changed page is written
  EXPECT_EQ(StoredMarker(pm, 2), 902);
  EXPECT_TRUE(cache().IsShared(2));
  EXPECT_EQ(Read(kSessionB, 2, 2), 902);
  EXPECT_EQ(cache().AddedPages().ItemCount(), 0);
}

TEST_F(CacheTest, UpdatingAFetchedPage) {
  CreatePages(2);
  for (const bool makeCopy : {true, false}) {
    SCOPED_TRACE(makeCopy ? "make copy" : "move");
    TVEVPage* page = cache().GetPage(kSessionA, 1, false, false, true, 1, dbstData);
    cache().UpdatePage(kSessionA, page, makeCopy, 1, dbstData);
    cache().UpdatePage(kSessionA, page, makeCopy, 1, dbstData);  // already in the change
    EXPECT_EQ(cache().UpdatedPageCount(), 1);
    EXPECT_TRUE(page->Updated());
    // With a copy the committed page stays cached; without, it is read again for others.
    EXPECT_EQ(cache().IsShared(1), makeCopy);
    SetMarker(page, makeCopy ? 501 : 502);
    EXPECT_EQ(Read(kSessionB, 1), 101);
    cache().PutPage(page);
    cache().ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Read(kSessionB, 1), makeCopy ? 501 : 502);
    // Put the committed content back for the next round.
    page = cache().GetPage(kSessionA, 1, true, true, true, 1, dbstData);
    SetMarker(page, 101);
    cache().PutPage(page);
    cache().ApplyChanges(1, dbstNone, 0);
  }
}

TEST_F(CacheTest, ReleasedPagesAreReusedWithinAChangeAndFreedOnApply) {
  CreatePages(4);
  const int32_t pageCount = pm.PageCount();
  cache().RemovePage(kSessionA, 1, 1, dbstData);
  cache().RemovePage(kSessionA, 3, 1, dbstData);
  EXPECT_EQ(CodeOf([&] { cache().RemovePage(kSessionA, 3, 1, dbstData); }), 11807);
  TVEVPageArray again;
  again.Insert(1);
  EXPECT_EQ(CodeOf([&] { cache().RemovePages(again, kSessionA, 0, 1, dbstData); }), 11846);
  EXPECT_TRUE(pm.IsAllocated(1));  // released pages stay allocated until the change is applied
  EXPECT_EQ(Read(kSessionB, 1), 101);

  // The most recently released number comes back first, without asking the page manager.
  TVEVPage* reused = cache().AddPage(kSessionA, dbstData, false, 1);
  EXPECT_EQ(reused->PageNo(), 3);
  SetMarker(reused, 333);
  cache().PutPage(reused);
  EXPECT_EQ(pm.PageCount(), pageCount);

  // AddPages takes the remaining released number and allocates the rest.
  TVEVPageArray list;
  cache().AddPages(list, 2, true, 1, dbstData, kSessionA, false);
  ASSERT_EQ(list.ItemCount(), 2);
  EXPECT_EQ(list.Item(0), 1);
  EXPECT_EQ(list.Item(1), pageCount);
  EXPECT_EQ(cache().AddedPages().Items(), std::vector<int32_t>{pageCount});
  EXPECT_EQ(cache().DeletedPages().ItemCount(), 0);

  // Releasing a page added in this change drops it from the added list.
  cache().RemovePages(list, kSessionA, 1, 1, dbstData);
  EXPECT_EQ(cache().AddedPages().ItemCount(), 0);
  cache().ApplyChanges(2, dbstNone, 0);
  EXPECT_FALSE(pm.IsAllocated(pageCount));
  EXPECT_FALSE(cache().IsShared(pageCount));
  EXPECT_EQ(StoredMarker(pm, 3), 333);
}

TEST_F(CacheTest, ConsecutiveAllocationLeavesReleasedPagesAlone) {
  CreatePages(2);
  cache().RemovePage(kSessionA, 0, 1, dbstData);
  TVEVPageArray list;
  cache().AddPages(list, 2, true, 1, dbstData, kSessionA, true);
  EXPECT_EQ(list.Items(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(cache().DeletedPages().Items(), std::vector<int32_t>{0});
  cache().CancelChanges();
  EXPECT_FALSE(pm.IsAllocated(2));
  EXPECT_TRUE(pm.IsAllocated(0));
}

TEST_F(CacheTest, ReleasedPageInUseIsFreedByItsLastPut) {
  CreatePages(1);
  TVEVPage* page = cache().GetPage(kSessionA, 0, false, true, true, 1, dbstData);
  cache().RemovePage(kSessionA, 0, 1, dbstData);
  EXPECT_TRUE(page->Deleted());
  // Still in the change's pages while in use, so its number cannot be reused yet.
  EXPECT_EQ(cache().UpdatedPageCount(), 1);
  TVEVPage* added = cache().AddPage(kSessionA, dbstData, true, 1);
  EXPECT_NE(added->PageNo(), 0);
  cache().PutPage(page);
  EXPECT_EQ(cache().UpdatedPageCount(), 1);  // only the added one
  cache().ApplyChanges(2, dbstNone, 0);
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
  TVEVPage* page = cache().GetPage(kSessionB, 1, false, false, true, 1, dbstRow);
  EXPECT_EQ(pm.ReadCount(), reads + 2);
  cache().PutPage(page);
}

TEST_F(CacheTest, ApplyDropsSharedPagesWithForeignStamps) {
  CreatePages(5);  // all stamped 1
  // Page 0 was read under state 7 (an older or foreign state), page 4 is table metadata.
  pm.Cache()->ClearAllSharedPages();
  cache().PutPage(cache().GetPage(kSessionB, 0, false, false, true, 7, dbstData));
  cache().PutPage(cache().GetPage(kSessionB, 1, false, false, true, 1, dbstData));
  cache().PutPage(cache().GetPage(kSessionB, 2, false, false, true, 9, dbstData));
  cache().PutPage(cache().GetPage(kSessionB, 3, false, false, true, 40, dbstTableMetaData));
  cache().PutPage(cache().GetPage(kSessionB, 4, false, false, true, 7, dbstTableMetaData));

  // The change begins with state 1 (data) and 40 (metadata) and commits 2 / 41.
  TVEVPage* page = cache().GetPage(kSessionA, 2, true, true, true, 1, dbstData);
  cache().GetPage(kSessionA, 3, true, true, true, 40, dbstTableMetaData);
  cache().PutPage(page);
  cache().ApplyChanges(2, dbstTableMetaData, 41);

  EXPECT_FALSE(cache().IsShared(0));  // stamp 7 is neither 1 nor 2
  EXPECT_TRUE(cache().IsShared(1));
  EXPECT_TRUE(cache().IsShared(2));  // written by the change
  EXPECT_TRUE(cache().IsShared(3));
  EXPECT_FALSE(cache().IsShared(4));  // metadata stamp 7 is neither 40 nor 41
  const uint64_t reads = pm.ReadCount();
  EXPECT_EQ(Read(kSessionB, 1, 2), 101);
  TVEVPage* meta = cache().GetPage(kSessionB, 3, false, false, true, 41, dbstTableMetaData);
  cache().PutPage(meta);
  EXPECT_EQ(pm.ReadCount(), reads);  // both restamped, no re-read
}

TEST_F(CacheTest, FailedReadLeavesNoEntry) {
  CreatePages(2);
  cache().ClearAllSharedPages();
  pm.FailReadOf(1);
  EXPECT_EQ(CodeOf([&] { Read(kSessionB, 1); }), 10466);
  EXPECT_EQ(CodeOf([&] { cache().GetPage(kSessionA, 1, true, true, true, 1, dbstData); }), 10466);
  EXPECT_FALSE(cache().IsShared(1));
  EXPECT_EQ(cache().UpdatedPageCount(), 0);
  cache().CancelChanges();
  // A cached page whose re-read fails is dropped as well.
  Read(kSessionB, 0);
  pm.FailReadOf(0);
  EXPECT_EQ(CodeOf([&] { Read(kSessionB, 0, 5); }), 10466);
  EXPECT_FALSE(cache().IsShared(0));
  pm.FailReadOf(-1);
  EXPECT_EQ(Read(kSessionB, 0, 5), 100);
}

// A write that fails half-way through a commit must not let the pages of that change be handed
// out again: an already written page may point to them.
TEST_F(CacheTest, FailedWriteLatchesTheCacheAndKeepsTheChangesPagesAllocated) {
  CreatePages(1);
  TVEVPage* head = cache().GetPage(kSessionA, 0, true, true, true, 1, dbstData);
  TVEVPageArray chain;
  cache().AddPages(chain, 2, true, 1, dbstData, kSessionA, false);
  TVEVDiskPageHeader::PutNextPageNo(head->PageBuffer(), chain.Item(0));
  cache().PutPage(head);

  pm.FailWriteAfter(1);  // page 0 is written, the next one fails
  EXPECT_EQ(CodeOf([&] { cache().ApplyChanges(2, dbstNone, 0); }), 10469);
  EXPECT_TRUE(pm.WriteFailed());
  EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(pm.StoredPage(0).data()), chain.Item(0));
  cache().CancelChanges();
  pm.FailWriteAfter(-1);

  EXPECT_TRUE(pm.IsAllocated(chain.Item(0)));
  EXPECT_TRUE(pm.IsAllocated(chain.Item(1)));
  EXPECT_EQ(CodeOf([&] { cache().AddPage(kSessionA, dbstData, false, 2); }), kWriteFailedError);
  EXPECT_EQ(CodeOf([&] { cache().GetPage(kSessionB, 0, false, true, true, 2, dbstData); }),
            kWriteFailedError);
  TVEVPage page(&pm, nullptr);
  page.AllocPageBuffer();
  page.SetPageNo(0);
  EXPECT_EQ(CodeOf([&] { pm.DirectWritePage(&page); }), kWriteFailedError);
  EXPECT_EQ(cache().ActiveSessionID(), -1);
  EXPECT_EQ(Read(kSessionB, 0, 2), 100);  // reading goes on
}

TEST_F(CacheTest, TrimmingFreesOnlyUnusedPages) {
  CreatePages(4);
  TVEVPage* pinned = cache().GetPage(kSessionB, 1, false, false, true, 1, dbstData);
  const uint32_t now = GetTickCount();
  cache().ClearSharedCacheAt(now);  // nothing is old yet
  EXPECT_EQ(cache().SharedPageCount(), 4);
  cache().ClearSharedCacheAt(now + kCachePageLifetimeMs + 1000);
  EXPECT_EQ(cache().SharedPageCount(), 1);
  EXPECT_TRUE(cache().IsShared(1));
  cache().PutPage(pinned);

  // Past the memory limit, unused pages go regardless of age.
  for (int32_t pageNo : {0, 2}) Read(kSessionB, pageNo);
  TVEVPage* held = cache().GetPage(kSessionB, 3, false, false, true, 1, dbstData);
  {
    TVEVMemPtr ballast = MakeMemBlock(static_cast<size_t>(kCacheMemoryLimit));
    cache().ClearSharedCache();
  }
  EXPECT_EQ(cache().SharedPageCount(), 1);
  EXPECT_TRUE(cache().IsShared(3));
  EXPECT_EQ(Marker(held), 103);
  cache().PutPage(held);
}

TEST_F(CacheTest, PinnedPageSurvivesBeingReplacedOrDropped) {
  CreatePages(2);
  TVEVPage* reader = cache().GetPage(kSessionB, 0, false, false, true, 1, dbstData);
  TVEVPage* writer = cache().GetPage(kSessionA, 0, true, true, true, 1, dbstData);
  SetMarker(writer, 42);
  cache().PutPage(writer);
  cache().ApplyChanges(2, dbstNone, 0);
  EXPECT_EQ(Marker(reader), 100);  // still the committed content it was given
  EXPECT_EQ(cache().DetachedPageCount(), 1);
  cache().ClearAllSharedPages();
  cache().ClearSharedCacheAt(GetTickCount());
  EXPECT_EQ(cache().DetachedPageCount(), 1);
  cache().PutPage(reader);
  cache().ClearSharedCacheAt(GetTickCount());
  EXPECT_EQ(cache().DetachedPageCount(), 0);
  EXPECT_EQ(Read(kSessionB, 0, 2), 42);
}

TEST_F(CacheTest, TableCachesTakeTheirPagesBackWhenReopened) {
  CreatePages(3);
  auto& database = *pm.Cache();
  EXPECT_EQ(CodeOf([&] { TVEVTableCache(&database, -1).ImportPagesFromParent(); }), 11865);
  {
    TVEVTableCache table(&database, 12);
    table.ImportPagesFromParent();
    EXPECT_EQ(database.ChildCount(), 1);
    TVEVPage* page = table.AddPage(kSessionA, dbstRow, false, 1);
    EXPECT_EQ(page->TableID(), 12);
    SetMarker(page, 1212);
    table.PutPage(page);
    table.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(table.SharedPageCount(), 1);
  }
  // Closed: the table's page went to the database cache.
  EXPECT_EQ(database.ChildCount(), 0);
  EXPECT_EQ(database.SharedPageCount(), 4);
  TVEVTableCache reopened(&database, 12);
  reopened.ImportPagesFromParent();
  EXPECT_EQ(reopened.SharedPageCount(), 1);
  EXPECT_EQ(database.SharedPageCount(), 3);
  const uint64_t reads = pm.ReadCount();
  TVEVPage* page = reopened.GetPage(kSessionB, 3, false, false, true, 2, dbstRow);
  EXPECT_EQ(Marker(page), 1212);
  EXPECT_EQ(pm.ReadCount(), reads);
  reopened.PutPage(page);
}

TEST_F(CacheTest, DestroyingATableCacheCancelsItsChange) {
  const int32_t before = pm.PageCount();
  int32_t added;
  {
    TVEVTableCache table(pm.Cache(), 5);
    table.ImportPagesFromParent();
    added = table.AddPage(kSessionA, dbstRow, true, 1)->PageNo();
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
    TVEVPage* page = table.AddPage(kSessionA, dbstRow, false, 1);
    table.PutPage(page);
    table.ApplyChanges(2, dbstNone, 0);
    TVEVPage* dbPage = pm.Cache()->AddPage(kSessionA, dbstData, false, 1);
    pm.Cache()->PutPage(dbPage);
    pm.Cache()->ApplyChanges(2, dbstNone, 0);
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
    TVEVPage* page = cache.AddPage(kSessionA, dbstData, false, 1);
    SetMarker(page, 100 + page->PageNo());
    cache.PutPage(page);
  }
  cache.ApplyChanges(1, dbstNone, 0);
  TVEVMemPtr ballast = MakeMemBlock(static_cast<size_t>(kCacheMemoryLimit));  // trim everything

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const unsigned seed = 4242;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<unsigned>(t));
      for (int i = 0; i < 3000; ++i) {
        // Mostly the stable pages; now and then one the writer commits to, whose content must
        // not change while it is pinned.
        const int32_t pageNo = static_cast<int32_t>(rng() % (kReadPages + kWritePages));
        TVEVPage* page = cache.GetPage(10 + t, pageNo, false, false, true, 1, dbstData);
        const int32_t seen = Marker(page);
        if (pageNo < kReadPages ? seen != 100 + pageNo : seen != 100 + pageNo && seen >= 300) {
          failed = true;
        }
        std::this_thread::yield();
        if (Marker(page) != seen) failed = true;
        cache.PutPage(page);
      }
    });
  }
  threads.emplace_back([&] {
    uint32_t state = 1;
    for (int i = 0; i < 300; ++i) {
      const int32_t pageNo = kReadPages + i % kWritePages;
      TVEVPage* page = cache.GetPage(kSessionA, pageNo, true, true, true, state, dbstData);
      SetMarker(page, i);
      cache.PutPage(page);
      cache.ApplyChanges(state, dbstNone, 0);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load()) << "seed " << seed;
  EXPECT_GT(TVEVCacheManagerThread::SweepCount(), 0u);
  TVEVCacheManagerThread::SetIntervals(TVEVCacheManagerThread::kDefaultStepMs,
                                       TVEVCacheManagerThread::kDefaultSweepMs);
}

}  // namespace
}  // namespace vev
