#include "storage/allocation_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/le_bytes.h"
#include "storage/disk_database_data.h"
#include "storage/free_space_manager.h"
#include "storage/page.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr uint32_t kPageSize = 256;
constexpr int32_t kPerPFS = (kPageSize - kPageHeaderSize) * 8;  // 1880 pages per PFS page
constexpr size_t kFSMHeaderAt = 298;
constexpr size_t kFirstPageAt = 333;

size_t PageAt(int32_t pageNo) { return kFirstPageAt + size_t(pageNo) * kPageSize; }
size_t MapByteAt(int32_t mapPageNo, int32_t bit) {
  return PageAt(mapPageNo) + kPageHeaderSize + size_t(bit) / 8;
}
uint8_t BitMask(int32_t bit) { return uint8_t(1u << (bit % 8)); }

class TOpenDatabase {
 public:
  TOpenDatabase(const std::string& path, bool exclusive)
      : FParams({.DatabaseFileName = path, .LockParams = {200, 1}, .Exclusive = exclusive}) {
    FDb.OpenDatabase(FParams);
  }
  ~TOpenDatabase() {
    try {
      FDb.CloseDatabase();
    } catch (...) {
    }
  }
  TVEVDiskDatabaseStorage& Db() { return FDb; }
  TVEVDiskPageManager& Pm() { return *FDb.PageManager(); }

  TVEVReachablePages Walk() {
    TVEVReachablePages pages(Pm().GetTotalPageCount());
    CollectReachablePages(FDb, pages);
    return pages;
  }
  TVEVAllocationRepair Repair() { return RepairAllocationMaps(Pm(), Walk()); }
  // What the maps say against themselves, and what the free-space manager finds.
  std::vector<std::string> MapProblems() {
    std::vector<std::string> problems;
    try {
      problems = Pm().FreeSpaceManager().CheckMaps();
    } catch (const EVEVException& e) {
      problems.push_back(e.Message());  // a damaged map page
    }
    TVEVReservedLock lock =
        Pm().LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
    for (const std::string& line : TVEVStoredMaps(Pm()).Verify()) problems.push_back(line);
    return problems;
  }
  // Pages marked in use that nothing reaches, and reached pages marked free.
  std::vector<int32_t> Disagreements() {
    const TVEVReachablePages pages = Walk();
    EXPECT_EQ(pages.Problems(), std::vector<std::string>{});
    TVEVReservedLock lock =
        Pm().LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
    const TVEVStoredMaps maps(Pm());
    std::vector<int32_t> out;
    for (int32_t p = 0; p < maps.Header().TotalPageCount; ++p)
      if (maps.InUse(p) != pages.Contains(p)) out.push_back(p);
    return out;
  }

 private:
  TVEVDiskDatabaseStorage FDb;
  TVEVDiskOpenParams FParams;
};

class AllocationRepairTest : public test::TempFolderTest {
 public:  // the damage table below works on the fixture
  // A database with two tables (one state page) and a dropped third.
  void Create() {
    TVEVDiskDatabaseStorage db;
    TVEVOptions options;
    options.PageSize = kPageSize;
    db.CreateDatabase({.DatabaseFileName = FPath, .Options = options});
    TOpenDatabase open(FPath, false);
    open.Db().CreateTableEntry(u"One", u"");
    open.Db().CreateTableEntry(u"Two",
                               u"a comment long enough to need more pages of the list "
                               u"file, so that its chain is more than one page long");
    open.Db().CreateTableEntry(u"Three", u"");
    open.Db().DeleteTableEntry(u"Three");
  }
  std::vector<uint8_t> Bytes() { return test::ReadFileBytes(FPath); }
  void Write(const std::vector<uint8_t>& bytes) { test::WriteFileBytes(FPath, bytes); }
  int32_t TotalPages() { return int32_t(GetLE32(Bytes().data() + kFSMHeaderAt)); }

  const std::string FPath = File("db.adb");
};

