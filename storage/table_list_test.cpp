#include "storage/table_list.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/types/view_defs.h"
#include "platform/database_file.h"
#include "storage/disk_database_data.h"
#include "storage/free_space_manager.h"
#include "storage/page.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// The database storage of the file, open.
class TOpenDatabase {
 public:
  explicit TOpenDatabase(const std::string& path, TVEVFileSystem* fs = nullptr,
                         bool exclusive = false)
      : FDb(fs),
        FParams({.DatabaseFileName = path, .LockParams = {200, 1}, .Exclusive = exclusive}) {
    FDb.OpenDatabase(FParams);
  }
  ~TOpenDatabase() {
    try {
      FDb.CloseDatabase();
    } catch (...) {
    }
  }
  TVEVDiskDatabaseStorage* operator->() { return &FDb; }
  TVEVDiskDatabaseStorage& Db() { return FDb; }

 private:
  TVEVDiskDatabaseStorage FDb;
  TVEVDiskOpenParams FParams;
};

// prefix followed by one character.
std::u16string Named(std::u16string prefix, int ch) {
  prefix.push_back(static_cast<char16_t>(ch));
  return prefix;
}

std::vector<std::u16string> TablesOf(TVEVDiskDatabaseStorage& db) {
  std::vector<std::u16string> list;
  db.GetTablesList(list);
  return list;
}

class TableListTest : public test::TempFolderTest {
 protected:
  void Create(uint32_t pageSize = 4096, uint32_t maxSessions = 2) {
    TVEVDiskDatabaseStorage db;
    TVEVOptions options;
    options.PageSize = pageSize;
    options.MaxSessionCount = maxSessions;
    db.CreateDatabase({.DatabaseFileName = FPath, .Options = options});
  }
  std::vector<uint8_t> FileBytes(const std::string& path = "") {
    return test::ReadFileBytes(path.empty() ? FPath : path);
  }
  void WriteFileBytes(const std::vector<uint8_t>& bytes, const std::string& path = "") {
    test::WriteFileBytes(path.empty() ? FPath : path, bytes);
  }
  // A database of 256-byte pages with tables One and Two and view V on One.
  void CreateWithTwoTablesAndAView() {
    Create(256);
    TOpenDatabase db(FPath);
    db->CreateTableEntry(u"One", u"first table");
    db->CreateTableEntry(u"Two", u"");
    db->CreateView(TVEVViewDef(u"V", u"select * from One", TVEVObjectNameArray({u"One"}),
                               std::nullopt, false, u""));
  }
  // A database of 128-byte pages with `count` tables, each with a comment long enough to take
  // the list's chain over several pages (Table0, Table1, ...).
  void CreateWithCommentedTables(int count) {
    Create(128);
    const std::u16string comment(60, u'c');
    TOpenDatabase db(FPath);
    for (int i = 0; i < count; ++i) db->CreateTableEntry(Named(u"Table", u'0' + i), comment);
  }

  static size_t PageOffset(int32_t pageNo, size_t pageSize = 4096) {
    return 333 + size_t(pageNo) * pageSize;
  }

  const std::string FPath = File("db.adb");
};

// Page `pageNo` of a new database as the format describes it: an internal file page of the given
// type with the file header and `data`, zeros behind.
std::vector<uint8_t> GoldenFilePage(uint16_t pageType, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> page(4096, 0);
  const uint8_t header[21] = {'V',
                              'E',
                              'S',
                              'P',
                              0xFF,
                              0xFF,
                              0xFF,
                              0xFF,
                              0xFF,
                              0xFF,
                              0xFF,
                              0xFF,
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(pageType),
                              0,
                              0,
                              0,
                              0};
  std::memcpy(page.data(), header, sizeof header);
  const uint8_t fileHeader[10] = {'V', 'E', 'S', 'F', static_cast<uint8_t>(data.size()),
                                  0,   0,   0,   0,   0};
  std::memcpy(page.data() + 21, fileHeader, sizeof fileHeader);
  std::copy(data.begin(), data.end(), page.begin() + 31);
  return page;
}

