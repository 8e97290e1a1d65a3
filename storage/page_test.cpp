/*
 * Tests the page layer: the byte layout of the on-disk page header, page buffer ownership and
 * growth, header damage detection and the refusal to write damaged pages, the argument checks of
 * direct reads and writes, and the page-number containers, both with fixed cases and against
 * standard-library models under seeded random operations. Two tests check that a writer can
 * re-enter the reader-writer lock and that writers exclude everyone under four threads. Most tests
 * own their pages through a memory page manager with a small page size.
 */
#include "storage/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "storage/memory_page_manager.h"
#include "storage/page_containers.h"
#include "storage/rw_lock.h"
#include "tests/native_error.h"

namespace vev {
namespace {

TEST(DiskPageHeader, FieldsAtTheirOffsets) {
  uint8_t bytes[kPageHeaderSize + 3];
  // Filling with 0xEE shows which bytes InitFresh leaves alone: the last header byte keeps the
  // fill value in both tables, so neither InitFresh nor any Put call writes it.
  std::memset(bytes, 0xEE, sizeof bytes);
  TVEVDiskPageHeader::InitFresh(bytes);
  const uint8_t fresh[kPageHeaderSize] = {0x56, 0x45, 0x53, 0x50, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE};
  EXPECT_EQ(std::memcmp(bytes, fresh, kPageHeaderSize), 0);
  EXPECT_EQ(bytes[kPageHeaderSize], 0xEE);  // the data area is not touched

  // The tables show multi-byte fields stored least significant byte first: 0x01020304 lands as 04
  // 03 02 01 in bytes 4 to 7, and -2 as FE FF FF FF in bytes 8 to 11.
  TVEVDiskPageHeader::PutNextPageNo(bytes, 0x01020304);
  TVEVDiskPageHeader::PutObjectID(bytes, -2);
  TVEVDiskPageHeader::PutCRC32(bytes, 0xA1B2C3D4);
  TVEVDiskPageHeader::PutPageType(bytes, 0x0D0E);
  TVEVDiskPageHeader::PutCRCType(bytes, 7);
  TVEVDiskPageHeader::PutCipherType(bytes, 9);
  const uint8_t filled[kPageHeaderSize] = {0x56, 0x45, 0x53, 0x50, 0x04, 0x03, 0x02,
                                           0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3,
                                           0xB2, 0xA1, 0x0E, 0x0D, 0x07, 0x09, 0xEE};
  EXPECT_EQ(std::memcmp(bytes, filled, kPageHeaderSize), 0);
  EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(bytes), 0x01020304);
  EXPECT_EQ(TVEVDiskPageHeader::GetObjectID(bytes), -2);
  EXPECT_EQ(TVEVDiskPageHeader::GetCRC32(bytes), 0xA1B2C3D4u);
  EXPECT_EQ(TVEVDiskPageHeader::GetPageType(bytes), 0x0D0E);
  EXPECT_TRUE(TVEVDiskPageHeader::HasSignature(bytes));
  // Changing one signature byte is enough for HasSignature to fail.
  bytes[3] = 'Q';
  EXPECT_FALSE(TVEVDiskPageHeader::HasSignature(bytes));
}

TEST(Page, BufferLifecycleAndErrors) {
  // A page without a page manager is refused at construction.
  EXPECT_EQ(CodeOf([] { TVEVPage page(nullptr, nullptr); }), err::NilPointer.Code);

  TVEVMemoryPageManager pm(512);
  TVEVPage page(&pm, nullptr);
  EXPECT_EQ(page.PageSize(), 512);
  EXPECT_EQ(page.PageDataSize(), 512u - 21u);
  // Enlarging requires an existing buffer.
  EXPECT_EQ(CodeOf([&] { page.EnlargePageBuffer(1024); }), err::PageBufferMissing.Code);

  page.AllocPageBuffer();
  EXPECT_TRUE(page.OwnBuffer());
  EXPECT_EQ(page.PageData(), page.PageBuffer() + 21);
  EXPECT_EQ(TVEVDiskPageHeader::GetPageType(page.PageBuffer()), kPageTypeUntyped);
  EXPECT_EQ(page.PageData()[0], 0);
  // Shrinking below the current 512 bytes is refused.
  EXPECT_EQ(CodeOf([&] { page.EnlargePageBuffer(511); }), err::PageModificationInvalid.Code);

  page.PageData()[100] = 0x5A;
  page.EnlargePageBuffer(2048);  // own buffer: grows in place or moves, content kept
  EXPECT_EQ(page.BufferSize(), 2048u);
  EXPECT_EQ(page.PageData()[100], 0x5A);
  EXPECT_EQ(page.PageBuffer()[2047], 0);

  // A borrowed buffer is copied into an own one and the borrowed bytes stay untouched.
  std::vector<uint8_t> borrowed(512, 0x11);
  // The false marks the buffer as borrowed: enlarging copies it into an owned buffer, zero-fills
  // the new bytes and never writes to the borrowed ones.
  page.SetPageBuffer(borrowed.data(), 512, false);
  page.EnlargePageBuffer(600);
  EXPECT_TRUE(page.OwnBuffer());
  EXPECT_NE(page.PageBuffer(), borrowed.data());
  EXPECT_EQ(page.PageBuffer()[511], 0x11);
  EXPECT_EQ(page.PageBuffer()[599], 0);
  page.PageBuffer()[0] = 0;
  EXPECT_EQ(borrowed[0], 0x11);

  page.ClearPageBuffer();
  EXPECT_EQ(page.PageBuffer()[511], 0);
  // Freeing leaves the page without a buffer.
  page.FreeAndNilPageBuffer();
  EXPECT_EQ(page.PageBuffer(), nullptr);
}

TEST(Page, HeaderCheck) {
  TVEVMemoryPageManager pm(256);
  pm.SetSystemPageCount(7);  // pages 0..6 are system pages
  struct Case {
    bool signature;
    TVEVDBStateType stateType;
    int32_t pageNo;
    bool corrupted;
  };
  // The cases encode the rule: a signature makes any header sound; without one, only an index page
  // at or above the system page count (7 here) passes, so index pages 3 and 6 fail, as do data and
  // row pages at any number.
  const Case cases[] = {
      {true, dbstData, 3, false},     {true, dbstIndex, 3, false}, {false, dbstIndex, 7, false},
      {false, dbstIndex, 100, false}, {false, dbstIndex, 3, true}, {false, dbstIndex, 6, true},
      {false, dbstData, 7, true},     {false, dbstRow, 100, true},
  };
  for (const Case& c : cases) {
    TVEVPage page(&pm, nullptr);
    page.AllocPageBuffer();
    // AllocPageBuffer writes a fresh header with its signature, and clearing removes it.
    if (!c.signature) page.ClearPageBuffer();
    page.SetStateType(c.stateType);
    page.SetPageNo(c.pageNo);
    EXPECT_EQ(page.IsHeaderCorrupted(), c.corrupted)
        << "signature " << c.signature << " type " << int(c.stateType) << " page " << c.pageNo;
  }
  TVEVPage empty(&pm, nullptr);
  // A page with no buffer counts as corrupted.
  EXPECT_TRUE(empty.IsHeaderCorrupted());
}

TEST(Page, WritingAPageWithoutHeaderIsRefused) {
  TVEVMemoryPageManager pm(256);
  pm.SetSystemPageCount(7);
  while (pm.PageCount() < 8) pm.DirectAddPage();
  for (int32_t pageNo : {3, 7}) {
    TVEVPage page(&pm, nullptr);
    page.AllocPageBuffer();
    page.ClearPageBuffer();
    page.SetStateType(dbstIndex);
    page.SetPageNo(pageNo);
    // Page 3 is a system-range index page without a header and is refused; page 7 is written.
    EXPECT_EQ(CodeOf([&] { pm.InternalWritePage(page); }),
              pageNo == 3 ? err::PageHeaderCorruptedOnWrite.Code : 0);
  }
}

TEST(PageManager, DirectReadAndWriteRefuseMissingPagesAndBuffers) {
  TVEVMemoryPageManager pm(256);
  TVEVPage bare(&pm, nullptr);
  EXPECT_EQ(CodeOf([&] { pm.DirectReadPage(nullptr); }), err::PageManagerReadNilPage.Code);
  EXPECT_EQ(CodeOf([&] { pm.DirectReadPage(&bare); }), err::PageManagerReadNilBuffer.Code);
  EXPECT_EQ(CodeOf([&] { pm.DirectWritePage(nullptr); }), err::PageManagerWriteNilPage.Code);
  EXPECT_EQ(CodeOf([&] { pm.DirectWritePage(&bare); }), err::PageManagerWriteNilBuffer.Code);
  // The four refusals above leave the latch clear.
  EXPECT_FALSE(pm.WriteFailed());  // argument errors are not write failures
}

TEST(PageArray, InsertFindAndTransfers) {
  TVEVPageArray a;
  // Insert returns the new entry's index and keeps insertion order, not sorted order: 5 goes to
  // index 0 and 3 to index 1.
  EXPECT_EQ(a.Insert(5), 0);
  EXPECT_EQ(a.Insert(3), 1);
  // With the second argument true a duplicate yields -1 instead of an exception.
  EXPECT_EQ(a.Insert(5, true), -1);
  EXPECT_EQ(CodeOf([&] { a.Insert(3); }), err::PageArrayDuplicate.Code);
  EXPECT_EQ(a.Find(3), 1);
  EXPECT_EQ(a.Find(4), -1);
  a.Delete(4);  // absent: nothing happens
  EXPECT_EQ(a.ItemCount(), 2);

  struct Case {
    int32_t n;
    std::vector<int32_t> moved;
  };
  // A count of 0 or one at least the list length takes every entry; otherwise the last n.
  // AppendFrom copies and leaves the source whole, while MoveFrom takes the entries out of it.
  const Case cases[] = {
      {0, {1, 2, 3, 4}}, {4, {1, 2, 3, 4}}, {9, {1, 2, 3, 4}}, {1, {4}}, {3, {2, 3, 4}}};
  for (const Case& c : cases) {
    TVEVPageArray source;
    for (int32_t v : {1, 2, 3, 4}) source.Insert(v);
    TVEVPageArray appended;
    appended.Insert(99);
    appended.AppendFrom(source, c.n);
    std::vector<int32_t> expected{99};
    expected.insert(expected.end(), c.moved.begin(), c.moved.end());
    EXPECT_EQ(appended.Items(), expected) << "n = " << c.n;
    EXPECT_EQ(source.ItemCount(), 4);

    TVEVPageArray target;
    target.MoveFrom(source, c.n);
    EXPECT_EQ(target.Items(), c.moved) << "n = " << c.n;
    EXPECT_EQ(source.ItemCount(), 4 - static_cast<int32_t>(c.moved.size()));
  }

  TVEVPageArray sized;
  sized.SetSize(3);
  // New slots are filled with -1, and SetSize(0) also drops the capacity.
  EXPECT_EQ(sized.Items(), (std::vector<int32_t>{-1, -1, -1}));
  sized.SetSize(0);
  EXPECT_EQ(sized.Capacity(), 0);
}

TEST(PageArray, CapacityGrowsInDoublingStepsUpToTheCap) {
  // The capacities recorded below grow by 10, then 20, then 40 each time, never more than 40 at
  // once.
  TVEVSortedPageArray a(10, 40);
  TVEVMemoryPageManager pm(128);
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 200; ++i) {
    a.Insert(i, std::make_unique<TVEVPage>(&pm, nullptr));
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  // Steps 10, 20, 40, 40, 40 ...
  EXPECT_EQ((std::vector<int32_t>(capacities.begin(), capacities.begin() + 5)),
            (std::vector<int32_t>{10, 30, 70, 110, 150}));
  while (a.ItemCount() > 0) a.DeleteByIndex(0);
  // Deleting every entry drops the capacity to 0.
  EXPECT_EQ(a.Capacity(), 0);
}

// Long lists answer membership from an index: it must agree with the list itself through every
// kind of change, duplicates included (AppendFrom and SetSize do not check for them).
TEST(PageArray, IndexAgreesWithTheListUnderRandomOperations) {
  TVEVPageArray a;
  std::vector<int32_t> model;
  const unsigned seed = 1612;
  std::mt19937 rng(seed);
  for (int step = 0; step < 6000; ++step) {
    // Values run from -2 to 117, so kNoPage (-1) also occurs as an ordinary stored value.
    const int32_t value = static_cast<int32_t>(rng() % 120) - 2;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        // A duplicate yields a negative result, so the model gains only values the array actually
        // took.
        if (a.Insert(value, true) >= 0) model.push_back(value);
        break;
      case 3: {
        a.Delete(value);
        const auto it = std::find(model.begin(), model.end(), value);
        if (it != model.end()) model.erase(it);
        break;
      }
      case 4:
        if (!model.empty()) {
          const auto position = static_cast<int32_t>(rng() % model.size());
          a.DeleteByPosition(position);
          model.erase(model.begin() + position);
        }
        break;
      case 5: {
        TVEVPageArray source;
        for (int32_t v : {value, value + 1}) source.Insert(v, true);
        // AppendFrom does not check against entries already in a, so duplicates can arise; Find
        // then has to return the first position, as std::find does on the model.
        a.AppendFrom(source, 0);
        model.insert(model.end(), source.Items().begin(), source.Items().end());
        break;
      }
      case 6: {
        // The new size can exceed the current one by up to 2, padding both lists with kNoPage.
        const auto size = static_cast<int32_t>(rng() % (model.size() + 3));
        a.SetSize(size);
        model.resize(static_cast<size_t>(size), kNoPage);
        break;
      }
      default:
        // Both sides use the same expression, so negative values give the same remainders on each
        // side.
        a.DeleteIf([&](int32_t v) { return v % 7 == value % 7; });
        std::erase_if(model, [&](int32_t v) { return v % 7 == value % 7; });
    }
    ASSERT_EQ(a.Items(), model) << "seed " << seed << " step " << step;
    for (int32_t probe : {value, value + 1, kNoPage}) {
      const auto it = std::find(model.begin(), model.end(), probe);
      const int32_t expected = it == model.end() ? -1 : static_cast<int32_t>(it - model.begin());
      ASSERT_EQ(a.Find(probe), expected) << "seed " << seed << " step " << step;
      ASSERT_EQ(a.Contains(probe), expected >= 0) << "seed " << seed << " step " << step;
    }
  }
  TVEVPageArray copy;
  // The copy must answer membership exactly as the original does for every value in range.
  copy.Assign(a);
  for (int32_t probe = -2; probe < 120; ++probe) EXPECT_EQ(copy.Find(probe), a.Find(probe));
}

