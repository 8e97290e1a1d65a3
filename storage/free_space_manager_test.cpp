#include "storage/free_space_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "platform/database_file.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr int64_t kFirstPage = 333;

class FreeSpaceTest : public test::TempFolderTest {
 protected:
  void CreateDb(uint32_t pageSize, uint16_t extent) {
    TVEVDiskPageManager pm(TVEVLockParams{});
    pm.CreateAndOpenDatabase({.AnsiName = FPath, .ExtentPageCount = extent, .PageSize = pageSize});
    pm.CloseDatabase();
  }
  std::unique_ptr<TVEVDiskPageManager> Open(TVEVShareMode share = smExclusive,
                                            TVEVFileSystem* fs = nullptr,
                                            TVEVSyncMode sync = TVEVSyncMode::Full) {
    auto pm = std::make_unique<TVEVDiskPageManager>(TVEVLockParams{20000, 1}, fs);
    pm->OpenDatabase({.AnsiName = FPath, .Share = share, .Sync = sync});
    return pm;
  }
  std::vector<uint8_t> FileBytes() const { return test::ReadFileBytes(FPath); }
  void WriteFileBytes(const std::vector<uint8_t>& bytes) const {
    test::WriteFileBytes(FPath, bytes);
  }
  // The free-space header as stored.
  TVEVFSMHeader DiskHeader() const {
    std::array<uint8_t, TVEVFSMHeader::kSize> h{};
    std::ifstream in(FPath, std::ios::binary);
    in.seekg(298);
    in.read(reinterpret_cast<char*>(h.data()), h.size());
    return TVEVFSMHeader::Load(h);
  }

  const std::string FPath = File("db.adb");
};

// The error raised is `def`: its code, and its text up to the first argument.
bool IsError(const EVEVException& e, const TVEVErrorDef& def) {
  const std::string_view fixed = def.Text.substr(0, def.Text.find('%'));
  return e.NativeError() == def.Code && e.Message().starts_with(fixed);
}

bool operator==(const TVEVFSMHeader& a, const TVEVFSMHeader& b) {
  return a.TotalPageCount == b.TotalPageCount && a.FreePageCount == b.FreePageCount &&
         a.State == b.State;
}

// Bits of the allocation pages as stored in the file, read around the cache.
class TDiskMaps {
 public:
  explicit TDiskMaps(TVEVDiskPageManager& pm) : FPm(pm) {}
  bool Bit(int32_t mapPageNo, int64_t bit) {
    auto [it, fresh] = FData.try_emplace(mapPageNo);
    if (fresh) {
      it->second.resize(FPm.PageDataSize());
      FPm.ReadPagePart(it->second, mapPageNo, kPageHeaderSize, TVEVPageCipher::Plain);
    }
    return (it->second[size_t(bit / 8)] >> (bit % 8)) & 1;
  }

 private:
  TVEVDiskPageManager& FPm;
  std::map<int32_t, std::vector<uint8_t>> FData;
};

// ---- golden image ----

// A new database with the default options, written out by hand: the header area, then pages 0
// (PFS: pages 0 to 2 in use), 1 (GAM: extent 0 in use) and 2 (SGAM: empty).
TEST_F(FreeSpaceTest, NewDatabaseIsByteExact) {
  CreateDb(4096, 8);
  std::vector<uint8_t> golden(333 + 3 * 4096, 0);
  const uint8_t head[] = {0x56, 0x45, 0x56, 0x35, 0, 0, 0, 0, 0, 0, 0x18, 0x40, 0x00,
                          0x10, 0x2A, 0x01, 8,    0, 2, 0, 0, 0, 0, 0,    0,    0};
  std::memcpy(golden.data(), head, sizeof head);
  golden[294] = 12, golden[295] = 12, golden[296] = 3, golden[297] = 0xFF;
  golden[298] = 3;  // TotalPageCount 3, FreePageCount 0, State 0
  const uint8_t pageHeader[21] = {0x56, 0x45, 0x53, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0,    0,    0,    0,    1,    0,    0,    0,    0};
  for (int page = 0; page < 3; ++page)
    std::memcpy(&golden[333 + page * 4096], pageHeader, sizeof pageHeader);
  golden[333 + 21] = 0x07;         // PFS bits 0, 1, 2
  golden[333 + 4096 + 21] = 0x01;  // GAM bit 0
  EXPECT_EQ(FileBytes(), golden);

  auto pm = Open();
  EXPECT_EQ(pm->GetTotalPageCount(), 3);
  EXPECT_EQ(pm->GetFreePageCount(), 0);
  EXPECT_EQ(pm->FreeSpaceManager().PagePerPFSPage(), 32600);
  EXPECT_EQ(pm->FreeSpaceManager().PagePerExt(), 260800);
  EXPECT_TRUE(pm->FreeSpaceManager().CheckMaps().empty());
}

