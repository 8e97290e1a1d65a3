// What the rollback journal costs per unit of change, as a plain table. Every workload runs on
// four databases side by side: one without the journal (writes straight to the file) and one in
// each sync mode (off, normal, full). The workloads:
//   page alloc+free     DirectAddPage, then InternalRemovePage of that page (two units)
//   10 pages alloc+free AddPages of 10 pages, then RemovePages of them (two units)
//   table create+drop   CreateTableEntry, then DeleteTableEntry (two catalogue units)
//   apply N pages       one table-cache change of N existing pages, prepared and applied
//                       (one unit), N = 1, 10, 100
// Per workload and database: time per operation, its ratio to the database without the journal,
// the units it made, and the flushes (fdatasync and folder flushes), write calls (writes and
// length changes) and bytes written that reached the file system, counted by a file system that
// forwards to the real one and does nothing else.
//
// Beside them, as a reference: SQLite committing one small transaction (INSERT of one row, an
// integer key and a 100-byte blob) with journal_mode=DELETE and synchronous=OFF, NORMAL, FULL.
// The last table sets our time per unit against its time per transaction, mode for mode; the
// closest match to that transaction is "apply 1 page".
//
// The databases are opened shared, as a server's sessions use them, so every unit also takes its
// lock bytes. The cells run in rounds, each round visiting every workload and database in turn,
// so that a machine whose load drifts spreads the drift over all of them. Before the first round
// each cell runs a few operations untimed (the journal file is made by the first unit).
//
//   journal_bench [--quick] [--seconds S] [DIR]
//     --quick      0.15 s per cell instead of 0.75 s
//     --seconds S  S seconds per cell, spread over the rounds
//     DIR          where the files go (default: $TMPDIR or /tmp); they are removed at the end
#include <sqlite3.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/exception.h"
#include "platform/database_file.h"
#include "storage/cache.h"
#include "storage/disk_database_data.h"
#include "storage/disk_page_manager.h"

namespace {

using namespace vev;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPageSize = 4096;
constexpr int32_t kSession = 1;
constexpr int32_t kTablePages = 100;
constexpr int kRounds = 3;
constexpr int kMinOpsPerSlice = 2;
constexpr int kWarmUpOps = 3;

// ---- counting ----------------------------------------------------------------------------

struct TCounts {
  uint64_t Flushes = 0;  // file flushes and folder flushes
  uint64_t Writes = 0;   // write calls and length changes
  uint64_t Bytes = 0;    // bytes written
};

// Forwards every call to the real file system and counts the flushes and writes. Nothing is
// copied or read back, so its cost is the same for every database (the fault-injecting file
// system of the tests keeps every unflushed write and reads the file back at each flush, which
// would weigh on the measurement).
class TCountingFileSystem final : public TVEVFileSystem {
 public:
  const TCounts& Counts() const { return FCounts; }

  int Open(const std::string& path, const TVEVOpenRequest& request,
           std::unique_ptr<TVEVFileHandle>& handle) override {
    std::unique_ptr<TVEVFileHandle> inner;
    if (int error = LBase.Open(path, request, inner)) return error;
    handle = std::make_unique<THandle>(FCounts, std::move(inner));
    return 0;
  }
  bool Exists(const std::string& path) override { return LBase.Exists(path); }
  int Delete(const std::string& path) override { return LBase.Delete(path); }
  int Rename(const std::string& from, const std::string& to) override {
    return LBase.Rename(from, to);
  }
  int FileSize(const std::string& path, uint64_t& size) override {
    return LBase.FileSize(path, size);
  }
  int SyncFolder(const std::string& path) override {
    ++FCounts.Flushes;
    return LBase.SyncFolder(path);
  }

 private:
  class THandle final : public TVEVFileHandle {
   public:
    THandle(TCounts& counts, std::unique_ptr<TVEVFileHandle> inner)
        : LCounts(counts), FInner(std::move(inner)) {}
    int Read(uint64_t position, std::span<uint8_t> out, size_t& done) override {
      return FInner->Read(position, out, done);
    }
    int Write(uint64_t position, std::span<const uint8_t> data, size_t& done) override {
      ++LCounts.Writes;
      const int error = FInner->Write(position, data, done);
      LCounts.Bytes += done;
      return error;
    }
    int GetSize(uint64_t& size) override { return FInner->GetSize(size); }
    int SetSize(uint64_t size) override {
      ++LCounts.Writes;
      return FInner->SetSize(size);
    }
    int Flush() override {
      ++LCounts.Flushes;
      return FInner->Flush();
    }
    int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) override {
      return FInner->Lock(offset, count, exclusive, acquired);
    }
    int Unlock(uint64_t offset, uint64_t count, bool exclusive, bool& released) override {
      return FInner->Unlock(offset, count, exclusive, released);
    }
    int Close() override { return FInner->Close(); }
    int FileId(uint64_t& id) override { return FInner->FileId(id); }

