// adbtool tables FILE: the system directory and the catalogue (tables with their identifiers,
// dates and states, then views).
// adbtool check FILE: compares the allocation maps with every page the catalogue reaches (the
// system files, the table list, the state pages and each table's internal files) and reports
// pages used twice, referenced pages outside the file or marked free, and pages marked in use
// that nothing reaches. Exit status 2 when anything is reported.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"
#include "storage/internal_file.h"
#include "storage/page.h"
#include "tools/adbtool.h"

namespace vev::adbtool {
namespace {

// One database file, open read-only.
class TOpenedDatabase {
 public:
  explicit TOpenedDatabase(const std::string& path)
      : FParams({.DatabaseFileName = path, .ReadOnly = true}) {
    FDb.OpenDatabase(FParams);
  }
  ~TOpenedDatabase() {
    BestEffort("the tool is done with the database; the file closes with the process",
               [&] { FDb.CloseDatabase(); });
  }
  TVEVDiskDatabaseStorage& Db() { return FDb; }

 private:
  TVEVDiskDatabaseStorage FDb;
  TVEVDiskOpenParams FParams;
};

const char* FileTypeName(uint8_t type) {
  switch (type) {
    case dbftTablesList:
      return "table list";
    case dbftActiveSessionsList:
      return "active sessions";
    case dbftStoredFunctionManager:
      return "stored functions";
    default:
      return "unknown";
  }
}

int RunTables(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: adbtool tables FILE\n");
    return 2;
  }
  TOpenedDatabase opened(args[0]);
  TVEVDiskDatabaseStorage& db = opened.Db();
  std::printf("system directory (page 3):\n");
  for (const TVEVSystemDirectoryListItem& item : db.SystemDirectory()->Items())
    std::printf("  %-17s first page %d\n", FileTypeName(item.FileID), item.FirstPageNo);
  const std::vector<TVEVTableInfo> infos = db.GetTablesInfo(false);
  std::printf("tables and views: %zu\n", infos.size());
  for (const TVEVTableInfo& info : infos) {
    TVEVTableListItem item;
    const std::string name = Utf16ToUtf8(info.TableName);
    if (TVEVReservedLock lock = db.InternalLockTableList(TVEVLockMode::Shared)) {
      const bool found =
          db.GetTableItemIfExists(NameChecksum(info.TableName), info.TableName, item);
      lock.Unlock();
      if (found) {
        std::printf("  table %-24s id %-11d created %.6f state %u/%u slot %d:%u\n", name.c_str(),
                    item.TableID, item.CreationDate, info.TableState.TableState,
                    info.TableState.TableMetaDataState, item.TableStateAddress.PageNo,
                    item.TableStateAddress.PageItemNo);
      } else {
        std::printf("  view  %-24s created %.6f\n", name.c_str(), info.CreationDate);
      }
    }
    if (!info.Comment.empty())
      std::printf("        comment: %s\n", Utf16ToUtf8(info.Comment).c_str());
  }
  return 0;
}

class TChecker {
 public:
  explicit TChecker(TVEVDiskPageManager& pm) : FPm(pm), FTotal(pm.GetTotalPageCount()) {}

  void Use(int32_t pageNo, const std::string& owner) {
    if (pageNo < 0 || pageNo >= FTotal) {
      Problem("page %d of %s lies outside the file (%d pages)", pageNo, owner, FTotal);
      return;
    }
    auto [it, added] = FOwners.emplace(pageNo, owner);
    if (!added) Problem("page %d is used by %s and by %s", pageNo, it->second, owner);
  }
  // Every page of the internal file starting at firstPageNo.
  void UseFile(int32_t firstPageNo, uint16_t pageType, int32_t objectID, const std::string& owner) {
    if (firstPageNo == kNoPage) return;
    TVEVInternalDBFile file(&FPm, nullptr, {.PageTypeID = pageType, .ObjectID = objectID});
    try {
      file.OpenFile(firstPageNo);
      file.ReadFile(-1, dbstData, 0);
    } catch (const EVEVException& e) {
      Problem("%s: %s", owner, e.Message());
      return;
    }
    for (int32_t pageNo : file.Pages()) Use(pageNo, owner);
  }
  void CompareWithMaps() {
    const int64_t perPFS = int64_t{FPm.PageDataSize()} * 8;
    const int64_t perExt = perPFS * FPm.DBHeader().ExtentPageCount;
    std::vector<uint8_t> map(FPm.PageDataSize());
    for (int64_t pfs = 0; pfs < FTotal; pfs += perPFS) {
      FPm.ReadPagePart(map, static_cast<int32_t>(pfs), kPageHeaderSize, TVEVPageCipher::Plain);
      for (int64_t p = pfs; p < std::min<int64_t>(FTotal, pfs + perPFS); ++p) {
        const bool inUse = map[size_t(p - pfs) / 8] & (1u << ((p - pfs) % 8));
        const bool mapPage = p % perPFS == 0 || p % perExt == 1 || p % perExt == 2;
        const bool reached = mapPage || FOwners.count(static_cast<int32_t>(p)) > 0;
        if (reached && !inUse) {
          Problem("page %d (%s) is marked free", p,
                  mapPage ? "allocation map" : FOwners[int32_t(p)]);
        } else if (inUse && !reached) {
          Problem("page %d is marked in use but nothing reaches it", p);
        }
      }
    }
  }
  int Problems() const { return FProblems; }