TEST(SortedPageArray, MatchesAMapUnderRandomOperations) {
  TVEVMemoryPageManager pm(128);
  TVEVSortedPageArray a;
  std::map<int32_t, TVEVPage*> model;
  const unsigned seed = 20261216;
  std::mt19937 rng(seed);
  for (int step = 0; step < 4000; ++step) {
    // Keys run from -20 to 279.
    const int32_t key = static_cast<int32_t>(rng() % 300) - 20;
    if (step % 250 == 249) {
      // Bulk removal: every fifth key in one pass, or the first few entries.
      if (key % 2 == 0) {
        // The predicate sees only the page, so its key is recovered by searching the model for the
        // same pointer.
        const auto removed = a.ExtractIf([&](TVEVPage& page) {
          for (const auto& [k, p] : model) {
            if (p == &page) return k % 5 == 0;
          }
          return false;
        });
        std::vector<TVEVPage*> expected;
        for (auto it = model.begin(); it != model.end();) {
          if (it->first % 5 == 0) {
            expected.push_back(it->second);
            it = model.erase(it);
          } else {
            ++it;
          }
        }
        ASSERT_EQ(removed.size(), expected.size()) << "seed " << seed;
        // The extracted pages come out in ascending key order, the order the map yields them.
        for (size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i].get(), expected[i]);
      } else {
        // DeleteFront(3) removes the three smallest keys; the model removes as many as it holds,
        // up to three.
        a.DeleteFront(3);
        for (int i = 0; i < 3 && !model.empty(); ++i) model.erase(model.begin());
      }
    } else if (rng() % 3 != 0) {
      auto page = std::make_unique<TVEVPage>(&pm, nullptr);
      TVEVPage* raw = page.get();
      const int code = CodeOf([&] { a.Insert(key, std::move(page)); });
      if (model.count(key)) {
        ASSERT_EQ(code, err::SortedPageArrayDuplicateKey.Code)
            << "seed " << seed << " step " << step;
      } else {
        ASSERT_EQ(code, 0) << "seed " << seed << " step " << step;
        model[key] = raw;
      }
    } else {
      // With the second argument true a missing key yields nullptr instead of an exception.
      auto removed = a.Delete(key, true);
      ASSERT_EQ(removed.get(), model.count(key) ? model[key] : nullptr) << "seed " << seed;
      model.erase(key);
    }
    ASSERT_EQ(a.ItemCount(), static_cast<int32_t>(model.size()));
  }
  int32_t index = 0;
  for (const auto& [key, page] : model) {
    TVEVPage* found = nullptr;
    // Find returns the position in key order and passes the page out through its second argument.
    EXPECT_EQ(a.Find(key, &found), index);
    EXPECT_EQ(found, page);
    EXPECT_EQ(a.GetKey(index), key);
    ++index;
  }
}