   private:
    TCounts& LCounts;
    std::unique_ptr<TVEVFileHandle> FInner;
  };

  TVEVFileSystem& LBase = TVEVFileSystem::Default();
  TCounts FCounts;
};

// The same for SQLite: a VFS over the default one that counts xSync and xWrite/xTruncate. The
// first sync of a journal it has just created also flushes the folder (inside the unix VFS, one
// fdatasync more): counted as a flush of its own.
TCounts gSqliteCounts;
sqlite3_vfs* gSqliteBase = nullptr;

struct TShimFile {
  sqlite3_file Base;
  sqlite3_file* Real;
  bool FolderPending;  // a journal just created, not yet synced
};

TShimFile* Shim(sqlite3_file* file) { return reinterpret_cast<TShimFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Shim(file)->Real; }

const sqlite3_io_methods kShimMethods = {
    1,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      return Real(f)->pMethods->xRead(Real(f), out, n, at);
    },
    [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
      ++gSqliteCounts.Writes;
      gSqliteCounts.Bytes += static_cast<uint64_t>(n);
      return Real(f)->pMethods->xWrite(Real(f), data, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      ++gSqliteCounts.Writes;
      return Real(f)->pMethods->xTruncate(Real(f), size);
    },
    [](sqlite3_file* f, int flags) {
      ++gSqliteCounts.Flushes;
      if (std::exchange(Shim(f)->FolderPending, false)) ++gSqliteCounts.Flushes;
      return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
      return Real(f)->pMethods->xFileSize(Real(f), size);
    },
    [](sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); },
    [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); },
    [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  TShimFile* shim = Shim(file);
  shim->Real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->FolderPending = (flags & SQLITE_OPEN_MAIN_JOURNAL) && (flags & SQLITE_OPEN_CREATE);
  const int rc = gSqliteBase->xOpen(gSqliteBase, name, shim->Real, flags, outFlags);
  shim->Base.pMethods = shim->Real->pMethods ? &kShimMethods : nullptr;
  return rc;
}

sqlite3_vfs gShimVfs;

void RegisterSqliteShim() {
  gSqliteBase = sqlite3_vfs_find(nullptr);
  gShimVfs = *gSqliteBase;
  gShimVfs.zName = "journal_bench";
  gShimVfs.szOsFile = static_cast<int>(sizeof(TShimFile)) + gSqliteBase->szOsFile;
  gShimVfs.pNext = nullptr;
  // The base's open needs the base itself; its other calls (delete, access, names, time,
  // randomness, sleep) do not look at the VFS they are given.
  gShimVfs.xOpen = ShimOpen;
  sqlite3_vfs_register(&gShimVfs, 0);
}

// ---- what is measured -------------------------------------------------------------------

struct TVariant {
  const char* Name;
  bool Journal;
  TVEVSyncMode Mode;
};

constexpr std::array<TVariant, 4> kVariants = {{
    {"no journal", false, TVEVSyncMode::Off},
    {"off", true, TVEVSyncMode::Off},
    {"normal", true, TVEVSyncMode::Normal},
    {"full", true, TVEVSyncMode::Full},
}};

