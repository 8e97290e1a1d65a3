#include "storage/disk_page_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "storage/disk_database_data.h"
#include "storage/free_space_manager.h"
#include "storage/page.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

class DiskPageManagerTest : public test::TempFolderTest {
 protected:
  std::vector<uint8_t> FileBytes() { return test::ReadFileBytes(FPath); }
  void WriteFileBytes(const std::vector<uint8_t>& bytes) { test::WriteFileBytes(FPath, bytes); }
  void Create(uint32_t maxSessions = 2, uint32_t pageSize = 4096) {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.CreateAndOpenDatabase(
        {.AnsiName = FPath, .PageSize = pageSize, .MaxSessionCount = maxSessions});
    pm.CloseDatabase();
  }
  // Opens and returns the error code (0 when it opened).
  int OpenCode(TVEVAccessMode access = amReadWrite, TVEVShareMode share = smShared) {
    TVEVDiskPageManager pm(TVEVLockParams{2, 1});
    return CodeOf([&] { pm.OpenDatabase({.AnsiName = FPath, .Share = share, .Access = access}); });
  }
  const std::string FDir = Dir();
  const std::string FPath = File("db.adb");
};

// The header area of a new database, written out by hand from the format's tables.
std::vector<uint8_t> GoldenNewHeaderArea() {
  std::vector<uint8_t> g(333, 0);
  const uint8_t head[] = {
      0x56, 0x45, 0x56, 0x35,                          // "VEV5"
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x40,  // 6.0
      0x00, 0x10,                                      // page size 4096
      0x2A, 0x01,                                      // header size 298
      0x08, 0x00,                                      // extent 8 pages
      0x45, 0x23, 0x00, 0x00,                          // 0x12345 sessions: low 16 bits only
      0x00, 0x00, 0x00, 0x00,                          // reserved size
  };
  std::memcpy(g.data(), head, sizeof head);
  // 26..293: the crypto header of an unencrypted database is all zero.
  g[294] = 12, g[295] = 12, g[296] = 3, g[297] = 0xFF;
  // 298: free-space header: 3 pages, none free, state 0.
  g[298] = 3;
  // 310..332: table list header, stored-function header and lock bytes stay zero.
  return g;
}

TEST_F(DiskPageManagerTest, NewDatabaseHeaderAreaIsByteExact) {
  Create(0x12345);
  auto bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 333u + 3 * 4096);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 333), GoldenNewHeaderArea());

  {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.OpenDatabase({.AnsiName = FPath});
    EXPECT_EQ(pm.Layout().OffsetToFSMHeader, 298);
    EXPECT_EQ(pm.Layout().OffsetToTLHeader, 310);
    EXPECT_EQ(pm.Layout().OffsetToSFMHeader, 322);
    EXPECT_EQ(pm.Layout().OffsetToLockedBytes, 330);
    EXPECT_EQ(pm.Layout().OffsetToFirstPage, 333);
    EXPECT_EQ(pm.GetPageOffset(2), 333 + 2 * 4096);
    EXPECT_EQ(pm.GetTotalPageCount(), 3);
    EXPECT_EQ(CodeOf([&] { pm.GetPageOffset(-1); }), err::PageNoNegative.Code);
  }
}

TEST_F(DiskPageManagerTest, CreationRefusesBadOptionsAndOpenFiles) {
  TVEVDiskPageManager pm(TVEVLockParams{});
  EXPECT_EQ(CodeOf([&] { pm.CreateAndOpenDatabase({.AnsiName = FPath, .PageSize = 65536}); }),
            err::DatabasePageSizeOutOfRange.Code);
  EXPECT_EQ(CodeOf([&] { pm.CreateAndOpenDatabase({.AnsiName = FPath, .ExtentPageCount = 3}); }),
            err::DatabaseExtentPageCountInvalid.Code);
  pm.CreateAndOpenDatabase({.AnsiName = FPath});
  EXPECT_EQ(CodeOf([&] { pm.CreateAndOpenDatabase({.AnsiName = FPath}); }),
            err::DatabaseFileInUseOnCreate.Code);
  EXPECT_EQ(CodeOf([&] { pm.OpenDatabase({.AnsiName = FPath}); }),
            err::DatabaseFileInUseOnOpen.Code);
  // Another creator may not truncate the file while it is open.
  TVEVDiskPageManager other(TVEVLockParams{});
  EXPECT_EQ(CodeOf([&] { other.CreateAndOpenDatabase({.AnsiName = FPath}); }),
            err::FileCreateFailed.Code);
  EXPECT_EQ(std::filesystem::file_size(FPath), 333u + 3 * 4096);
}