// ---- scenarios ----

TEST_F(FreeSpaceTest, ExtentBitsLowestFreeFirstAndTailTrimming) {
  CreateDb(128, 8);  // 856 pages per PFS page, 6848 per GAM interval
  auto pm = Open();
  auto sgam0 = [&] { return TDiskMaps(*pm).Bit(2, 0); };
  for (int32_t expected = 3; expected <= 6; ++expected) EXPECT_EQ(pm->DirectAddPage(), expected);
  EXPECT_FALSE(sgam0());
  EXPECT_EQ(pm->DirectAddPage(), 7);
  EXPECT_TRUE(sgam0());  // extent 0 is full
  pm->InternalRemovePage(5);
  EXPECT_FALSE(sgam0());
  EXPECT_EQ(pm->GetFreePageCount(), 1);
  EXPECT_EQ(pm->DirectAddPage(), 5);  // lowest free page before appending
  EXPECT_TRUE(sgam0());

  // Appending past a free page of the same extent does not mark the extent full.
  for (int i = 0; i < 3; ++i) pm->DirectAddPage();  // 8, 9, 10
  pm->InternalRemovePage(9);
  TVEVPageArray list;
  pm->AddPages(list, 5, true);  // 11..15, always at the end
  EXPECT_EQ(list.Items(), (std::vector<int32_t>{11, 12, 13, 14, 15}));
  EXPECT_FALSE(TDiskMaps(*pm).Bit(2, 1));
  EXPECT_EQ(pm->DirectAddPage(), 9);
  EXPECT_TRUE(TDiskMaps(*pm).Bit(2, 1));

  // Freeing the last page trims every free page before it; allocation then reuses the lowest
  // free page below the new end before appending.
  pm->InternalRemovePage(14);
  pm->InternalRemovePage(13);
  pm->InternalRemovePage(4);
  EXPECT_EQ(pm->GetTotalPageCount(), 16);
  pm->InternalRemovePage(15);
  EXPECT_EQ(pm->GetTotalPageCount(), 13);
  EXPECT_EQ(pm->GetFreePageCount(), 1);
  EXPECT_EQ(std::filesystem::file_size(FPath), uint64_t(kFirstPage + 13 * 128));
  EXPECT_EQ(pm->DirectAddPage(), 4);
  EXPECT_EQ(pm->DirectAddPage(), 13);

  // A new PFS page inside a GAM interval: appending at 856 creates PFS page 856 and yields 857.
  TVEVPageArray more;
  pm->AddPages(more, 856 - 14, true);
  EXPECT_EQ(pm->GetTotalPageCount(), 856);
  EXPECT_EQ(pm->DirectAddPage(), 857);
  EXPECT_EQ(pm->GetTotalPageCount(), 858);
  EXPECT_TRUE(TDiskMaps(*pm).Bit(856, 0));
  EXPECT_TRUE(TDiskMaps(*pm).Bit(1, 107));  // the extent of page 856 is in use
  EXPECT_TRUE(pm->FreeSpaceManager().CheckMaps().empty());
}

TEST_F(FreeSpaceTest, RefusedReleasesChangeNothing) {
  CreateDb(128, 8);
  auto pm = Open();
  for (int i = 0; i < 6; ++i) pm->DirectAddPage();  // 3..8
  pm->InternalRemovePage(4);
  const TVEVFSMHeader before = pm->FSMHeader();
  struct {
    int32_t PageNo;
    int Code;
  } cases[] = {
      {4, err::FreeSpaceReleaseFreePage.Code},    {1, err::FreeSpaceReleaseSystemPage.Code},
      {0, err::FreeSpaceReleaseSystemPage.Code},  {2, err::FreeSpaceReleaseSystemPage.Code},
      {9, err::FreeSpaceReleaseOutsideFile.Code}, {-5, err::FreeSpaceReleaseOutsideFile.Code}};
  for (auto c : cases) {
    SCOPED_TRACE(c.PageNo);
    EXPECT_EQ(CodeOf([&] { pm->InternalRemovePage(c.PageNo); }), c.Code);
    EXPECT_TRUE(pm->FSMHeader() == before);
    EXPECT_TRUE(DiskHeader() == before);
  }
  TVEVPageArray list;
  list.Insert(5);
  list.Insert(4);  // freed already: the whole call fails, page 5 stays in use
  EXPECT_EQ(CodeOf([&] { pm->RemovePages(list, 0); }), err::FreeSpaceReleaseFreePage.Code);
  EXPECT_TRUE(TDiskMaps(*pm).Bit(0, 5));
  EXPECT_TRUE(pm->FSMHeader() == before);
  EXPECT_TRUE(pm->FreeSpaceManager().CheckMaps().empty());
  pm->CloseDatabase();

  TVEVDiskPageManager reader(TVEVLockParams{});
  reader.OpenDatabase({.AnsiName = FPath, .Access = amReadOnly});
  EXPECT_EQ(CodeOf([&] { reader.DirectAddPage(); }), err::FreeSpaceDatabaseReadOnly.Code);
  EXPECT_TRUE(DiskHeader() == before);
}