// Two databases of one variant: one for the page workloads, one for the catalogue (the disk
// database storage opens its own page manager), both through one counting file system.
class TSubject {
 public:
  TSubject(const std::string& dir, size_t index, const TVariant& variant)
      : FPath(dir + "/journal_bench_" + std::to_string(index) + ".adb"),
        FCataloguePath(dir + "/journal_bench_" + std::to_string(index) + "_catalogue.adb"),
        FPages(TVEVLockParams{}, &FFileSystem),
        FCatalogue(&FFileSystem) {
    FPages.CreateAndOpenDatabase({.AnsiName = FPath,
                                  .PageSize = kPageSize,
                                  .Sync = variant.Mode,
                                  .Journal = variant.Journal});
    FPages.CloseDatabase();
    FPages.OpenDatabase(
        {.AnsiName = FPath, .Share = smShared, .Sync = variant.Mode, .Journal = variant.Journal});
    FTableCache = std::make_unique<TVEVTableCache>(FPages.Cache(), 1);
    FTableCache->ImportPagesFromParent();
    MakeTablePages();

    TVEVOptions options;
    options.PageSize = kPageSize;
    TVEVDiskOpenParams params{
        .DatabaseFileName = FCataloguePath, .Options = options, .Sync = variant.Mode};
    FCatalogue.CreateDatabase(params);
    FCatalogue.OpenDatabase(params);
    // The storage has no switch of its own for this: its page manager stops journaling here,
    // and its writes then go straight to the file as the other database's do.
    if (!variant.Journal) FCatalogue.PageManager()->WriteUnits()->Detach();
  }

  ~TSubject() {
    FTableCache->ExportPagesToParent();
    FTableCache.reset();
    FPages.CloseDatabase();
    FCatalogue.CloseDatabase();
    for (const std::string& path : {FPath, FCataloguePath}) {
      std::remove(path.c_str());
      std::remove(TVEVJournal::PathFor(path).c_str());
    }
  }

  const TCounts& Counts() const { return FFileSystem.Counts(); }
  uint64_t Units() {
    return FPages.WriteUnits()->UnitsWritten() +
           FCatalogue.PageManager()->WriteUnits()->UnitsWritten();
  }

  void AllocateAndFreePage() { FPages.InternalRemovePage(FPages.DirectAddPage()); }

  void AllocateAndFreeBatch() {
    TVEVPageArray pages;
    FPages.AddPages(pages, 10, false);
    FPages.RemovePages(pages, 0);
  }

  void CreateAndDropTable() {
    FCatalogue.CreateTableEntry(u"Bench", u"");
    FCatalogue.DeleteTableEntry(u"Bench");
  }

  // One change of the first n table pages: each fetched for update, one byte changed, applied.
  void ApplyChange(int32_t n) {
    ++FState;
    for (int32_t i = 0; i < n; ++i) {
      TVEVPageGuard page = FTableCache->GetPage({.SessionID = kSession,
                                                 .PageNo = FTablePages.Item(i),
                                                 .Access = TVEVPageAccess::UpdateCopy,
                                                 .State = FState - 1});
      page.PageData()[FState % 100] = static_cast<uint8_t>(FState);
    }
    FTableCache->ApplyChanges({.State = FState});
  }

 private:
  void MakeTablePages() {
    FTableCache->AddPages(FTablePages, {.SessionID = kSession,
                                        .Count = kTablePages,
                                        .Numbers = TVEVPageNumbers::Consecutive,
                                        .State = FState});
    for (int32_t pageNo : FTablePages.Items()) {
      FTableCache
          ->GetPage({.SessionID = kSession,
                     .PageNo = pageNo,
                     .Access = TVEVPageAccess::Update,
                     .Read = TVEVPageRead::NoRead,
                     .State = FState})
          .Release();
    }
    FTableCache->ApplyChanges({.State = FState});
  }

  std::string FPath;
  std::string FCataloguePath;
  TCountingFileSystem FFileSystem;
  TVEVDiskPageManager FPages;
  TVEVDiskDatabaseStorage FCatalogue;
  std::unique_ptr<TVEVTableCache> FTableCache;
  TVEVPageArray FTablePages;
  uint32_t FState = 1;
};

// One SQLite database in one synchronous mode, with its insert statement prepared.
class TSqliteSubject {
 public:
  TSqliteSubject(const std::string& dir, const char* synchronous)
      : FPath(dir + "/journal_bench_sqlite_" + synchronous + ".db") {
    std::remove(FPath.c_str());
    Check(sqlite3_open_v2(FPath.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          gShimVfs.zName));
    Exec("PRAGMA journal_mode=DELETE");
    Exec((std::string("PRAGMA synchronous=") + synchronous).c_str());
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    Check(sqlite3_prepare_v2(FDb, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &FInsert, nullptr));
    Check(sqlite3_prepare_v2(FDb, "BEGIN", -1, &FBegin, nullptr));
    Check(sqlite3_prepare_v2(FDb, "COMMIT", -1, &FCommit, nullptr));
    FBlob.assign(100, 0x5A);
  }
  ~TSqliteSubject() {
    sqlite3_finalize(FInsert);
    sqlite3_finalize(FBegin);
    sqlite3_finalize(FCommit);
    sqlite3_close(FDb);
    std::remove(FPath.c_str());
    std::remove((FPath + "-journal").c_str());
  }