// A version 5.0 file, laid out by hand: no stored-function header, lock bytes at 322, first page
// at 325.
TEST_F(DiskPageManagerTest, Version50LayoutOpens) {
  std::vector<uint8_t> bytes(325 + 2 * 4096, 0);
  const double v = 5.0;
  bytes[0] = 0x56, bytes[1] = 0x45, bytes[2] = 0x56, bytes[3] = 0x35;
  std::memcpy(&bytes[4], &v, 8);
  bytes[13] = 0x10, bytes[14] = 0x2A, bytes[15] = 0x01, bytes[16] = 8, bytes[18] = 2;
  bytes[294] = 12, bytes[295] = 12, bytes[296] = 3, bytes[297] = 0xFF;
  bytes[298] = 2;  // two pages
  std::memcpy(&bytes[325 + 4096], "VESP", 4);
  WriteFileBytes(bytes);

  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = FPath});
  EXPECT_EQ(pm.Layout().OffsetToSFMHeader, -1);
  EXPECT_EQ(pm.Layout().OffsetToLockedBytes, 322);
  EXPECT_EQ(pm.Layout().OffsetToFirstPage, 325);
  EXPECT_TRUE(pm.IsSystemPageNo(5));
  EXPECT_FALSE(pm.IsSystemPageNo(6));
  EXPECT_EQ(pm.ReadSFMHeader().Count, 0);
  TVEVPage page(&pm, nullptr);
  page.SetPageNo(1);
  pm.InternalReadPage(page);
  EXPECT_TRUE(TVEVDiskPageHeader::HasSignature(page.PageBuffer()));
  pm.CloseDatabase();
  EXPECT_EQ(FileBytes().size(), bytes.size());
}

TEST_F(DiskPageManagerTest, DatabaseAtTheEndOfAnotherFile) {
  Create();
  auto database = FileBytes();
  std::vector<uint8_t> exe(5000 + database.size(), 0x56);
  std::copy(database.begin(), database.end(), exe.begin() + 5000);
  WriteFileBytes(exe);
  {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.OpenDatabase({.AnsiName = FPath});
    EXPECT_EQ(pm.Layout().OffsetToDBHeader, 5000);
    EXPECT_EQ(pm.GetPageOffset(0), 5333);
    EXPECT_TRUE(pm.IsVozozerozDatabaseFile(FPath, u""));
    pm.CloseDatabase();
    EXPECT_EQ(FileBytes().size(), exe.size());  // the length rule counts from the header
    pm.RemoveDatabaseFromExe(FPath, u"");
  }
  EXPECT_EQ(FileBytes(), std::vector<uint8_t>(5000, 0x56));
  TVEVDiskPageManager pm(TVEVLockParams{});
  EXPECT_FALSE(pm.IsVozozerozDatabaseFile(FPath, u""));
  EXPECT_EQ(OpenCode(), err::DatabaseSignatureNotFound.Code);
  EXPECT_FALSE(pm.IsVozozerozDatabaseFile(FDir + "/missing", u""));
  // An ordinary database file becomes empty.
  Create();
  pm.RemoveDatabaseFromExe(FPath, u"");
  EXPECT_EQ(FileBytes().size(), 0u);
}