// A sound file is left byte for byte as it was, also after the tail was cut below a PFS page
// (which leaves that page's GAM bit behind) and with pages freed in the middle.
TEST_F(AllocationRepairTest, SoundFileIsNotWritten) {
  Create();
  {
    TOpenDatabase db(FPath, true);
    TVEVPageArray pages;
    db.Pm().AddPages(pages, kPerPFS + 20, true);
    db.Pm().RemovePages(pages, 0);
    TVEVPageArray middle;
    db.Pm().AddPages(middle, 30, false);
    db.Db().CreateTableEntry(u"Four", u"");
    db.Pm().RemovePages(middle, 0);
  }
  const std::vector<uint8_t> before = Bytes();
  TOpenDatabase db(FPath, true);
  EXPECT_EQ(db.MapProblems(), std::vector<std::string>{});
  EXPECT_EQ(db.Disagreements(), std::vector<int32_t>{});
  const TVEVAllocationRepair repair = db.Repair();
  EXPECT_FALSE(repair.Changed());
  db.Db().CloseDatabase();
  EXPECT_EQ(Bytes(), before);
}

struct TDamageCase {
  const char* Name;
  // Damages the closed file; may open it to leak pages. Fills in the pages the repair must free.
  std::function<void(AllocationRepairTest&, std::vector<int32_t>& leaked)> Damage;
  // What the repair must report beyond the freed pages.
  std::function<void(const TVEVAllocationRepair&)> Expect;
};

TEST_F(AllocationRepairTest, RepairLeavesConsistentMapsAndFreesExactlyTheLeakedPages) {
  const std::vector<TDamageCase> cases = {
      {"FreePageCount drifted",
       [](AllocationRepairTest& t, std::vector<int32_t>&) {
         auto bytes = t.Bytes();
         PutLE32(bytes.data() + kFSMHeaderAt + 4, GetLE32(bytes.data() + kFSMHeaderAt + 4) + 2);
         t.Write(bytes);
       },
       [](const TVEVAllocationRepair& r) {
         EXPECT_EQ(r.Before.FreePageCount, r.After.FreePageCount + 2);
         EXPECT_EQ(r.GAMBitsFixed + r.SGAMBitsFixed, 0);
       }},
      {"GAM and SGAM bits lag the PFS bits",
       [](AllocationRepairTest& t, std::vector<int32_t>&) {
         auto bytes = t.Bytes();
         // Extent 0 holds pages in use; whether it is full or not, its SGAM bit turns wrong.
         bytes[MapByteAt(1, 0)] &= uint8_t(~BitMask(0));
         bytes[MapByteAt(2, 0)] ^= BitMask(0);
         t.Write(bytes);
       },
       [](const TVEVAllocationRepair& r) {
         EXPECT_EQ(r.GAMBitsFixed, 1);
         EXPECT_EQ(r.SGAMBitsFixed, 1);
         EXPECT_EQ(r.Before.FreePageCount, r.After.FreePageCount);
       }},
      {"pages allocated that nothing reaches, in the middle and at the end",
       [](AllocationRepairTest& t, std::vector<int32_t>& leaked) {
         TOpenDatabase db(t.FPath, true);
         TVEVPageArray pages;
         db.Pm().AddPages(pages, 3, false);
         // More tables than the state page has slots: a new state page after the leak.
         for (char16_t c = u'a'; c <= u'p'; ++c)
           db.Db().CreateTableEntry(std::u16string(1, c), u"");
         db.Pm().AddPages(pages, 2, true);
         for (int32_t i = 0; i < pages.ItemCount(); ++i) leaked.push_back(pages.Item(i));
       },
       [](const TVEVAllocationRepair& r) {
         EXPECT_EQ(r.Before.TotalPageCount, r.After.TotalPageCount + 2);
         EXPECT_LT(r.PagesFreed.front(), r.After.TotalPageCount);
         EXPECT_EQ(r.PagesMarkedInUse, std::vector<int32_t>{});
       }},
      {"a page of the table list marked free, a page past the end marked in use",
       [](AllocationRepairTest& t, std::vector<int32_t>&) {
         auto bytes = t.Bytes();
         const int32_t total = t.TotalPages();
         bytes[MapByteAt(0, 5)] &= uint8_t(~BitMask(5));
         bytes[MapByteAt(0, total + 9)] |= BitMask(total + 9);
         t.Write(bytes);
       },
       [](const TVEVAllocationRepair& r) {
         EXPECT_EQ(r.PagesMarkedInUse, std::vector<int32_t>{5});
         EXPECT_EQ(r.BitsPastEndCleared, std::vector<int32_t>{r.Before.TotalPageCount + 9});
       }},
      {"a state page marked free, which the table list refuses to load",
       [](AllocationRepairTest& t, std::vector<int32_t>&) {
         int32_t statePage;
         {
           TOpenDatabase db(t.FPath, false);
           db.Db().GetTablesInfo(false);
           statePage = db.Db().TableListFile()->StatePages().at(0);
         }
         auto bytes = t.Bytes();
         bytes[MapByteAt(0, statePage)] &= uint8_t(~BitMask(statePage));
         PutLE32(bytes.data() + kFSMHeaderAt + 4, GetLE32(bytes.data() + kFSMHeaderAt + 4) + 1);
         t.Write(bytes);
         TOpenDatabase db(t.FPath, true);
         EXPECT_EQ(db.Walk().Notes().size(), 1u);
       },
       [](const TVEVAllocationRepair& r) {
         ASSERT_EQ(r.PagesMarkedInUse.size(), 1u);
         EXPECT_EQ(r.Before.FreePageCount, r.After.FreePageCount + 1);
       }},
      {"an allocation page header damaged",
       [](AllocationRepairTest& t, std::vector<int32_t>&) {
         auto bytes = t.Bytes();
         PutLE16(bytes.data() + PageAt(2) + TVEVDiskPageHeader::kPageTypeOffset, 7);
         PutLE32(bytes.data() + PageAt(1) + TVEVDiskPageHeader::kNextPageNoOffset, 4);
         t.Write(bytes);
       },
       [](const TVEVAllocationRepair& r) {
         EXPECT_EQ(r.MapHeadersRewritten, (std::vector<int32_t>{1, 2}));
       }},
  };
  for (const TDamageCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Create();
    std::vector<int32_t> leaked;
    c.Damage(*this, leaked);
    std::sort(leaked.begin(), leaked.end());
    {
      TOpenDatabase db(FPath, true);
      const bool damaged = !db.MapProblems().empty() || !db.Disagreements().empty();
      EXPECT_TRUE(damaged);
      const TVEVAllocationRepair repair = db.Repair();
      EXPECT_TRUE(repair.Changed());
      EXPECT_EQ(repair.PagesFreed, leaked);
      c.Expect(repair);
    }
    const std::vector<uint8_t> repaired = Bytes();
    TOpenDatabase db(FPath, true);
    EXPECT_EQ(db.MapProblems(), std::vector<std::string>{});
    EXPECT_EQ(db.Disagreements(), std::vector<int32_t>{});
    EXPECT_EQ(db.Walk().Notes(), std::vector<std::string>{});
    EXPECT_EQ(int64_t(repaired.size()), int64_t(PageAt(db.Pm().GetTotalPageCount())));
    // The repaired file is sound: a second repair has nothing to do, and the engine allocates
    // from it again.
    EXPECT_FALSE(db.Repair().Changed());
    db.Db().CreateTableEntry(u"After", u"");
    EXPECT_EQ(db.MapProblems(), std::vector<std::string>{});
  }
}