// Pages past the page count that the maps mark in use (an allocation whose header write never
// happened, or a count damaged downwards) are counted in use when the file grows over them, never
// handed out: a page the maps mark in use may be referenced.
TEST_F(FreeSpaceTest, AppendingNeverHandsOutAPageTheMapsMarkInUse) {
  CreateDb(128, 4);
  {
    auto pm = Open();
    for (int i = 0; i < 6; ++i) pm->DirectAddPage();  // 3..8, 9 pages
  }
  auto bytes = FileBytes();
  for (int32_t pageNo : {9, 10})
    bytes[kFirstPage + kPageHeaderSize + pageNo / 8] |= 1 << pageNo % 8;
  WriteFileBytes(bytes);
  auto pm = Open();
  ASSERT_EQ(pm->GetTotalPageCount(), 9);
  EXPECT_EQ(pm->DirectAddPage(), 11);
  EXPECT_EQ(pm->GetTotalPageCount(), 12);
  EXPECT_EQ(pm->GetFreePageCount(), 0);
  EXPECT_EQ(pm->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
  TVEVPageArray list;
  pm->AddPages(list, 2, true);
  EXPECT_EQ(list.Items(), (std::vector<int32_t>{12, 13}));
}

TEST_F(FreeSpaceTest, ExtentMustDivideTheAllocationPage) {
  TVEVDiskPageManager pm(TVEVLockParams{});
  // 4075 * 8 = 32600 bits: 16 does not divide them.
  EXPECT_EQ(CodeOf([&] { pm.CreateAndOpenDatabase({.AnsiName = FPath, .ExtentPageCount = 16}); }),
            err::DatabaseExtentPageCountInvalid.Code);
  EXPECT_FALSE(std::filesystem::exists(FPath));
  CreateDb(4096, 8);
  auto bytes = FileBytes();
  bytes[16] = 12;  // an extent of 12 pages would straddle allocation pages
  WriteFileBytes(bytes);
  EXPECT_EQ(CodeOf([&] { Open(); }), err::DatabaseHeaderExtentPageCountInvalid.Code);
  EXPECT_EQ(FileBytes(), bytes);
}

TEST_F(FreeSpaceTest, PageCountStaysInTheSigned32BitRange) {
  CreateDb(128, 8);
  constexpr int32_t kTotal = 2147483647;  // the last page number possible is kTotal - 1
  constexpr int32_t kPFS = kTotal - kTotal % 856;
  {
    // A sparse file as long as the header claims, with the PFS page of the end in place.
    auto bytes = FileBytes();
    std::array<uint8_t, 12> h;
    TVEVFSMHeader{kTotal, 0, 0}.Save(h);
    std::copy(h.begin(), h.end(), bytes.begin() + 298);
    WriteFileBytes(bytes);
    std::error_code error;
    std::filesystem::resize_file(FPath, uint64_t(kFirstPage) + uint64_t(kTotal) * 128, error);
    if (error) GTEST_SKIP() << "no sparse file: " << error.message();
    std::fstream f(FPath, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(kFirstPage + int64_t{kPFS} * 128);
    const uint8_t pageHeader[21] = {0x56, 0x45, 0x53, 0x50, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                                    0,    0,    1,    0,    0,    0,    0};
    f.write(reinterpret_cast<const char*>(pageHeader), sizeof pageHeader);
  }
  auto pm = Open();
  EXPECT_EQ(CodeOf([&] { pm->DirectAddPage(); }), err::FreeSpacePageCountOverflow.Code);
  EXPECT_EQ(pm->GetTotalPageCount(), kTotal);
  EXPECT_TRUE(DiskHeader() == (TVEVFSMHeader{kTotal, 0, 0}));
  pm.reset();
  std::filesystem::remove(FPath);
}

// ---- model ----

// The reference: which pages are in use, as a std::set, and where appends land.
struct TModel {
  int32_t PPP = 0, PPE = 0;
  int32_t Total = 3;
  std::set<int32_t> Used, Free;

  bool IsSystem(int32_t p) const { return p % PPP == 0 || p % PPE == 1 || p % PPE == 2; }
  int32_t Append() {
    const int32_t t = Total;
    int32_t page = t;
    if (t % PPE == 0) {
      Total = t + 4, page = t + 3;
    } else if (t % PPP == 0) {
      Total = t + 2, page = t + 1;
    } else {
      Total = t + 1;
    }
    Used.insert(page);
    return page;
  }
  int32_t Allocate() {
    if (Free.empty()) return Append();
    const int32_t page = *Free.begin();
    Free.erase(Free.begin());
    Used.insert(page);
    return page;
  }
  void Release(int32_t page) {
    Used.erase(page);
    Free.insert(page);
    Total = (Used.empty() ? 2 : *Used.rbegin()) + 1;
    Free.erase(Free.lower_bound(Total), Free.end());
  }
};

struct TModelCase {
  uint16_t ExtentPageCount;
  uint32_t Seed;
  int Steps;
};

class FreeSpaceModelTest : public FreeSpaceTest, public ::testing::WithParamInterface<TModelCase> {
 protected:
  // Every bit below the end against the model, the counts and the file length.
  void ExpectMatches(TVEVDiskPageManager& pm, const TModel& m, int step) {
    ASSERT_EQ(pm.GetTotalPageCount(), m.Total) << "step " << step;
    ASSERT_EQ(pm.GetFreePageCount(), int32_t(m.Free.size())) << "step " << step;
    ASSERT_EQ(std::filesystem::file_size(FPath), uint64_t(kFirstPage + int64_t{m.Total} * 128));
    const int32_t extent = GetParam().ExtentPageCount;
    TDiskMaps maps(pm);
    auto inUse = [&](int32_t p) { return p < m.Total && (m.IsSystem(p) || m.Used.count(p)); };
    const int32_t lastPFSEnd = ((m.Total - 1) / m.PPP + 1) * m.PPP;
    for (int32_t p = 0; p < lastPFSEnd; ++p)
      ASSERT_EQ(maps.Bit(p - p % m.PPP, p % m.PPP), inUse(p)) << "PFS bit of page " << p;
    for (int32_t first = 0; first < m.Total; first += extent) {
      int used = 0;
      for (int32_t p = first; p < first + extent; ++p) used += inUse(p);
      const int32_t gam = first - first % m.PPE + 1, bit = first % m.PPE / extent;
      ASSERT_EQ(maps.Bit(gam, bit), used > 0) << "GAM bit of pages " << first;
      ASSERT_EQ(maps.Bit(gam + 1, bit), used == extent) << "SGAM bit of pages " << first;
    }
  }
};

TEST_P(FreeSpaceModelTest, RandomOperationsMatchASetOfPages) {
  const TModelCase c = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << c.Seed << " extent " << c.ExtentPageCount);
  CreateDb(128, c.ExtentPageCount);
  auto pm = Open();
  TVEVDatabaseFreeSpaceManager& fsm = pm->FreeSpaceManager();
  TModel m;
  m.PPP = fsm.PagePerPFSPage();
  m.PPE = fsm.PagePerExt();
  std::mt19937 rng(c.Seed);
  auto pick = [&] {
    auto it = m.Used.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, m.Used.size() - 1)(rng));
    return *it;
  };
  // Start just below the second GAM interval so that the run crosses it.
  TVEVPageArray list;
  pm->AddPages(list, m.PPE - 60, true);
  for (int32_t i = 0; i < m.PPE - 60; ++i) ASSERT_EQ(list.Item(i), m.Append());
  ExpectMatches(*pm, m, 0);
  for (int step = 1; step <= c.Steps; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 99)(rng);
    if (op < 35 || m.Used.empty()) {
      ASSERT_EQ(pm->DirectAddPage(), m.Allocate()) << "step " << step;
    } else if (op < 55) {
      const bool consecutive = op < 42;
      const int32_t n = std::uniform_int_distribution<int32_t>(1, 12)(rng);
      TVEVPageArray got;
      pm->AddPages(got, n, consecutive);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(got.Item(i), consecutive ? m.Append() : m.Allocate()) << "step " << step;
    } else if (op < 85) {
      const int32_t page = pick();
      pm->InternalRemovePage(page);
      m.Release(page);
    } else {
      TVEVPageArray victims;
      const int n = std::uniform_int_distribution<int>(1, 8)(rng);
      for (int i = 0; i < n && victims.ItemCount() < int32_t(m.Used.size()); ++i)
        victims.Insert(pick(), true);
      const int32_t fromEnd = std::uniform_int_distribution<int32_t>(0, victims.ItemCount())(rng);
      pm->RemovePages(victims, fromEnd);
      const int32_t first = fromEnd == 0 ? 0 : victims.ItemCount() - fromEnd;
      for (int32_t i = victims.ItemCount() - 1; i >= first; --i) m.Release(victims.Item(i));
    }
    ExpectMatches(*pm, m, step);
    if (HasFatalFailure()) return;
    if (step % 50 == 0) {
      ASSERT_EQ(fsm.CheckMaps(), std::vector<std::string>{}) << "step " << step;
    }
  }
  EXPECT_GT(m.Total, m.PPE) << "the run should reach the second GAM interval";
  // What one page manager wrote, another reads back the same.
  pm.reset();
  auto again = Open(smShared);
  ExpectMatches(*again, m, c.Steps + 1);
}