TEST_F(DiskPageManagerTest, DamagedHeadersGiveEngineErrors) {
  Create();
  const auto good = FileBytes();
  const int corrupted = err::DatabaseHeaderCorrupted.Code;
  const int noSignature = err::DatabaseSignatureNotFound.Code;
  struct Case {
    const char* Name;
    size_t At;
    std::vector<uint8_t> Value;
    int Code;
  } cases[] = {
      {"signature", 0, {0x57}, noSignature},
      {"version 4.9", 4, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0x13, 0x40}, noSignature},
      {"version 7.0", 4, {0, 0, 0, 0, 0, 0, 0x1C, 0x40}, noSignature},
      {"version NaN", 4, {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, noSignature},
      {"page size 0", 12, {0, 0}, corrupted},
      {"header size 12", 14, {12, 0}, corrupted},
      {"extent 0", 16, {0, 0}, corrupted},
      {"free-space header size 0", 294, {0}, corrupted},
      {"lock bytes 0", 296, {0}, corrupted},
      {"negative page count", 298, {0xFF, 0xFF, 0xFF, 0xFF}, corrupted},
      {"huge page count", 298, {0xFF, 0xFF, 0xFF, 0x7F}, corrupted},
      {"more free than total", 302, {9, 0, 0, 0}, corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = good;
    std::copy(c.Value.begin(), c.Value.end(), bytes.begin() + long(c.At));
    WriteFileBytes(bytes);
    EXPECT_EQ(OpenCode(), c.Code);
    EXPECT_EQ(FileBytes(), bytes);  // a refused open leaves the file alone
  }
  // A cipher this engine does not know is the crypto layer's error.
  auto unknownCipher = good;
  unknownCipher[286] = 200;
  WriteFileBytes(unknownCipher);
  TVEVDiskPageManager cipherCheck(TVEVLockParams{2, 1});
  try {
    cipherCheck.OpenDatabase({.AnsiName = FPath});
    ADD_FAILURE() << "a database with cipher 200 opened";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.Message(), "Error - unknown crypto algorithm = 200");
  }
}

// Every single-byte change of the header area either is refused with the engine's error for a
// damaged file, on opening or when the damaged part is first used, or leaves a database that
// works: a page is allocated and written, and after reopening it reads back and the file length
// follows the page count.
TEST_F(DiskPageManagerTest, EveryFlippedHeaderByteIsRefusedOrLeavesAWorkingDatabase) {
  Create();
  const auto good = FileBytes();
  const std::set<int> damaged = {
      err::DatabaseSignatureNotFound.Code,  // signature and version
      err::DatabaseHeaderCorrupted.Code,    // sizes and counts
      err::FreeSpaceMapPageFetchFailed.Code, err::FreeSpaceMapCorrupted.Code,  // areas moved
      err::FileReadBeyondEOF.Code,  // a header area moved past the end of the file
  };
  int refused = 0, working = 0;
  for (size_t at = 0; at < 333; ++at) {
    SCOPED_TRACE(testing::Message() << "byte " << at);
    auto bytes = good;
    bytes[at] ^= 0xFF;
    WriteFileBytes(bytes);
    try {
      int32_t pageNo = kNoPage;
      {
        TVEVDiskPageManager pm(TVEVLockParams{2, 1});
        pm.OpenDatabase({.AnsiName = FPath});
        TVEVPage page(&pm, nullptr);
        pm.InternalAddPage(page);
        pageNo = page.PageNo();
        std::memset(page.PageData(), 0x6B, page.PageDataSize());
        pm.InternalWritePage(page);
        pm.CloseDatabase();
      }
      TVEVDiskPageManager pm(TVEVLockParams{2, 1});
      pm.OpenDatabase({.AnsiName = FPath});
      TVEVPage page(&pm, nullptr);
      page.SetPageNo(pageNo);
      pm.InternalReadPage(page);
      EXPECT_EQ(page.PageData()[0], 0x6B);
      EXPECT_EQ(page.PageData()[page.PageDataSize() - 1], 0x6B);
      const int64_t pages = pm.GetTotalPageCount();
      EXPECT_GT(pages, pageNo);
      const int64_t length = pm.Layout().OffsetToFirstPage + pages * pm.PageSize();
      pm.CloseDatabase();
      EXPECT_EQ(int64_t(FileBytes().size()), length);
      ++working;
    } catch (const EVEVException& e) {
      // The cipher field names a cipher the crypto layer does not know.
      const bool unknownCipher = e.Message().starts_with("Error - unknown crypto algorithm");
      EXPECT_TRUE(damaged.count(e.NativeError()) || unknownCipher) << e.Message();
      ++refused;
    }
  }
  // Both outcomes occur: the flips reach fields that matter and fields that do not.
  EXPECT_GT(refused, 10);
  EXPECT_GT(working, 100);
}