  void InsertOne() {
    Step(FBegin);
    FBlob[FNext % 100] = static_cast<uint8_t>(FNext);
    sqlite3_bind_int64(FInsert, 1, FNext++);
    sqlite3_bind_blob(FInsert, 2, FBlob.data(), static_cast<int>(FBlob.size()), SQLITE_STATIC);
    Step(FInsert);
    Step(FCommit);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc));
      std::exit(1);
    }
  }
  void Exec(const char* sql) { Check(sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr)); }
  void Step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) Check(sqlite3_errcode(FDb));
    sqlite3_reset(statement);
  }

  std::string FPath;
  sqlite3* FDb = nullptr;
  sqlite3_stmt* FInsert = nullptr;
  sqlite3_stmt* FBegin = nullptr;
  sqlite3_stmt* FCommit = nullptr;
  std::vector<uint8_t> FBlob;
  int64_t FNext = 1;
};

// ---- measuring -------------------------------------------------------------------------

struct TCell {
  double Seconds = 0;
  uint64_t Ops = 0;
  uint64_t Units = 0;
  TCounts Counts;

  double UsPerOp() const { return Ops ? Seconds / Ops * 1e6 : 0; }
  double PerOp(uint64_t n) const { return Ops ? double(n) / Ops : 0; }
};

// Runs `op` for `slice` seconds (at least kMinOpsPerSlice times) and adds to `cell`.
void Measure(TCell& cell, double slice, const std::function<void()>& op,
             const std::function<TCounts()>& counts, const std::function<uint64_t()>& units) {
  const TCounts before = counts();
  const uint64_t unitsBefore = units();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(slice);
  uint64_t ops = 0;
  do {
    op();
    ++ops;
  } while (ops < kMinOpsPerSlice || Clock::now() < deadline);
  cell.Seconds += std::chrono::duration<double>(Clock::now() - start).count();
  cell.Ops += ops;
  const TCounts after = counts();
  cell.Counts.Flushes += after.Flushes - before.Flushes;
  cell.Counts.Writes += after.Writes - before.Writes;
  cell.Counts.Bytes += after.Bytes - before.Bytes;
  cell.Units += units() - unitsBefore;
}

struct TWorkload {
  const char* Name;
  std::function<void(TSubject&)> Run;
};

std::string FileSystemName(const std::string& dir) {
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs (flushes cost nothing)";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return text;
    }
  }
}

