/*
 * Tests the database object's life with sessions. A new file is created and left closed, and its
 * page count, length, format version and encryption are read while it stays closed. The first
 * ConnectSession opens the file and the last DisconnectSession closes it. Session IDs go to the
 * lowest free number. A first connect that fails leaves nothing open.
 */
#include "storage/disk_database_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/base/exception.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

class DiskDatabaseDataTest : public test::TempFolderTest {
 protected:
  TVEVDiskSession Session() {
    TVEVDiskSession s;
    s.FDatabaseFileName = FPath;
    s.FLockParams = {10, 1};
    return s;
  }
  std::string FPath = File("db.adb");
};

TEST_F(DiskDatabaseDataTest, FirstSessionOpensLastClosesAndIdsAreReused) {
  TVEVDiskSession creator = Session();
  creator.FOptions.PageSize = 1024;
  creator.FOptions.MaxSessionCount = 7;
  TVEVDiskDatabaseData database;
  database.CreateDatabase(creator);
  EXPECT_EQ(database.PageManager(), nullptr);  // left closed
  // The length follows the page count: at least the three allocation pages.
  const int32_t pages = database.GetTotalPageCount();
  EXPECT_GE(pages, 3);
  // The length is 333 bytes plus one 1024-byte page per counted page: with 3 pages the file is
  // 3405 bytes.
  EXPECT_EQ(std::filesystem::file_size(FPath), 333u + uint64_t(pages) * 1024);
  EXPECT_TRUE(database.IsVozozerozDatabaseFile());
  EXPECT_DOUBLE_EQ(database.GetFormatVersion(), 6.0);  // through a temporary open
  EXPECT_FALSE(database.IsDatabaseEncrypted());

  TVEVDiskSession a = Session(), b = Session(), c = Session(), d = Session();
  a.FOptions.RandomSearchRetryCount = 99;
  database.ConnectSession(&a);
  ASSERT_NE(database.PageManager(), nullptr);
  EXPECT_EQ(a.FOptions.PageSize, 1024u);  // the file's options, not the session's
  EXPECT_EQ(a.FOptions.MaxSessionCount, 7u);
  // The database keeps the RandomSearchRetryCount of the session that opened it.
  EXPECT_EQ(database.Options().RandomSearchRetryCount, 99u);
  database.ConnectSession(&b);
  database.ConnectSession(&c);
  EXPECT_EQ((std::vector{a.FSessionID, b.FSessionID, c.FSessionID}), (std::vector{1, 2, 3}));
  database.DisconnectSession(&b);
  // Disconnecting b freed ID 2, so d takes 2 rather than 4.
  database.ConnectSession(&d);
  EXPECT_EQ(d.FSessionID, 2);
  EXPECT_EQ(CodeOf([&] { database.CheckClosed(); }), err::DiskDatabaseNotClosed.Code);
  for (auto* s : {&a, &c, &d}) database.DisconnectSession(s);
  EXPECT_EQ(database.PageManager(), nullptr);
  database.CheckClosed();
}

TEST_F(DiskDatabaseDataTest, FailedFirstConnectLeavesTheDatabaseClosed) {
  TVEVDiskDatabaseData database;
  TVEVDiskSession s = Session();
  // No file exists at FPath, so the connect that would open the database throws.
  EXPECT_THROW(database.ConnectSession(&s), EVEVException);  // no such file
  EXPECT_EQ(database.PageManager(), nullptr);
  EXPECT_EQ(database.SessionsCount(), 0);
  EXPECT_FALSE(database.IsVozozerozDatabaseFile());
}

}  // namespace
}  // namespace vev