 private:
  template <typename... A>
  void Problem(const char* format, A... args) {
    ++FProblems;
    std::printf("%s\n", Format(format, {TVEVFormatArg(args)...}).c_str());
  }

  TVEVDiskPageManager& FPm;
  int32_t FTotal;
  std::map<int32_t, std::string> FOwners;
  int FProblems = 0;
};

int RunCheck(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: adbtool check FILE\n");
    return 2;
  }
  TOpenedDatabase opened(args[0]);
  TVEVDiskDatabaseStorage& db = opened.Db();
  TVEVDiskPageManager& pm = *db.PageManager();
  TVEVReservedLock tablesList = db.InternalLockTableList(TVEVLockMode::Shared);
  if (!tablesList) {
    std::fprintf(stderr, "adbtool: the table list of %s is locked\n", args[0].c_str());
    return 1;
  }
  TChecker checker(pm);
  {
    TVEVTableListFile& list = *db.TableListFile();
    list.Load();
    for (int32_t pageNo : db.SystemDirectory()->File().Pages())
      checker.Use(pageNo, "system directory");
    for (const TVEVSystemDirectoryListItem& item : db.SystemDirectory()->Items()) {
      switch (item.FileID) {
        case dbftTablesList:
          for (int32_t pageNo : list.File().Pages()) checker.Use(pageNo, "table list");
          break;
        case dbftActiveSessionsList:
          for (int32_t pageNo : db.ActiveSessionsFile()->Pages())
            checker.Use(pageNo, "active-sessions file");
          break;
        case dbftStoredFunctionManager:
          checker.UseFile(item.FirstPageNo, kPageTypeStoredFunctions, -1, "stored-function file");
          break;
        default:
          checker.UseFile(item.FirstPageNo, 0, -1, "unknown directory entry");
      }
    }
    for (int32_t pageNo : list.StatePages()) checker.Use(pageNo, "table states");
    for (size_t i = 0; i < list.Items().size(); ++i) {
      const TVEVTableListItem& item = list.Items()[i];
      const std::string name = Utf16ToUtf8(list.Names()[i]);
      checker.UseFile(item.MetaDataFilePageNo, kPageTypeTableMetaData, item.TableID,
                      "metadata of " + name);
      checker.UseFile(item.MostUpdatedDataFilePageNo, kPageTypeTableMostUpdatedData, item.TableID,
                      "most-updated data of " + name);
      checker.UseFile(item.LockFilePageNo, kPageTypeTableLockFile, item.TableID,
                      "lock file of " + name);
    }
    checker.CompareWithMaps();
  }
  tablesList.Unlock();
  if (checker.Problems() == 0) {
    std::printf("%s: no problems found\n", args[0].c_str());
    return 0;
  }
  std::printf("%s: %d problem(s)\n", args[0].c_str(), checker.Problems());
  return 2;
}

const TAdbCommandRegistrar kTables({
    "tables",
    "list the system directory, tables and views of a database",
    "usage: adbtool tables FILE\n"
    "Prints the system directory entries, then every table (identifier, creation date, state\n"
    "and state slot) and view of the catalogue.\n",
    RunTables,
});

const TAdbCommandRegistrar kCheck({
    "check",
    "compare the allocation maps with the pages the catalogue reaches",
    "usage: adbtool check FILE\n"
    "Follows the system files, the table list, the table state pages and every table's internal\n"
    "files, and compares them with the allocation maps. Reports pages used twice, referenced\n"
    "pages outside the file or marked free, and pages in use that nothing reaches; exit status 2\n"
    "when it reports anything.\n",
    RunCheck,
});

}  // namespace
}  // namespace vev::adbtool