TEST_F(TableListTest, NewDatabaseHasTheSystemFilesOnPagesThreeToSix) {
  Create();
  const auto bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 333u + 7 * 4096);
  auto page = [&](int32_t n) {
    return std::vector<uint8_t>(bytes.begin() + long(PageOffset(n)),
                                bytes.begin() + long(PageOffset(n + 1)));
  };
  // Directory entries (4, 2), (5, 1), (6, 3): active sessions, table list, stored functions.
  EXPECT_EQ(page(3), GoldenFilePage(5, {4, 0, 0, 0, 2, 5, 0, 0, 0, 1, 6, 0, 0, 0, 3}));
  // Two session slots, never written.
  EXPECT_EQ(page(4), GoldenFilePage(6, {0, 0}));
  EXPECT_EQ(page(5), GoldenFilePage(7, {}));
  EXPECT_EQ(page(6), GoldenFilePage(17, {}));
  // The table list header stays zero.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 310, bytes.begin() + 322),
            std::vector<uint8_t>(12, 0));

  TOpenDatabase db(FPath);
  const TVEVSystemDirectory& dir = *db->SystemDirectory();
  EXPECT_EQ(dir.Items(),
            (std::vector<TVEVSystemDirectoryListItem>{
                {4, dbftActiveSessionsList}, {5, dbftTablesList}, {6, dbftStoredFunctionManager}}));
  EXPECT_EQ(db->ActiveSessionsFile()->SlotCount(), 2u);
  EXPECT_EQ(db->StoredFunctionFilePageNo(), 6);
  EXPECT_TRUE(TablesOf(db.Db()).empty());
}

TEST_F(TableListTest, ItemsAndStatesHaveTheirStoredForm) {
  TVEVTableListItem item;
  item.TableNameCRC = 0x2E4D55B9;
  item.TableID = 0x01020304;
  item.TableStateAddress = {7, 0x30};
  item.CreationDate = 2.0;
  item.MetaDataFilePageNo = 8;
  item.MostUpdatedDataFilePageNo = 9;
  item.LockFilePageNo = -1;
  uint8_t bytes[34];
  item.Save(bytes);
  const uint8_t golden[34] = {0xB9, 0x55, 0x4D, 0x2E, 4, 3, 2,    1,    7,    0,    0, 0,
                              0x30, 0,    0,    0,    0, 0, 0,    0,    0,    0x40, 8, 0,
                              0,    0,    9,    0,    0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(bytes, golden, 34));
  EXPECT_EQ(TVEVTableListItem::Load(golden), item);

  TVEVTableState state{0x11223344, 5, 0x0102, 3, 1.0};
  uint8_t slot[16];
  SaveTableStateBytes(state, slot);
  const uint8_t goldenSlot[16] = {0x44, 0x33, 0x22, 0x11, 5, 0x02, 0x01, 3,
                                  0,    0,    0,    0,    0, 0,    0xF0, 0x3F};
  EXPECT_EQ(0, std::memcmp(slot, goldenSlot, 16));
  EXPECT_EQ(LoadTableStateBytes(goldenSlot), state);
}