INSTANTIATE_TEST_SUITE_P(PageSize128, FreeSpaceModelTest,
                         ::testing::Values(TModelCase{4, 20240601, 1500}, TModelCase{8, 7, 1500}));

// ---- damage ----

// Every byte of the three allocation pages flipped in turn: the engine's error or a working
// database, never a crash (run under the sanitizers).
TEST_F(FreeSpaceTest, DamagedMapsGiveEngineErrors) {
  CreateDb(128, 8);
  {
    auto pm = Open();
    TVEVPageArray list;
    pm->AddPages(list, 40, false);  // 3..45 without 856-boundary pages
    for (int32_t p : {5, 9, 20}) pm->InternalRemovePage(p);
  }
  const auto good = FileBytes();
  {
    // A cleared PFS bit of an allocation page is caught, not handed out.
    auto bytes = good;
    bytes[kFirstPage + 21] &= ~0x02;  // page 1 marked free, in an extent with a free page
    WriteFileBytes(bytes);
    auto pm = Open();
    EXPECT_EQ(CodeOf([&] { pm->DirectAddPage(); }), err::FreeSpaceMapCorrupted.Code);
    EXPECT_FALSE(pm->FreeSpaceManager().CheckMaps().empty());
  }
  for (int64_t at = kFirstPage; at < kFirstPage + 3 * 128; ++at) {
    for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x10)}) {
      SCOPED_TRACE(testing::Message() << "offset " << at << " mask " << int(mask));
      auto bytes = good;
      bytes[size_t(at)] ^= mask;
      WriteFileBytes(bytes);
      const bool headerByte = (at - kFirstPage) % 128 < 21;
      try {
        auto pm = Open();
        for (int i = 0; i < 6; ++i) pm->DirectAddPage();
        TVEVPageArray list;
        pm->AddPages(list, 3, true);
        pm->InternalRemovePage(30);
        pm->FreeSpaceManager().CheckMaps();
        // A damaged header of a PFS, GAM or SGAM page is refused where it is read.
        const int byteInHeader = int((at - kFirstPage) % 128);
        if (headerByte && (byteInHeader < 4 || byteInHeader == 16 || byteInHeader == 17))
          ADD_FAILURE() << "a damaged allocation page header went unnoticed";
      } catch (const EVEVException& e) {
        // Damage is reported as a map that cannot be used, or as a page already free.
        EXPECT_TRUE(IsError(e, err::FreeSpaceMapPageFetchFailed) ||
                    IsError(e, err::FreeSpaceMapCorrupted) ||
                    IsError(e, err::FreeSpaceReleaseFreePage))
            << e.NativeError() << ": " << e.Message();
        const int byteInHeader = int((at - kFirstPage) % 128);
        if (headerByte && (byteInHeader < 4 || byteInHeader == 16 || byteInHeader == 17)) {
          EXPECT_TRUE(IsError(e, err::FreeSpaceMapPageFetchFailed)) << e.Message();
          EXPECT_NE(e.Message().find("Error - allocation page header is corrupted. PageNo = "),
                    std::string::npos)
              << e.Message();
        }
      }
    }
  }
}