TEST_F(DiskPageManagerTest, FileLengthFollowsThePageCount) {
  Create();
  auto bytes = FileBytes();
  bytes.resize(333 + 4096);  // two pages short
  WriteFileBytes(bytes);
  EXPECT_EQ(OpenCode(amReadOnly), 0);  // read-only: left as it is
  EXPECT_EQ(FileBytes().size(), 333u + 4096);
  // Read-write: a file shorter than its page count has lost its allocation maps; it is refused,
  // not zero-extended over them.
  EXPECT_EQ(OpenCode(amReadWrite), err::DatabaseHeaderCorrupted.Code);
  EXPECT_EQ(FileBytes(), bytes);
  Create();
  const auto whole = FileBytes();
  bytes = whole;
  bytes.resize(bytes.size() + 100, 7);  // bytes beyond the last page are cut off
  WriteFileBytes(bytes);
  EXPECT_EQ(OpenCode(amReadWrite), 0);
  EXPECT_EQ(FileBytes(), whole);
}

TEST_F(DiskPageManagerTest, PagesAreEncryptedUnlessExempt) {
  TVEVCryptoInfo crypto;
  crypto.CryptoAlgorithm = craBlowfish;
  crypto.CryptoMode = acmCBC;
  crypto.Password = "secret";
  {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.SetCryptoInfo(crypto);
    pm.CreateAndOpenDatabase({.AnsiName = FPath});
    EXPECT_TRUE(IsWipeFlagSet());
    struct {
      TVEVDBStateType StateType;
      uint16_t PageType;
    } kinds[] = {{dbstData, kPageTypeTableList},
                 {dbstFreeSpaceManager, kPageTypeNew},
                 {dbstData, kPageTypeActiveSessions},
                 {dbstIndex, 0}};
    pm.DirectAddPage();  // page 3 stays unwritten; the index page must not be a system page
    for (auto [stateType, pageType] : kinds) {
      TVEVPage page(&pm, nullptr);
      page.SetStateType(stateType);
      pm.InternalAddPage(page);
      TVEVDiskPageHeader::PutPageType(page.PageBuffer(), pageType);
      std::memset(page.PageData(), 0x5A, page.PageDataSize());
      if (stateType == dbstIndex) std::memset(page.PageBuffer(), 0x5A, 21);  // no page header
      pm.InternalWritePage(page);
    }
    pm.CloseDatabase();
  }
  auto bytes = FileBytes();
  auto pageAt = [&](int n) { return bytes.begin() + 333 + n * 4096; };
  ASSERT_EQ(bytes.size(), 333u + 8 * 4096);
  EXPECT_NE(std::memcmp(&*pageAt(4), "VESP", 4), 0);  // encrypted whole
  EXPECT_EQ(std::memcmp(&*pageAt(5), "VESP", 4), 0);  // free-space page: plain
  EXPECT_EQ(*(pageAt(5) + 100), 0x5A);
  EXPECT_EQ(std::memcmp(&*pageAt(6), "VESP", 4), 0);        // active-sessions page: plain
  EXPECT_NE(std::count(pageAt(7), pageAt(8), 0x5A), 4096);  // index page: encrypted

  TVEVDiskPageManager pm(TVEVLockParams{});
  TVEVCryptoInfo wrong = crypto;
  wrong.Password = "Secret";
  pm.SetCryptoInfo(wrong);
  EXPECT_EQ(CodeOf([&] { pm.OpenDatabase({.AnsiName = FPath}); }),
            err::DatabaseEncryptionKeyInvalid.Code);
  pm.SetCryptoInfo(crypto);
  pm.OpenDatabase({.AnsiName = FPath});
  for (int n : {4, 5, 6, 7}) {
    TVEVPage page(&pm, nullptr);
    page.SetPageNo(n);
    page.SetStateType(n == 5 ? dbstFreeSpaceManager : n == 7 ? dbstIndex : dbstData);
    pm.InternalReadPage(page);
    EXPECT_EQ(page.PageData()[50], 0x5A) << "page " << n;
  }
  std::vector<uint8_t> part(10);
  pm.ReadPagePart(part, 5, 100, TVEVPageCipher::Plain);
  EXPECT_EQ(part[0], 0x5A);
  EXPECT_EQ(CodeOf([&] { pm.ReadPagePart(part, 5, 4090, TVEVPageCipher::Plain); }),
            err::PagePartReadOutsidePage.Code);
}