TEST_F(TableListTest, AddRenameRemoveIgnoringCaseAndSurvivingAnotherProcess) {
  Create();
  double secondDate = 0, thirdDate = 0;
  TVEVRecordID thirdSlot;
  {
    TOpenDatabase db(FPath);
    db->CreateTableEntry(u"Alpha", u"first");
    secondDate = db->CreateTableEntry(u"Beta", u"").CreationDate;
    const TVEVTableListItem third =
        db->CreateTableEntry(u"Gamma", u"third", TVEVTableState{7, 1, 0, 0, 3.5});
    thirdDate = third.CreationDate;
    thirdSlot = third.TableStateAddress;
    EXPECT_NE(secondDate, 0);
    EXPECT_EQ(CodeOf([&] { db->CreateTableEntry(u"ALPHA", u""); }),
              err::TablesListTableExists.Code);
    EXPECT_TRUE(db->TableExists(u"gamma"));
    EXPECT_EQ(db->GetTableComment(u"GAMMA"), u"third");
    EXPECT_EQ(db->GetTableState(u"gAmMa").TableState, 7u);
    EXPECT_EQ(db->GetTableState(u"missing"), TVEVTableState{});

    db->RenameTableEntry(u"alpha", u"Delta");
    EXPECT_EQ(CodeOf([&] { db->RenameTableEntry(u"delta", u"GAMMA"); }),
              err::CatalogueTableNameInUse.Code);
    EXPECT_EQ(CodeOf([&] { db->RenameTableEntry(u"nothing", u"x"); }),
              err::TablesListTableMissing.Code);
    db->RenameTableEntry(u"delta", u"DELTA");  // letter case alone
    db->DeleteTableEntry(u"beta");
    EXPECT_EQ(CodeOf([&] { db->DeleteTableEntry(u"beta"); }), err::TablesListTableMissing.Code);
    db->SetTableComment(u"delta", u"renamed");
  }
  // Another process opens the file and finds the catalogue as it was left.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      TOpenDatabase db(FPath);
      TVEVTableListItem item;
      const bool ok = TablesOf(db.Db()) == std::vector<std::u16string>{u"DELTA", u"Gamma"} &&
                      db->GetTableComment(u"Delta") == u"renamed" &&
                      db->GetTableItemIfExists(NameChecksum(u"GAMMA"), u"gamma", item) &&
                      item.CreationDate == thirdDate && item.TableStateAddress == thirdSlot &&
                      db->GetTableState(u"gamma") == TVEVTableState{7, 1, 0, 0, 3.5} &&
                      !db->TableExists(u"Beta");
      status = ok ? 0 : 2;
    } catch (...) {
      status = 3;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A shared opener reads the catalogue again once another process has saved it.
TEST_F(TableListTest, SharedOpenerSeesChangesOfAnotherProcess) {
  Create();
  TOpenDatabase db(FPath);
  db->CreateTableEntry(u"Parent", u"");
  ASSERT_EQ(TablesOf(db.Db()).size(), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      TOpenDatabase other(FPath);
      other->CreateTableEntry(u"Child", u"");
      other->RenameTableEntry(u"parent", u"Renamed");
      status = 0;
    } catch (...) {
      status = 3;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(TablesOf(db.Db()), (std::vector<std::u16string>{u"Renamed", u"Child"}));
}

TEST_F(TableListTest, StateSlotsAreReusedAndEmptyStatePagesReleased) {
  Create();
  TOpenDatabase db(FPath);
  const TVEVTableListItem a = db->CreateTableEntry(u"A", u"");
  const TVEVTableListItem b = db->CreateTableEntry(u"B", u"");
  EXPECT_EQ(a.TableStateAddress, (TVEVRecordID{7, 0}));
  EXPECT_EQ(b.TableStateAddress, (TVEVRecordID{7, 16}));
  db->DeleteTableEntry(u"A");
  EXPECT_EQ(db->CreateTableEntry(u"C", u"").TableStateAddress, (TVEVRecordID{7, 0}));
  const int32_t pages = db->GetTotalPageCount();
  db->DeleteTableEntry(u"B");
  db->DeleteTableEntry(u"C");
  // The only state page fell free and, standing last, left the file.
  EXPECT_EQ(db->GetTotalPageCount(), pages - 1);
  EXPECT_TRUE(db->TableListFile()->StatePages().empty());
}

// With 200-byte pages a state page has 12 slots: two map bytes per page, the last four bits
// unused. Every table must still get a slot of its own.
TEST_F(TableListTest, PageSizeNotAMultipleOf128KeepsSlotsApart) {
  Create(200);
  TOpenDatabase db(FPath);
  std::set<std::pair<int32_t, uint16_t>> slots;
  for (int i = 0; i < 30; ++i) {
    const auto item =
        db->CreateTableEntry(Named(u"T", u'A' + i), u"", TVEVTableState{uint32_t(i), 0, 0, 0, 0});
    EXPECT_LT(item.TableStateAddress.PageItemNo, 12 * 16);
    EXPECT_TRUE(
        slots.insert({item.TableStateAddress.PageNo, item.TableStateAddress.PageItemNo}).second);
  }
  EXPECT_EQ(db->TableListFile()->StatePages().size(), 3u);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(db->GetTableState(Named(u"T", u'A' + i)).TableState, uint32_t(i));
  // A freed slot on the first page is the next one handed out.
  TVEVTableListItem freed;
  ASSERT_TRUE(db->GetTableItemIfExists(NameChecksum(u"TE"), u"TE", freed));
  db->DeleteTableEntry(u"TE");
  EXPECT_EQ(db->CreateTableEntry(u"New", u"").TableStateAddress, freed.TableStateAddress);
}

TEST_F(TableListTest, ViewsSurviveTheLastTableAndAreMatchedByName) {
  // Two names with the same checksum: a view must not hide a table of the other name.
  ASSERT_EQ(NameChecksum(u"VFTXROPMFJ"), NameChecksum(u"VMOVKQDVST"));
  Create();
  {
    TOpenDatabase db(FPath);
    db->CreateTableEntry(u"Base", u"");
    db->CreateView(TVEVViewDef(u"VFTXROPMFJ", u"select * from Base", TVEVObjectNameArray({u"Base"}),
                               std::nullopt, false, u"on base"));
    db->CreateView(TVEVViewDef(u"Upper", u"select * from VFTXROPMFJ",
                               TVEVObjectNameArray({u"vftxropmfj"}), std::nullopt, false, u""));
    EXPECT_FALSE(db->TableExists(u"VMOVKQDVST"));
    db->CreateTableEntry(u"VMOVKQDVST", u"");
    EXPECT_EQ(CodeOf([&] { db->CreateTableEntry(u"upper", u""); }),
              err::TablesListTableExists.Code);
    EXPECT_EQ(
        CodeOf([&] { db->CreateView(TVEVViewDef(u"BASE", u"", {}, std::nullopt, false, u"")); }),
        err::TablesListViewNameInUse.Code);
    EXPECT_EQ(CodeOf([&] { db->DeleteTableEntry(u"Base"); }),
              err::TablesListTableReferencedByViews.Code);
    EXPECT_EQ(CodeOf([&] { db->DropView(u"vftxropmfj", false); }),
              err::TablesListViewReferenced.Code);
    db->DeleteTableEntry(u"VMOVKQDVST");
  }
  {
    TOpenDatabase db(FPath);
    EXPECT_EQ(TablesOf(db.Db()), (std::vector<std::u16string>{u"Base", u"VFTXROPMFJ", u"Upper"}));
    EXPECT_EQ(db->GetTableComment(u"vftxropmfj"), u"on base");
    const auto info = db->GetTablesInfo(true);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].TableName, u"Base");
    EXPECT_EQ(info[1].TableName, u"Upper");
    EXPECT_EQ(info[1].TableState.LastTableOperation, ltoCreateView);
    // Dropping the last table with cascade takes its views along, transitively.
    db->DeleteTableEntry(u"Base", true);
    EXPECT_TRUE(TablesOf(db.Db()).empty());
    db->CreateView(TVEVViewDef(u"Lonely", u"select 1", {}, std::nullopt, false, u""));
  }
  TOpenDatabase db(FPath);
  EXPECT_EQ(TablesOf(db.Db()), std::vector<std::u16string>{u"Lonely"});
  ASSERT_NE(db->FindView(u"LONELY"), nullptr);
  EXPECT_EQ(db->FindView(u"LONELY")->FSelectStatement, u"select 1");
  db->DropView(u"lonely", false);
  EXPECT_TRUE(TablesOf(db.Db()).empty());
}

