/*
 * Runs the disk database object against a real file in a temporary folder. Creating the file
 * leaves it closed, and the first connect opens it and gives the session the file's options. An
 * identifier freed by a disconnect goes to the next connect, and the last disconnect closes the
 * file. A failed first connect leaves nothing open or counted. Concurrent rounds of connect and
 * disconnect never give two connected sessions the same identifier and never close the file under
 * a connected session.
 */
#include "engine/disk_database_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// Each test gets its own folder, so FPath names a file that does not exist until a test creates
// it.
class DiskDatabaseDataTest : public test::TempFolderTest {
 protected:
  // A session on the test's file; `options` for a new file or the search retries.
  TVEVDiskSession Session(const TVEVOptions& options = {}) {
    // Every session names the same file. Its options only count when the session creates the file,
    // and for settings such as the search retry count, which are taken from the session that opens
    // it.
    return TVEVDiskSession({.DatabaseFileName = FPath, .LockParams = {10, 1}, .Options = options});
  }
  std::string FPath = File("db.adb");
};

TEST_F(DiskDatabaseDataTest, FirstSessionOpensLastClosesAndIdsAreReused) {
  TVEVOptions fileOptions;
  fileOptions.PageSize = 1024;
  fileOptions.MaxSessionCount = 7;
  TVEVDiskSession creator = Session(fileOptions);
  TVEVDiskDatabaseData database;
  database.CreateDatabase(creator);
  EXPECT_EQ(database.Storage().PageManager(), nullptr);  // left closed
  // The length follows the page count: at least the three allocation pages.
  const int32_t pages = database.GetTotalPageCount();
  EXPECT_GE(pages, 3);
  // The length is a fixed part plus one page size per counted page; with 1024-byte pages and 3
  // pages the test expects 333 + 3072 = 3405 bytes.
  EXPECT_EQ(std::filesystem::file_size(FPath), 333u + uint64_t(pages) * 1024);
  EXPECT_TRUE(database.IsVozozerozDatabaseFile());
  EXPECT_DOUBLE_EQ(database.GetFormatVersion(), 6.0);  // through a temporary open
  EXPECT_FALSE(database.IsDatabaseEncrypted());

  TVEVOptions retries;
  retries.RandomSearchRetryCount = 99;
  TVEVDiskSession a = Session(retries), b = Session(), c = Session(), d = Session();
  database.ConnectSession(&a);
  ASSERT_NE(database.Storage().PageManager(), nullptr);
  // Page size and maximum session count come from the file (1024 and 7 at creation), while the
  // retry count 99 comes from a, the session that opened the file.
  EXPECT_EQ(a.Params().Options.PageSize, 1024u);  // the file's options, not the session's
  EXPECT_EQ(a.Params().Options.MaxSessionCount, 7u);
  EXPECT_EQ(database.Storage().Options().RandomSearchRetryCount, 99u);
  database.ConnectSession(&b);
  database.ConnectSession(&c);
  // Identifiers follow connect order while none has been freed.
  EXPECT_EQ((std::vector{a.SessionID(), b.SessionID(), c.SessionID()}), (std::vector{1, 2, 3}));
  database.DisconnectSession(&b);
  database.ConnectSession(&d);
  // b's identifier 2 is free again while 1 and 3 stay held, so d receives it.
  EXPECT_EQ(d.SessionID(), 2);
  // CheckClosed must refuse while a, c and d are still connected.
  EXPECT_EQ(CodeOf([&] { database.CheckClosed(); }), err::DiskDatabaseNotClosed.Code);
  for (auto* s : {&a, &c, &d}) database.DisconnectSession(s);
  EXPECT_EQ(database.Storage().PageManager(), nullptr);
  database.CheckClosed();
}

TEST_F(DiskDatabaseDataTest, SyncModeOfTheOpeningSessionReachesThePageManager) {
  TVEVDiskDatabaseData database;
  TVEVDiskSession creator = Session();
  database.CreateDatabase(creator);
  TVEVDiskSession s(
      {.DatabaseFileName = FPath, .LockParams = {10, 1}, .Sync = TVEVSyncMode::Normal});
  // s is the first session, so its sync mode is the one the page manager is opened with.
  database.ConnectSession(&s);
  ASSERT_NE(database.Storage().PageManager(), nullptr);
  EXPECT_EQ(database.Storage().PageManager()->SyncMode(), TVEVSyncMode::Normal);
  database.DisconnectSession(&s);
}

TEST_F(DiskDatabaseDataTest, FailedFirstConnectLeavesTheDatabaseClosed) {
  TVEVDiskDatabaseData database;
  TVEVDiskSession s = Session();
  // Without CreateDatabase there is no file, so opening throws. The rollback closes the storage,
  // and the session never enters the list.
  EXPECT_THROW(database.ConnectSession(&s), EVEVException);  // no such file
  EXPECT_EQ(database.Storage().PageManager(), nullptr);
  EXPECT_EQ(database.SessionsCount(), 0);
  EXPECT_FALSE(database.IsVozozerozDatabaseFile());
}

// Threads connect and disconnect over and over. While connected, a session's identifier is its
// own and the catalogue answers; the last one out leaves the file closed.
TEST_F(DiskDatabaseDataTest, ConcurrentConnectsAndDisconnectsKeepIdsUniqueAndTheFileOpen) {
  // Three threads mean at most three connected sessions at a time, so every identifier must fall
  // in 1..3; holders is indexed directly by identifier.
  constexpr int kThreads = 3, kRounds = 2000;
  TVEVDiskDatabaseData database;
  TVEVDiskSession creator = Session();
  database.CreateDatabase(creator);
  std::array<std::atomic<int>, kThreads + 2> holders{};  // connected sessions per identifier
  std::atomic<int> sharedIds{0}, badIds{0}, closedWhileConnected{0}, otherFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        TVEVDiskSession s = Session();
        try {
          database.ConnectSession(&s);
        } catch (const EVEVException&) {
          ++otherFailures;
          continue;
        }
        const int id = s.SessionID();
        if (id < 1 || id > kThreads) {
          ++badIds;
        } else if (holders[size_t(id)].fetch_add(1) != 0) {
          ++sharedIds;
        }
        // A catalogue call made while connected must succeed; CatalogueClosed would mean the last
        // disconnect of another thread closed the file under this session.
        const int code = CodeOf([&] {
          std::vector<std::u16string> tables;
          database.GetTablesList(&s, tables);
        });
        if (code == err::CatalogueClosed.Code) {
          ++closedWhileConnected;
        } else if (code != 0) {
          ++otherFailures;
        }
        // The holder count drops before the disconnect. Otherwise another thread could take the
        // freed identifier and see a count of 1 that is already stale.
        if (id >= 1 && id <= kThreads) holders[size_t(id)].fetch_sub(1);
        database.DisconnectSession(&s);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sharedIds, 0) << "identifiers held by two connected sessions at once";
  EXPECT_EQ(badIds, 0) << "identifiers outside 1.." << kThreads;
  EXPECT_EQ(closedWhileConnected, 0) << "the file was closed under a connected session";
  EXPECT_EQ(otherFailures, 0);
  // With every thread done, no session is left and the storage is closed.
  EXPECT_EQ(database.SessionsCount(), 0);
  EXPECT_EQ(database.Storage().PageManager(), nullptr);
}

}  // namespace
}  // namespace vev