TEST_F(DiskPageManagerTest, WritingAPageChecksItsHeader) {
  Create();
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = FPath, .Share = smExclusive});
  for (int i = 0; i < 5; ++i) pm.DirectAddPage();
  struct {
    int32_t PageNo;
    TVEVDBStateType StateType;
    int Code;
  } cases[] = {{7, dbstIndex, 0},
               {3, dbstIndex, err::PageWriteHeaderCorrupted.Code},
               {7, dbstData, err::PageWriteHeaderCorrupted.Code}};
  for (auto c : cases) {
    TVEVPage page(&pm, nullptr);
    page.AllocPageBuffer();
    std::memset(page.PageBuffer(), 1, page.BufferSize());  // no "VESP"
    page.SetPageNo(c.PageNo);
    page.SetStateType(c.StateType);
    EXPECT_EQ(CodeOf([&] { pm.InternalWritePage(page); }), c.Code) << c.PageNo;
  }
}

// ---- two processes ----

// Runs `child` in a forked process that reports through a pipe when it holds what it should,
// then waits until the parent closes its end.
class TChild {
 public:
  template <typename F>
  explicit TChild(F&& child) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    FPid = fork();
    if (FPid == 0) {
      close(up[0]);
      close(down[1]);
      char ok = child() ? 'y' : 'n';
      (void)!write(up[1], &ok, 1);
      char c;
      (void)!read(down[0], &c, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    FDown = down[1];
    char ok = 0;
    EXPECT_EQ(read(up[0], &ok, 1), 1);
    close(up[0]);
    FOk = ok == 'y';
  }
  ~TChild() {
    close(FDown);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
  bool Ok() const { return FOk; }

 private:
  pid_t FPid = -1;
  int FDown = -1;
  bool FOk = false;
};

TEST_F(DiskPageManagerTest, TwoProcessesShareOrExcludeEachOther) {
  Create();
  // The child holds the file through a plain file object: no engine threads are involved.
  auto holdFile = [this](TVEVShareMode share) {
    return [this, share] {
      static TVEVDatabaseFile file;
      try {
        file.OpenFile(FPath, u"", {.Share = share});
      } catch (...) {
        return false;
      }
      return true;
    };
  };
  {
    TChild child(holdFile(smShared));
    ASSERT_TRUE(child.Ok());
    EXPECT_EQ(OpenCode(amReadWrite, smShared), 0);  // shared beside shared
    // Exclusive while another process has it open.
    EXPECT_EQ(OpenCode(amReadWrite, smExclusive), err::FileOpenFailed.Code);
    TVEVDiskPageManager creator(TVEVLockParams{});
    EXPECT_EQ(CodeOf([&] { creator.CreateAndOpenDatabase({.AnsiName = FPath}); }),
              err::FileCreateFailed.Code);
    EXPECT_EQ(FileBytes().size(), 333u + 3 * 4096);  // not truncated
  }
  {
    TChild child(holdFile(smExclusive));
    ASSERT_TRUE(child.Ok());
    EXPECT_EQ(OpenCode(amReadWrite, smShared), err::FileOpenFailed.Code);
    EXPECT_EQ(OpenCode(amReadOnly, smShared), err::FileOpenFailed.Code);
  }
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = FPath, .Share = smExclusive});
  TChild child(holdFile(smShared));
  EXPECT_FALSE(child.Ok());  // and the reverse: no open beside an exclusive opener
}