// Fails the Nth write (and the Nth flush) of each catalogue change for every N. The change either
// happens or not, and the file reopens with the catalogue before or after it, or reports
// the damage with the engine's error.
TEST_F(TableListTest, FailedWritesLeaveAConsistentCatalogue) {
  Create(128);
  std::vector<std::u16string> start;
  {
    TOpenDatabase db(FPath);
    for (int i = 0; i < 9; ++i) db->CreateTableEntry(Named(u"Table", u'0' + i), u"c");
    start = TablesOf(db.Db());
  }
  const auto pristine = FileBytes();
  struct Change {
    const char* name;
    void (*run)(TVEVDiskDatabaseStorage&);
  };
  const Change changes[] = {
      {"create", [](TVEVDiskDatabaseStorage& db) { db.CreateTableEntry(u"Extra", u"x"); }},
      {"rename",
       [](TVEVDiskDatabaseStorage& db) { db.RenameTableEntry(u"table3", u"Longer name"); }},
      {"delete", [](TVEVDiskDatabaseStorage& db) { db.DeleteTableEntry(u"table8"); }},
  };
  for (const Change& change : changes) {
    std::vector<std::u16string> after;
    {
      WriteFileBytes(pristine);
      TOpenDatabase db(FPath);
      change.run(db.Db());
      after = TablesOf(db.Db());
    }
    for (bool flush : {false, true}) {
      int reported = 0;
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << change.name << (flush ? " flush " : " write ") << n);
        WriteFileBytes(pristine);
        TVEVFaultFileSystem fs;
        bool failed = false;
        {
          TOpenDatabase db(FPath, &fs);
          flush ? fs.FailNthFlush(n) : fs.FailNthWrite(n);
          try {
            change.run(db.Db());
            db->FlushFileBuffers();
          } catch (const EVEVException&) {
            failed = true;
            ++reported;
          }
        }
        // A failure injected while closing (after the change) is not the change's to report.
        const bool injected = fs.FailuresInjected() > 0;
        try {
          TOpenDatabase db(FPath);
          const auto tables = TablesOf(db.Db());
          EXPECT_TRUE(tables == start || tables == after);
          if (!failed) {
            EXPECT_EQ(tables, after);
          }
        } catch (const EVEVException&) {
          // Reported damage is acceptable; a crash or a wrong catalogue is not.
        }
        if (!injected) break;
      }
      EXPECT_GT(reported, 0) << change.name;
    }
  }
}