// The repair writes nothing when the walk is incomplete (the pages past a broken chain would
// look leaked) or when the file is shared or read-only.
TEST_F(AllocationRepairTest, RefusesWithoutACompleteWalkOrTheFileAlone) {
  Create();
  {
    TOpenDatabase db(FPath, false);
    EXPECT_EQ(CodeOf([&] { db.Repair(); }), err::AllocationRepairNotExclusive.Code);
  }
  auto bytes = Bytes();
  // The table list's first page claims another page type: its chain cannot be read.
  PutLE16(bytes.data() + PageAt(5) + TVEVDiskPageHeader::kPageTypeOffset, 9);
  bytes[MapByteAt(1, 0)] &= uint8_t(~BitMask(0));
  Write(bytes);
  {
    TOpenDatabase db(FPath, true);
    const TVEVReachablePages walk = db.Walk();
    ASSERT_EQ(walk.Problems().size(), 1u);
    EXPECT_NE(walk.Problems()[0].find("table list"), std::string::npos) << walk.Problems()[0];
    EXPECT_EQ(CodeOf([&] { RepairAllocationMaps(db.Pm(), walk); }),
              err::AllocationRepairWalkIncomplete.Code);
  }
  EXPECT_EQ(Bytes(), bytes);
}

}  // namespace
}  // namespace vev