TEST_F(DiskPageManagerTest, HeldLockByteTimesOutAfterTheLockTimeout) {
  Create();
  TChild child([this] {
    static TVEVDatabaseFile file;
    file.OpenFile(FPath, u"", {});
    return file.LockByte(1, TVEVLockMode::Exclusive, 330) &&
           file.LockByte(1, TVEVLockMode::Exclusive, 331);
  });
  ASSERT_TRUE(child.Ok());
  // 40 x 5 = 200 ms asked for; a lock timeout is never shorter than kMinLockTimeoutMs.
  TVEVDiskPageManager pm(TVEVLockParams{40, 5});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { pm.OpenDatabase({.AnsiName = FPath}); }),
            err::FreeSpaceLockFailedOnOpen.Code);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, kMinLockTimeoutMs - 10);
  EXPECT_LT(ms, kMinLockTimeoutMs + 3000);
  EXPECT_FALSE(pm.IsOpened());
}

TEST_F(DiskPageManagerTest, TableListLockIsSharedBetweenReaders) {
  Create();
  TChild child([this] {
    static TVEVDatabaseFile file;
    file.OpenFile(FPath, u"", {});
    return file.LockByte(1, TVEVLockMode::Shared, 331);
  });
  ASSERT_TRUE(child.Ok());
  TVEVDiskPageManager pm(TVEVLockParams{10, 2});
  pm.OpenDatabase({.AnsiName = FPath});
  {
    TVEVReservedLock shared = pm.TryLockTablesList(TVEVLockMode::Shared);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared.Unlock());
  }
  EXPECT_FALSE(pm.TryLockTablesList(TVEVLockMode::Exclusive));
  TVEVReservedLock storedFunctions = pm.TryLockStoredFunctionManager();
  EXPECT_TRUE(storedFunctions);
}

// ---- fault injection ----

// Fails the Nth write or flush of creating a database, for every N until creation needs fewer
// calls; then again with a crash that drops what was not flushed. Afterwards there is either no
// file or a database that opens.
TEST_F(DiskPageManagerTest, FailedWritesDuringCreationLeaveNoneOrAWorkingDatabase) {
  for (int kind = 0; kind < 2; ++kind) {
    for (bool crash : {false, true}) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " crash " << crash << " n " << n);
        std::filesystem::remove(FPath);
        TVEVFaultFileSystem fs;
        kind == 0 ? fs.FailNthWrite(n) : fs.FailNthFlush(n);
        {
          TVEVDiskDatabaseStorage database(&fs);
          try {
            database.CreateDatabase({.DatabaseFileName = FPath});
          } catch (const EVEVException&) {
          }
        }
        if (crash) fs.SimulateCrash();
        if (std::filesystem::exists(FPath)) {
          EXPECT_EQ(OpenCode(), 0);
        }
        if (fs.FailuresInjected() == 0) {
          EXPECT_TRUE(std::filesystem::exists(FPath));
          break;
        }
        ASSERT_LT(n, 100u);
      }
    }
  }
}

// A clean close makes the session's changes durable: a power loss right after it (the fault file
// system drops every write not flushed) keeps every table created before the close.
TEST_F(DiskPageManagerTest, ChangesSurviveAPowerLossAfterACleanClose) {
  TVEVFaultFileSystem fs;
  {
    TVEVDiskDatabaseStorage database(&fs);
    database.CreateDatabase({.DatabaseFileName = FPath});
    TVEVDiskOpenParams params{.DatabaseFileName = FPath};
    database.OpenDatabase(params);
    for (char16_t c = u'A'; c <= u'E'; ++c) database.CreateTableEntry(std::u16string(1, c), u"");
    database.CloseDatabase();
  }
  fs.SimulateCrash();
  TVEVDiskDatabaseStorage database;
  TVEVDiskOpenParams params{.DatabaseFileName = FPath};
  database.OpenDatabase(params);
  std::vector<std::u16string> tables;
  database.GetTablesList(tables);
  EXPECT_EQ(tables, (std::vector<std::u16string>{u"A", u"B", u"C", u"D", u"E"}));
  database.CloseDatabase();
}