// A save that shortens the list's chain and fails before its header is written leaves every page
// of the old chain allocated: another opener that loaded the list earlier still follows that
// chain (the header's state has not moved) and writes it on its next change.
TEST_F(TableListTest, ChainPagesLeftOverByASaveOutliveTheOldHeader) {
  CreateWithCommentedTables(10);
  const auto pristine = FileBytes();
  int headerKept = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "write " << n);
    WriteFileBytes(pristine);
    TVEVFaultFileSystem fs;
    std::vector<std::u16string> expected;
    {
      TOpenDatabase writer(FPath, &fs);
      TOpenDatabase other(FPath);
      expected = TablesOf(other.Db());
      const int32_t freeBefore = writer->GetFreePageCount();
      const uint32_t stateBefore = writer->PageManager()->ReadTLHeader().State;
      fs.FailNthWrite(n);
      try {
        writer->DeleteTableEntry(u"Table4");
        expected.erase(std::find(expected.begin(), expected.end(), u"Table4"));
      } catch (const EVEVException&) {
      }
      fs.FailNthWrite(0);
      if (writer->PageManager()->ReadTLHeader().State == stateBefore) {
        ++headerKept;
        EXPECT_EQ(writer->GetFreePageCount(), freeBefore);
      }
      // The other opener changes the list from what it loaded, and takes pages for new tables.
      for (int i = 0; i < 6; ++i) {
        other->CreateTableEntry(Named(u"Late", u'0' + i), std::u16string(60, u'c'));
        expected.push_back(Named(u"Late", u'0' + i));
      }
    }
    TOpenDatabase db(FPath);
    auto tables = TablesOf(db.Db());
    std::sort(tables.begin(), tables.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tables, expected);
    if (fs.FailuresInjected() == 0) break;
  }
  EXPECT_GT(headerKept, 0);
}

// Pages in use by the database as its free-space header counts them.
int32_t PagesInUse(TVEVDiskDatabaseStorage& db) {
  return db.GetTotalPageCount() - db.GetFreePageCount();
}

// A drop either lands whole or changes nothing. Shortening the list's chain frees pages, so the
// save needs the free-space lock: held by another open file, the drop is refused before anything
// is written, and goes through once the lock is free.
TEST_F(TableListTest, DropThatCannotLockTheFreeSpaceChangesNothing) {
  CreateWithCommentedTables(10);
  TOpenDatabase db(FPath);
  const auto before = TablesOf(db.Db());
  const uint32_t state = db->PageManager()->ReadTLHeader().State;
  const int32_t inUse = PagesInUse(db.Db());
  {
    TVEVDiskPageManager holder(TVEVLockParams{200, 1});
    holder.OpenDatabase({.AnsiName = FPath, .Share = smShared});
    TVEVReservedLock freeSpace =
        holder.LockFreeSpaceManager(TVEVLockMode::Exclusive, err::FreeSpaceSharedLockFailed);
    EXPECT_EQ(CodeOf([&] { db->DeleteTableEntry(u"Table4"); }),
              err::FreeSpaceFreePagesLockFailed.Code);
  }
  EXPECT_EQ(db->PageManager()->ReadTLHeader().State, state);
  EXPECT_EQ(TablesOf(db.Db()), before);
  EXPECT_EQ(PagesInUse(db.Db()), inUse);
  EXPECT_EQ(db->PageManager()->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});

  db->DeleteTableEntry(u"Table4");
  EXPECT_EQ(TablesOf(db.Db()).size(), before.size() - 1);
  EXPECT_LT(PagesInUse(db.Db()), inUse);
  EXPECT_EQ(db->PageManager()->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
}