// ---- faults ----

// What a workload of allocations, frees and flushes left behind when it stopped at its first
// failure.
struct TWorkloadOutcome {
  std::set<int32_t> Held;         // in use, as far as the workload knows
  std::set<int32_t> HeldAtFlush;  // in use at the last successful flush
  std::set<int32_t> Uncertain;    // frees that failed: in use or not
  TVEVFSMHeader BeforeFailure{};
  bool Failed = false;
};

// Runs the workload on `pm`, whose pages in use are `base`, until an operation fails. The failed
// operation must leave the header in memory as it was, and the page manager must refuse further
// changes.
TWorkloadOutcome RunWorkloadUntilFailure(TVEVDiskPageManager& pm, const std::set<int32_t>& base) {
  TWorkloadOutcome out;
  out.Held = out.HeldAtFlush = base;
  for (int i = 0; i < 24 && !out.Failed; ++i) {
    const TVEVFSMHeader before = pm.FSMHeader();
    int32_t victim = kNoPage;
    try {
      switch (i % 6) {
        case 0:
        case 3:
          out.Held.insert(pm.DirectAddPage());
          break;
        case 1: {
          TVEVPageArray list;
          pm.AddPages(list, 3, i % 4 == 1);
          out.Held.insert(list.Items().begin(), list.Items().end());
          break;
        }
        case 2:
        case 4:
          victim = *std::next(out.Held.begin(), (i * 37) % int(out.Held.size()));
          pm.InternalRemovePage(victim);
          out.Held.erase(victim);
          break;
        case 5:
          pm.FlushFileBuffers();
          out.HeldAtFlush = out.Held;
          break;
      }
    } catch (const EVEVException&) {
      out.Failed = true;
      out.BeforeFailure = before;
      if (victim != kNoPage) out.Uncertain.insert(victim);
      EXPECT_TRUE(pm.FSMHeader() == before) << "the header in memory changed";
      // Nothing more is written until the database is opened again.
      EXPECT_NE(CodeOf([&] { pm.DirectAddPage(); }), 0);
    }
  }
  return out;
}