// Table bytes keep the processes apart: a writer of table 5 in another process waits until this
// one lets go (and table 6 is free meanwhile), readers share, and the byte of a process that dies
// holding it goes with it.
TEST_F(DiskPageManagerTest, TableBytesKeepWritersOfOtherProcessesApart) {
  Create();
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = FPath});
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reports in one byte each: 'r' open, 'f' table 6 had at once, 'w' table 5 had after a wait
    // of at least 200 ms, 's' a shared hold of table 7 beside the parent's. Then holds table 8
    // and dies with it.
    ::close(ready[0]);
    ::close(done[1]);
    auto say = [&](char c) {
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    };
    TVEVDiskPageManager other(TVEVLockParams{});
    other.OpenDatabase({.AnsiName = FPath});
    say('r');
    char go = 0;
    if (::read(done[0], &go, 1) != 1) ::_exit(4);
    { TVEVTableFileLock six = other.LockTableAcrossProcesses(6, TVEVLockMode::Exclusive); }
    say('f');
    const auto start = std::chrono::steady_clock::now();
    {
      TVEVTableFileLock five = other.LockTableAcrossProcesses(5, TVEVLockMode::Exclusive);
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200)) say('w');
    }
    { TVEVTableFileLock seven = other.LockTableAcrossProcesses(7, TVEVLockMode::Shared); }
    say('s');
    TVEVTableFileLock eight = other.LockTableAcrossProcesses(8, TVEVLockMode::Exclusive);
    say('8');
    ::kill(::getpid(), SIGKILL);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  std::string heard;
  {
    TVEVTableFileLock five = pm.LockTableAcrossProcesses(5, TVEVLockMode::Exclusive);
    TVEVTableFileLock seven = pm.LockTableAcrossProcesses(7, TVEVLockMode::Shared);
    ASSERT_EQ(::write(done[1], "g", 1), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    heard += c;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  while (::read(ready[0], &c, 1) == 1) heard += c;
  ::close(ready[0]);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(heard, "fws8");
  const auto start = std::chrono::steady_clock::now();
  TVEVTableFileLock eight = pm.LockTableAcrossProcesses(8, TVEVLockMode::Exclusive);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(eight);
}

// A writer of another process waiting for a table byte is not overtaken by a new reader: a
// reader that comes after it waits until the writer has had the byte.
TEST_F(DiskPageManagerTest, ATableWriterWaitingIsNotOvertakenByLaterReaders) {
  Create();
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = FPath});
  auto first =
      std::make_unique<TVEVTableFileLock>(pm.LockTableAcrossProcesses(9, TVEVLockMode::Shared));
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(events[0]);
    TVEVDiskPageManager other(TVEVLockParams{});
    other.OpenDatabase({.AnsiName = FPath});
    TVEVTableFileLock writer = other.LockTableAcrossProcesses(9, TVEVLockMode::Exclusive);
    const char got = 'w';
    if (::write(events[1], &got, 1) != 1) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
  }
  ::close(events[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer waits by now
  std::atomic<bool> readerIn{false};
  std::thread later([&] {
    TVEVTableFileLock reader = pm.LockTableAcrossProcesses(9, TVEVLockMode::Shared);
    readerIn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(readerIn) << "a later reader overtook the waiting writer";
  first.reset();
  char c = 0;
  ASSERT_EQ(::read(events[0], &c, 1), 1);
  EXPECT_EQ(c, 'w');
  later.join();
  EXPECT_TRUE(readerIn);
  ::close(events[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vev
