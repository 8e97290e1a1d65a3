#include "storage/reserved_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "storage/database_file.h"
#include "storage/disk_page_manager.h"
#include "storage/write_unit.h"
#include "tests/test_files.h"

namespace vev {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kFreeSpaceByte = 330;   // OffsetToLockedBytes + 0 of a format-6 file
constexpr int64_t kTablesListByte = 331;  // OffsetToLockedBytes + 1

// Each page manager opens the file on its own, so its byte locks meet the others' as another
// process's would: open-file-description locks belong to the open file, not to the process.
class ReservedLocksTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.CreateAndOpenDatabase({.AnsiName = FPath});
    pm.CloseDatabase();
  }
  std::unique_ptr<TVEVDiskPageManager> Open(const TVEVLockParams& params = {}) {
    auto pm = std::make_unique<TVEVDiskPageManager>(params);
    pm->OpenDatabase({.AnsiName = FPath});
    return pm;
  }
  // What another opener can get on a byte now: 0 nothing, 1 shared, 2 exclusive.
  int OthersCanGet(int64_t offset = kTablesListByte) {
    TVEVDatabaseFile file;
    file.OpenFile(FPath, u"", {});
    if (file.LockByte(1, TVEVLockMode::Exclusive, offset)) return 2;
    return file.LockByte(1, TVEVLockMode::Shared, offset) ? 1 : 0;
  }

  const std::string FPath = File("db.adb");
};

TEST(LockTimeout, IsRetryCountTimesDelayButAtLeastTenSeconds) {
  struct TCase {
    TVEVLockParams Params;
    int64_t Ms;
  };
  for (const TCase& c : {TCase{{1000, 1}, 10000}, TCase{{20, 0}, 10000}, TCase{{0, 0}, 10000},
                         TCase{{-5, 3}, 10000}, TCase{{600, 20}, 12000}, TCase{{15000, 0}, 15000},
                         TCase{{INT32_MAX, INT32_MAX}, int64_t{INT32_MAX} * INT32_MAX}})
    EXPECT_EQ(LockTimeoutMs(c.Params), c.Ms) << c.Params.RetryCount << " x " << c.Params.Delay;
}

// Thread A holds the table-list lock; thread B asks for it and waits; A lets go. B now holds
// the lock, and the byte on the file must say so to other openers in B's mode until B lets go.
TEST_F(ReservedLocksTest, ByteStaysHeldForTheThreadThatTakesOverTheLock) {
  struct TCase {
    TVEVLockMode A, B;
    int WhileBHolds;  // what another opener can get while B holds the lock
  };
  const TCase cases[] = {{TVEVLockMode::Exclusive, TVEVLockMode::Exclusive, 0},
                         {TVEVLockMode::Exclusive, TVEVLockMode::Shared, 1},
                         {TVEVLockMode::Shared, TVEVLockMode::Exclusive, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << int(c.A) << ", B " << int(c.B));
    auto pm = Open({200, 1});
    TVEVReservedLock a = pm->TryLockTablesList(c.A);
    ASSERT_TRUE(a);
    std::atomic<int> bState{0};  // 1 asking, 2 holding, 3 done
    std::atomic<bool> bMayGo{false};
    std::thread b([&] {
      bState = 1;
      TVEVReservedLock held = pm->TryLockTablesList(c.B);
      bState = held ? 2 : 3;
      while (!bMayGo) std::this_thread::sleep_for(milliseconds(1));
    });
    while (bState == 0) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(bState, 1) << "B got in beside A";
    EXPECT_TRUE(a.Unlock());
    while (bState == 1) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(bState, 2);
    EXPECT_EQ(OthersCanGet(), c.WhileBHolds);
    bMayGo = true;
    b.join();
    EXPECT_EQ(OthersCanGet(), 2);
  }
}

// Two openers keep the table-list byte read-locked all the time, each re-taking it at once; a
// third opener's writer still gets each of its turns promptly.
TEST_F(ReservedLocksTest, WriterGetsInBetweenOverlappingReadersOfOtherOpeners) {
  auto readerA = Open(), readerB = Open(), writer = Open({3000, 1});
  std::atomic<bool> stop{false};
  std::atomic<int> readerFailures{0};
  auto read = [&](TVEVDiskPageManager& pm, int phaseMs) {
    std::this_thread::sleep_for(milliseconds(phaseMs));
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!stop && steady_clock::now() < deadline) {
      TVEVReservedLock shared = pm.TryLockTablesList(TVEVLockMode::Shared);
      if (!shared) ++readerFailures;
      std::this_thread::sleep_for(milliseconds(2));
    }
  };
  std::thread a(read, std::ref(*readerA), 0), b(read, std::ref(*readerB), 1);
  std::this_thread::sleep_for(milliseconds(20));
  int64_t worstMs = 0;
  int failures = 0;
  for (int turn = 0; turn < 10; ++turn) {
    const auto start = steady_clock::now();
    TVEVReservedLock exclusive = writer->TryLockTablesList(TVEVLockMode::Exclusive);
    worstMs = std::max<int64_t>(
        worstMs, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
    if (!exclusive) ++failures;
    std::this_thread::sleep_for(milliseconds(3));
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(worstMs, 2500);  // without the intent byte most turns never came within 3 s
  EXPECT_EQ(readerFailures, 0);
}

// A unit that takes pages keeps the free-space lock to its end instead of writing through early
// to let it go: it never holds the journal byte while it may still wait for that lock. Another
// opener allocating meanwhile waits for the unit and is not waited for (before, both waited for
// each other until the lock timeout failed one of them).
TEST_F(ReservedLocksTest, AUnitKeepsTheFreeSpaceLockAndNeverWaitsForItHoldingTheJournalByte) {
  auto a = Open({200, 1}), b = Open({200, 1});
  std::vector<int32_t> pages;
  std::atomic<bool> bStarted{false};
  int32_t bPage = 0;
  std::thread other;
  {
    TVEVWriteUnit unit(a->WriteUnits());
    pages.push_back(a->DirectAddPage());
    EXPECT_EQ(OthersCanGet(kFreeSpaceByte), 0) << "the lock went before the unit ended";
    EXPECT_EQ(OthersCanGet(kJournalLockOffset), 2) << "the unit wrote through early";
    other = std::thread([&] {
      bStarted = true;
      bPage = b->DirectAddPage();
    });
    while (!bStarted) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = steady_clock::now();
    pages.push_back(a->DirectAddPage());
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    unit.Commit();
  }
  other.join();
  pages.push_back(bPage);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(std::adjacent_find(pages.begin(), pages.end()), pages.end())
      << "a page handed out twice";
  EXPECT_EQ(OthersCanGet(kFreeSpaceByte), 2);
}

}  // namespace
}  // namespace vev