int Run(const std::string& dir, double cellSeconds) {
  const double slice = cellSeconds / kRounds;
  std::printf("journal_bench: %u-byte pages, files in %s (%s), %d rounds, %.2f s per cell\n\n",
              kPageSize, dir.c_str(), FileSystemName(dir).c_str(), kRounds, cellSeconds);

  const std::vector<TWorkload> workloads = {
      {"page alloc+free", [](TSubject& s) { s.AllocateAndFreePage(); }},
      {"10 pages alloc+free", [](TSubject& s) { s.AllocateAndFreeBatch(); }},
      {"table create+drop", [](TSubject& s) { s.CreateAndDropTable(); }},
      {"apply 1 page", [](TSubject& s) { s.ApplyChange(1); }},
      {"apply 10 pages", [](TSubject& s) { s.ApplyChange(10); }},
      {"apply 100 pages", [](TSubject& s) { s.ApplyChange(100); }},
  };
  constexpr std::array<const char*, 3> kSqliteModes = {"OFF", "NORMAL", "FULL"};

  std::vector<std::unique_ptr<TSubject>> subjects;
  for (size_t v = 0; v < kVariants.size(); ++v)
    subjects.push_back(std::make_unique<TSubject>(dir, v, kVariants[v]));
  RegisterSqliteShim();
  std::vector<std::unique_ptr<TSqliteSubject>> sqlites;
  for (const char* mode : kSqliteModes)
    sqlites.push_back(std::make_unique<TSqliteSubject>(dir, mode));

  for (const TWorkload& w : workloads)
    for (auto& s : subjects)
      for (int i = 0; i < kWarmUpOps; ++i) w.Run(*s);
  for (auto& s : sqlites)
    for (int i = 0; i < kWarmUpOps; ++i) s->InsertOne();

  std::vector<std::array<TCell, kVariants.size()>> cells(workloads.size());
  std::array<TCell, kSqliteModes.size()> sqliteCells;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t w = 0; w < workloads.size(); ++w) {
      for (size_t v = 0; v < subjects.size(); ++v) {
        TSubject& s = *subjects[v];
        Measure(
            cells[w][v], slice, [&] { workloads[w].Run(s); }, [&] { return s.Counts(); },
            [&] { return s.Units(); });
      }
    }
    for (size_t m = 0; m < sqlites.size(); ++m) {
      Measure(
          sqliteCells[m], slice, [&] { sqlites[m]->InsertOne(); }, [] { return gSqliteCounts; },
          [] { return uint64_t{0}; });
    }
  }

  std::printf("%-20s %-10s %7s %9s %9s %6s %9s %8s %7s %8s\n", "workload", "journal", "ops",
              "us/op", "x no-jrnl", "units", "us/unit", "flushes", "writes", "KB");
  std::printf("%-20s %-10s %7s %9s %9s %6s %9s %8s %7s %8s\n", "", "", "", "", "", "/op", "", "/op",
              "/op", "/op");
  for (size_t w = 0; w < workloads.size(); ++w) {
    const double base = cells[w][0].UsPerOp();
    for (size_t v = 0; v < kVariants.size(); ++v) {
      const TCell& c = cells[w][v];
      char units[16] = "-", usPerUnit[16] = "-";
      if (kVariants[v].Journal && c.Units > 0) {
        std::snprintf(units, sizeof units, "%.2f", c.PerOp(c.Units));
        std::snprintf(usPerUnit, sizeof usPerUnit, "%.1f", c.Seconds / double(c.Units) * 1e6);
      }
      std::printf("%-20s %-10s %7llu %9.1f %9.2f %6s %9s %8.2f %7.2f %8.1f\n",
                  v == 0 ? workloads[w].Name : "", kVariants[v].Name,
                  static_cast<unsigned long long>(c.Ops), c.UsPerOp(), c.UsPerOp() / base, units,
                  usPerUnit, c.PerOp(c.Counts.Flushes), c.PerOp(c.Counts.Writes),
                  c.PerOp(c.Counts.Bytes) / 1024);
    }
  }

  std::printf(
      "\nSQLite %s, journal_mode=DELETE; one transaction: BEGIN, INSERT of one row (integer "
      "key,\n100-byte blob), COMMIT. Flushes include the folder flush of each new journal.\n",
      sqlite3_libversion());
  std::printf("%-11s %7s %9s %8s %7s %8s\n", "synchronous", "txns", "us/txn", "flushes", "writes",
              "KB");
  for (size_t m = 0; m < sqlites.size(); ++m) {
    const TCell& c = sqliteCells[m];
    std::printf("%-11s %7llu %9.1f %8.2f %7.2f %8.1f\n", kSqliteModes[m],
                static_cast<unsigned long long>(c.Ops), c.UsPerOp(), c.PerOp(c.Counts.Flushes),
                c.PerOp(c.Counts.Writes), c.PerOp(c.Counts.Bytes) / 1024);
  }

  std::printf(
      "\nTime per unit over SQLite's time per transaction in the same mode (below 1: the unit "
      "is faster)\n");
  std::printf("%-20s %11s %11s %11s\n", "workload", "off/OFF", "normal/NORM", "full/FULL");
  for (size_t w = 0; w < workloads.size(); ++w) {
    std::printf("%-20s", workloads[w].Name);
    for (size_t m = 0; m < sqlites.size(); ++m) {
      const TCell& c = cells[w][m + 1];
      const double usPerUnit = c.Units ? c.Seconds / double(c.Units) * 1e6 : 0;
      std::printf(" %11.2f", usPerUnit / sqliteCells[m].UsPerOp());
    }
    std::printf("\n");
  }

  sqlites.clear();
  subjects.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  double cellSeconds = 0.75;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      cellSeconds = 0.15;
    } else if (arg == "--seconds" && i + 1 < argc) {
      cellSeconds = std::max(0.01, std::atof(argv[++i]));
    } else if (!arg.empty() && arg[0] != '-') {
      dir = arg;
    } else {
      std::fprintf(stderr, "usage: journal_bench [--quick] [--seconds S] [DIR]\n");
      return 2;
    }
  }
  try {
    return Run(dir, cellSeconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "journal_bench: %s\n", e.what());
    return 1;
  }
}