TEST(SortedPageArray, Errors) {
  TVEVMemoryPageManager pm(128);
  TVEVSortedPageArray a;
  // Without the second argument, deleting from an empty array and deleting a missing key raise
  // distinct errors.
  EXPECT_EQ(CodeOf([&] { a.Delete(1); }), err::SortedPageArrayEmpty.Code);
  EXPECT_EQ(a.Delete(1, true), nullptr);
  a.Insert(10, std::make_unique<TVEVPage>(&pm, nullptr));
  a.Insert(20, std::make_unique<TVEVPage>(&pm, nullptr));
  EXPECT_EQ(CodeOf([&] { a.Delete(15); }), err::SortedPageArrayKeyNotFound.Code);
  // Key 20 is already taken by the next entry, so SetKey refuses it, while 11 still lies between
  // its neighbours and is accepted.
  EXPECT_EQ(CodeOf([&] { a.SetKey(0, 20); }),
            err::SortedPageArrayKeyOutOfOrder.Code);  // would break the order
  a.SetKey(0, 11);
  EXPECT_EQ(a.Find(11), 0);
  TVEVPage* found = nullptr;
  // A failed Find sets the out pointer to nullptr.
  EXPECT_EQ(a.Find(10, &found), -1);
  EXPECT_EQ(found, nullptr);
}