// Every read of a catalogue change fails in turn (among them the free-space header read again
// under the lock): afterwards the change either raised and the catalogue and the maps are as
// before, or it succeeded and left the pages in use that the change without faults leaves. The
// drop shortens the list's chain; the create needs a new state page (eight slots of a 128-byte
// page are taken) and a longer chain.
TEST_F(TableListTest, FailedReadsDuringAChangeLeaveItWholeOrUndone) {
  CreateWithCommentedTables(8);
  const auto pristine = FileBytes();
  struct Change {
    const char* name;
    void (*run)(TVEVDiskDatabaseStorage&);
  };
  const Change changes[] = {
      {"drop", [](TVEVDiskDatabaseStorage& db) { db.DeleteTableEntry(u"Table4"); }},
      {"create",
       [](TVEVDiskDatabaseStorage& db) {
         db.CreateTableEntry(u"Extra", std::u16string(60, u'x'));
       }},
  };
  for (const Change& change : changes) {
    std::vector<std::u16string> start, after;
    int32_t inUseBefore, inUseAfter;
    {
      WriteFileBytes(pristine);
      TOpenDatabase db(FPath);
      start = TablesOf(db.Db());
      inUseBefore = PagesInUse(db.Db());
      change.run(db.Db());
      after = TablesOf(db.Db());
      inUseAfter = PagesInUse(db.Db());
    }
    ASSERT_NE(inUseAfter, inUseBefore) << change.name;
    int reported = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << change.name << " read " << n);
      ASSERT_LT(n, 200u);
      WriteFileBytes(pristine);
      TVEVFaultFileSystem fs;
      bool failed = false;
      {
        TOpenDatabase db(FPath, &fs);
        fs.FailNthRead(n);
        try {
          change.run(db.Db());
        } catch (const EVEVException& e) {
          failed = true;
          ++reported;
          std::cout << "DEBUG " << n << " " << e.Message() << "\n";
        }
        fs.FailNthRead(0);
      }
      TOpenDatabase db(FPath);
      EXPECT_EQ(TablesOf(db.Db()), failed ? start : after);
      EXPECT_EQ(PagesInUse(db.Db()), failed ? inUseBefore : inUseAfter);
      EXPECT_EQ(db->PageManager()->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
      if (fs.FailuresInjected() == 0) break;
    }
    EXPECT_GT(reported, 0) << change.name;
  }
}

// Flipping any byte of the system directory or the table list gives the engine's error or a
// catalogue that still loads, never a crash.
TEST_F(TableListTest, DamagedDirectoryAndListRaiseTheEngineError) {
  CreateWithTwoTablesAndAView();
  const auto pristine = FileBytes();
  const size_t pageSize = 256;
  int errors = 0;
  for (int32_t pageNo : {3, 5}) {
    for (size_t at = 0; at < pageSize; ++at) {
      auto bytes = pristine;
      bytes[PageOffset(pageNo, pageSize) + at] ^= 0x5A;
      WriteFileBytes(bytes);
      try {
        TOpenDatabase db(FPath);
        db->GetTablesInfo(false);
        db->CreateTableEntry(u"Three", u"");
      } catch (const EVEVException&) {
        ++errors;
      }
    }
  }
  EXPECT_GT(errors, 0);

  // Specific damage: a state address outside the file and two tables on one slot.
  auto withItem = [&](size_t itemIndex, size_t field, std::vector<uint8_t> value) {
    auto bytes = pristine;
    // names (8 + 2 x (4 + 6)) and comments (8 + 4 + 22 + 4) precede the items.
    const size_t items = PageOffset(5, pageSize) + 31 + 28 + 38;
    std::copy(value.begin(), value.end(), bytes.begin() + long(items + 34 * itemIndex + field));
    WriteFileBytes(bytes);
    TOpenDatabase db(FPath);
    return CodeOf([&] { TablesOf(db.Db()); });
  };
  EXPECT_EQ(withItem(1, 8, {0x00, 0x00, 0x01, 0x00}), err::TablesListCorrupted.Code);
  // A state address on the system directory (page 3) or on the list's own page (5): accepted,
  // the next state written there would destroy the structure for good.
  EXPECT_EQ(withItem(1, 8, {0x03, 0x00, 0x00, 0x00}), err::TablesListCorrupted.Code);
  EXPECT_EQ(withItem(1, 8, {0x05, 0x00, 0x00, 0x00}), err::TablesListCorrupted.Code);
  EXPECT_EQ(withItem(1, 12, {0x00}), err::TablesListCorrupted.Code);
  EXPECT_EQ(withItem(1, 12, {0x08}), err::TablesListCorrupted.Code);
  // The directory must list at least two files.
  auto bytes = pristine;
  bytes[PageOffset(3, pageSize) + 25] = 5;
  WriteFileBytes(bytes);
  EXPECT_EQ(CodeOf([&] { TOpenDatabase db(FPath); }), err::SystemDirectoryTooFewFiles.Code);
}