// Fails the Nth write or flush, for every N, while a workload allocates and frees pages; then
// again with a crash that drops what was not flushed. The reopened file keeps every page handed
// out in use, never hands one out twice, and its header is the one from before the failed
// operation; after a crash the maps are exactly consistent. Without flushes of its own (sync off)
// the file keeps at least what the last explicit flush saw; in mode full every operation that
// returned.
TEST_F(FreeSpaceTest, FailedWritesAndFlushesLeaveUsableMaps) {
  CreateDb(128, 4);
  std::set<int32_t> base;
  {
    auto pm = Open();
    TVEVPageArray list;
    pm->AddPages(list, 845, true);  // the workload crosses the PFS page at 856
    for (int32_t p : list.Items()) base.insert(p);
    for (int32_t p : {100, 400, 700}) {
      pm->InternalRemovePage(p);
      base.erase(p);
    }
  }
  const auto baseline = FileBytes();
  for (int kind = 0; kind < 2; ++kind) {
    for (auto [crash, sync] : {std::pair{false, TVEVSyncMode::Full},
                               {true, TVEVSyncMode::Off},
                               {true, TVEVSyncMode::Full}}) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << (kind ? "flush " : "write ") << n << " crash " << crash
                                        << " sync " << static_cast<int>(sync));
        ASSERT_LT(n, 400u);
        WriteFileBytes(baseline);
        TVEVFaultFileSystem fs;
        TWorkloadOutcome outcome;
        {
          auto pm = Open(smExclusive, &fs, sync);
          kind == 0 ? fs.FailNthWrite(n) : fs.FailNthFlush(n);
          outcome = RunWorkloadUntilFailure(*pm, base);
        }
        const std::set<int32_t>& held = outcome.Held;
        const std::set<int32_t>& heldAtFlush = outcome.HeldAtFlush;
        const std::set<int32_t>& uncertain = outcome.Uncertain;
        const bool failed = outcome.Failed;
        const TVEVFSMHeader beforeFailure = outcome.BeforeFailure;
        if (crash) fs.SimulateCrash();
        auto pm = Open();
        TDiskMaps maps(*pm);
        // Sync off: what the last explicit flush saw, unless a later state reached the disk (a
        // failed unit is rolled back and flushed at once): pages held at both times.
        std::set<int32_t> mustBeUsed = held;
        if (crash && sync == TVEVSyncMode::Off)
          std::erase_if(mustBeUsed, [&](int32_t p) { return !heldAtFlush.count(p); });
        for (int32_t p : mustBeUsed) {
          if (!uncertain.count(p)) {
            ASSERT_TRUE(maps.Bit(p - p % 856, p % 856)) << "page " << p;
          }
        }
        const auto problems = pm->FreeSpaceManager().CheckMaps();
        if (crash) {
          EXPECT_EQ(problems, std::vector<std::string>{});
        } else if (failed) {
          EXPECT_TRUE(pm->FSMHeader() == beforeFailure) << "the stored header changed";
        }
        for (const auto& p : problems) std::cout << "  reported: " << p << "\n";
        for (int i = 0; i < 12; ++i) {
          const int32_t p = pm->DirectAddPage();
          ASSERT_TRUE(!mustBeUsed.count(p) || uncertain.count(p)) << "page " << p << " twice";
        }
        if (fs.FailuresInjected() == 0) break;
      }
    }
  }
}