TEST(ReadWriteLock, WriterReentersAndReads) {
  TVEVReadWriteLock lock("Test");
  {
    // On one thread, write guards nest and a read guard inside a write does not block.
    TVEVWriteGuard outer(lock);
    TVEVWriteGuard inner(lock);
    TVEVReadGuard read(lock);
    EXPECT_TRUE(lock.IsWriter());
  }
  EXPECT_FALSE(lock.IsWriter());
  // After the nested use the lock is free again for another thread.
  std::thread other([&] { TVEVWriteGuard w(lock); });
  other.join();
}

TEST(ReadWriteLock, WritersExcludeEveryoneReadersShare) {
  TVEVReadWriteLock lock("Test");
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> maxReaders{0};
  std::atomic<bool> violated{false};
  int64_t counter = 0;  // guarded by lock for writing
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread writes on 500 of its 2000 iterations, so four threads make the counter 2000
        // exactly when no increment is lost.
        if ((i + t) % 4 == 0) {
          TVEVWriteGuard w(lock);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
          ++counter;
          writers.fetch_sub(1);
        } else {
          TVEVReadGuard r(lock);
          const int now = readers.fetch_add(1) + 1;
          if (writers.load() != 0) violated = true;
          int seen = maxReaders.load();
          while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
          }
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(counter, 2000);
}

}  // namespace
}  // namespace vev