// A state slot must sit on a page of its own that the maps hold in use: not on another chain
// (with 1000 session slots the active-sessions file continues past the fixed pages), not on a
// page marked free.
TEST_F(TableListTest, StateOnAPageNotItsOwnIsRefused) {
  Create(256, 1000);
  int32_t listPage, sessionPage, statePage;
  {
    TOpenDatabase db(FPath);
    db->CreateTableEntry(u"One", u"");
    listPage = db->TableListFile()->File().StartPageNo();
    sessionPage = db->ActiveSessionsFile()->Pages().back();
    statePage = db->TableListFile()->StatePages().at(0);
  }
  ASSERT_GT(sessionPage, 6);
  const auto pristine = FileBytes();
  // names (8 + 4 + 6) and comments (8 + 4) precede the item; its state page is at byte 8.
  auto onSessionPage = pristine;
  const size_t item = PageOffset(listPage, 256) + 31 + 18 + 12;
  ASSERT_EQ(onSessionPage[item + 8], statePage);
  onSessionPage[item + 8] = static_cast<uint8_t>(sessionPage);
  // The PFS page (page 0) keeps one bit per page after its 21-byte page header.
  auto markedFree = pristine;
  markedFree[PageOffset(0, 256) + 21 + size_t(statePage) / 8] &= ~uint8_t(1u << (statePage % 8));
  for (const auto& bytes : {onSessionPage, markedFree}) {
    WriteFileBytes(bytes);
    TOpenDatabase db(FPath);
    EXPECT_EQ(CodeOf([&] { TablesOf(db.Db()); }), err::TablesListCorrupted.Code);
  }
}

// Unreadable view definitions cost the views, never the tables: the list loads without views,
// says why, and the next change stores the list without them.
TEST_F(TableListTest, UnreadableViewsLeaveTheTables) {
  CreateWithTwoTablesAndAView();
  // Page 5 holds the list: page and file headers, names, comments, two items, then the views.
  const size_t views = PageOffset(5, 256) + 31 + 28 + 38 + 2 * 34;
  for (const std::vector<uint8_t>& count : {std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F},
                                            std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00}}) {
    SCOPED_TRACE(test::ToHex(count));
    auto bytes = FileBytes();
    std::copy(count.begin(), count.end(), bytes.begin() + long(views));
    WriteFileBytes(bytes);
    {
      TOpenDatabase db(FPath);
      EXPECT_EQ(TablesOf(db.Db()), (std::vector<std::u16string>{u"One", u"Two"}));
      EXPECT_FALSE(db->TableListFile()->ViewsLoadFailure().empty());
      EXPECT_FALSE(db->FindView(u"V"));
      db->CreateTableEntry(u"Three", u"");
    }
    TOpenDatabase db(FPath);
    EXPECT_EQ(TablesOf(db.Db()), (std::vector<std::u16string>{u"One", u"Two", u"Three"}));
    EXPECT_TRUE(db->TableListFile()->ViewsLoadFailure().empty());
    db->DeleteTableEntry(u"Three");
    db->CreateView(TVEVViewDef(u"V", u"select * from One", TVEVObjectNameArray({u"One"}),
                               std::nullopt, false, u""));
  }
}

TEST_F(TableListTest, CatalogueOfAClosedDatabaseIsRefused) {
  TVEVDiskDatabaseStorage db;
  std::vector<std::u16string> list;
  EXPECT_EQ(CodeOf([&] { db.GetTablesList(list); }), err::CatalogueClosed.Code);
  EXPECT_EQ(CodeOf([&] { TVEVTableListFile(nullptr); }), err::FilePageManagerNil.Code);
}

}  // namespace
}  // namespace vev