// The entry points for a caller that holds the lock: only this page manager's lock is proof, a
// prepared release writes nothing and keeps other operations out until it is committed or
// dropped.
TEST_F(FreeSpaceTest, ReleasePreparedUnderAHeldLockIsWrittenOnlyWhenCommitted) {
  CreateDb(128, 4);
  auto pm = Open(smShared);
  TVEVPageArray pages;
  pm->AddPages(pages, 3, true);  // 3, 4, 5
  TVEVDatabaseFreeSpaceManager& maps = pm->FreeSpaceManager();
  const int notHeld = err::FreeSpaceLockNotHeld.Code;
  EXPECT_EQ(CodeOf([&] { maps.GetPage(TVEVFreeSpaceLock{}); }), notHeld);
  {
    auto other = Open(smShared);
    TVEVFreeSpaceLock foreign = other->LockFreeSpaceForChange(err::FreeSpaceSharedLockFailed);
    EXPECT_EQ(CodeOf([&] { maps.GetPage(foreign); }), notHeld);
  }
  const TVEVFSMHeader before = DiskHeader();
  TVEVPageArray released;
  released.Insert(4);
  {
    TVEVFreeSpaceLock held = pm->LockFreeSpaceForChange(err::FreeSpaceSharedLockFailed);
    maps.PrepareFreePages(held, released);
    EXPECT_EQ(CodeOf([&] { maps.GetPage(held); }), err::FreeSpaceGetPagePFSHeld.Code);
    EXPECT_TRUE(DiskHeader() == before);
    maps.CancelPrepared();
    EXPECT_TRUE(TDiskMaps(*pm).Bit(0, 4));
    maps.PrepareFreePages(held, released);
    maps.CommitPrepared(held);
  }
  EXPECT_FALSE(TDiskMaps(*pm).Bit(0, 4));
  EXPECT_EQ(DiskHeader().FreePageCount, 1);
  EXPECT_EQ(maps.CheckMaps(), std::vector<std::string>{});
}

// ---- table changes that release pages ----

// A table cache's change over a shared database: `kept` rewritten, `dropped` released. The
// stored marker of a page is its first data byte.
class TableCommitTest : public FreeSpaceTest {
 protected:
  static constexpr int32_t kSession = 4;
  static constexpr int32_t kTableID = 77;

  void SetUp() override {
    CreateDb(128, 4);
    TVEVDiskPageManager pm(TVEVLockParams{100, 1});
    pm.OpenDatabase({.AnsiName = FPath, .Share = smShared});
    TVEVTableCache table(pm.Cache(), kTableID);
    table.ImportPagesFromParent();
    for (int32_t* pageNo : {&FKept, &FDropped}) {
      TVEVPageGuard page = table.AddPage({.SessionID = kSession, .State = 1, .StateType = dbstRow});
      *pageNo = page.PageNo();
      page.PageData()[0] = 1;
    }
    table.ApplyChanges({.State = 1});
  }
  void BeginChange(TVEVTableCache& table) {
    table
        .GetPage({.SessionID = kSession,
                  .PageNo = FKept,
                  .Access = TVEVPageAccess::Update,
                  .State = 1,
                  .StateType = dbstRow})
        .PageData()[0] = 2;
    table.RemovePage({.SessionID = kSession, .PageNo = FDropped, .State = 1});
  }
  uint8_t StoredMarker(int32_t pageNo) const {
    return FileBytes().at(size_t(kFirstPage + int64_t{pageNo} * 128 + kPageHeaderSize));
  }
  // The stored file as the change left it: applied in full, or not at all.
  void ExpectApplied(bool applied) {
    auto pm = Open(smShared);
    EXPECT_EQ(StoredMarker(FKept), applied ? 2 : 1);
    EXPECT_EQ(pm->FreeSpaceManager().FirstPageInUse(FDropped, FDropped + 1),
              applied ? kNoPage : FDropped);
    EXPECT_EQ(pm->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
  }

  int32_t FKept = kNoPage;
  int32_t FDropped = kNoPage;
};

// The free-space lock a commit needs to release its pages is taken before anything is written:
// held by another open file, the commit raises with nothing written and the change still open,
// and succeeds once the lock is free.
TEST_F(TableCommitTest, CommitThatCannotLockTheFreeSpaceWritesNothing) {
  TVEVDiskPageManager pm(TVEVLockParams{100, 1});
  pm.OpenDatabase({.AnsiName = FPath, .Share = smShared});
  TVEVTableCache table(pm.Cache(), kTableID);
  table.ImportPagesFromParent();
  BeginChange(table);
  {
    TVEVDiskPageManager holder(TVEVLockParams{100, 1});
    holder.OpenDatabase({.AnsiName = FPath, .Share = smShared});
    TVEVReservedLock freeSpace =
        holder.LockFreeSpaceManager(TVEVLockMode::Exclusive, err::FreeSpaceSharedLockFailed);
    EXPECT_EQ(CodeOf([&] { table.ApplyChanges({.State = 2}); }),
              err::FreeSpaceFreePagesLockFailed.Code);
    EXPECT_EQ(table.ActiveSessionID(), kSession);
    EXPECT_EQ(StoredMarker(FKept), 1);
  }
  ExpectApplied(false);
  table.ApplyChanges({.State = 2});
  EXPECT_EQ(table.ActiveSessionID(), -1);
  ExpectApplied(true);
}

// Every read of a commit fails in turn (the free-space header read again under the lock, the
// allocation pages): the commit raised and wrote nothing, or it succeeded in full.
TEST_F(TableCommitTest, FailedReadsDuringACommitLeaveItWholeOrUndone) {
  const auto pristine = FileBytes();
  int reported = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "read " << n);
    ASSERT_LT(n, 100u);
    WriteFileBytes(pristine);
    TVEVFaultFileSystem fs;
    bool failed = false;
    {
      TVEVDiskPageManager pm(TVEVLockParams{100, 1}, &fs);
      pm.OpenDatabase({.AnsiName = FPath, .Share = smShared});
      TVEVTableCache table(pm.Cache(), kTableID);
      table.ImportPagesFromParent();
      BeginChange(table);
      fs.FailNthRead(n);
      try {
        table.ApplyChanges({.State = 2});
      } catch (const EVEVException&) {
        failed = true;
        ++reported;
        table.CancelChanges();
      }
      fs.FailNthRead(0);
    }
    ExpectApplied(!failed);
    if (fs.FailuresInjected() == 0) break;
  }
  EXPECT_GT(reported, 0);
}

// ---- concurrency ----

TEST_F(FreeSpaceTest, ThreadsOfOneProcessNeverReceiveTheSamePage) {
  CreateDb(128, 8);
  auto pm = Open(smShared);
  std::vector<int32_t> got[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        got[t].push_back(pm->DirectAddPage());
        if (i % 3 == 2) {
          pm->InternalRemovePage(got[t][got[t].size() - 2]);
          got[t].erase(got[t].end() - 2);
        }
      }
    });
  for (auto& t : threads) t.join();
  std::set<int32_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), got[0].size() + got[1].size());
  EXPECT_EQ(pm->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
}

// Threads of a shared open read the counts and check the maps (each under the lock taken for
// reading, each reading the header again) while others allocate and release. Run under
// ThreadSanitizer as well: readers must not write the shared header or the held map pages.
TEST_F(FreeSpaceTest, ThreadsReadingCountsAndMapsWhileOthersAllocate) {
  CreateDb(128, 4);
  auto pm = Open(smShared);
  {
    // Maps over several allocation pages, so that a check moves between them.
    TVEVPageArray list;
    pm->AddPages(list, 1000, true);
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      std::vector<int32_t> held;
      for (int i = 0; i < 40; ++i) {
        const int32_t pageNo = pm->DirectAddPage();
        if (pageNo < 3 || pm->FreeSpaceManager().IsFSMPage(pageNo)) failed = true;
        held.push_back(pageNo);
        if (i % 2 == 1) {
          pm->InternalRemovePage(held.front());
          held.erase(held.begin());
        }
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        const int32_t total = pm->GetTotalPageCount();
        const int32_t free = pm->GetFreePageCount();
        if (total < 1000 || free < 0) failed = true;
        if (!pm->FreeSpaceManager().CheckMaps().empty()) failed = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(pm->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
}

TEST_F(FreeSpaceTest, TwoProcessesNeverReceiveTheSamePage) {
  CreateDb(128, 8);
  // No background thread may hold a lock while the children are forked.
  TVEVCacheManagerThread::Shutdown();
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(start[1]);
      int status = 1;
      try {
        auto pm = Open(smShared);
        char go;
        if (read(start[0], &go, 1) == 1) {
          std::vector<int32_t> held;
          for (int i = 0; i < 200; ++i) {
            held.push_back(pm->DirectAddPage());
            if (i % 4 == 3) {  // give one back now and then: the other process may take it
              pm->InternalRemovePage(held[held.size() - 3]);
              held.erase(held.end() - 3);
            }
          }
          std::ofstream out(Dir() + "/held" + std::to_string(c), std::ios::binary);
          out.write(reinterpret_cast<const char*>(held.data()),
                    std::streamsize(held.size() * sizeof(int32_t)));
          status = out ? 0 : 1;
        }
      } catch (...) {
      }
      _exit(status);
    }
  }
  close(start[0]);
  ASSERT_EQ(write(start[1], "go", 2), 2);
  close(start[1]);
  std::set<int32_t> all;
  size_t count = 0;
  for (int c = 0; c < 2; ++c) {
    int status = 0;
    ASSERT_EQ(waitpid(children[c], &status, 0), children[c]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c;
    std::ifstream in(Dir() + "/held" + std::to_string(c), std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<int32_t> held(bytes.size() / sizeof(int32_t));
    std::memcpy(held.data(), bytes.data(), held.size() * sizeof(int32_t));
    count += held.size();
    all.insert(held.begin(), held.end());
  }
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(all.size(), count) << "a page was handed to both processes";
  auto pm = Open();
  EXPECT_EQ(pm->FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
  TDiskMaps maps(*pm);
  for (int32_t p : all) EXPECT_TRUE(maps.Bit(p - p % 856, p % 856)) << "page " << p;
  EXPECT_EQ(pm->GetTotalPageCount() - pm->GetFreePageCount(), int32_t(count) + 3);
}

}  // namespace
}  // namespace vev
