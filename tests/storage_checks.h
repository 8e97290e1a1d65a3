// Test support: the whole-file consistency check of an open database, as `adbtool check` walks
// it. Header-only; for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/allocation_repair.h"
#include "storage/disk_database_data.h"
#include "storage/free_space_manager.h"
#include "storage/internal_file.h"
#include "storage/table_list.h"

namespace vev::test {

// The allocation maps are sound in themselves, no page serves two owners, and the pages in use
// are exactly the maps' pages and the pages the walk reaches (the tables' data pages through
// `tableData`, which the table layer's tests pass). With `allowLeaks`, pages in use that nothing
// reaches are tolerated (a transaction cut short by a crash leaves the pages it took).
inline void ExpectDatabaseConsistent(TVEVDiskDatabaseStorage& db,
                                     const TVEVTableDataWalker& tableData = {},
                                     bool allowLeaks = false) {
  TVEVDiskPageManager& pm = *db.PageManager();
  EXPECT_EQ(pm.FreeSpaceManager().CheckMaps(), std::vector<std::string>{});
  std::map<int32_t, std::string> owners;
  auto use = [&](int32_t pageNo, const std::string& owner) {
    auto [it, added] = owners.emplace(pageNo, owner);
    EXPECT_TRUE(added) << "page " << pageNo << " is used by " << it->second << " and " << owner;
  };
  for (int32_t pageNo : db.SystemDirectory()->File().Pages()) use(pageNo, "system directory");
  for (int32_t pageNo : db.TableListFile()->File().Pages()) use(pageNo, "table list");
  for (int32_t pageNo : db.ActiveSessionsFile()->Pages()) use(pageNo, "active sessions");
  for (int32_t pageNo : db.TableListFile()->StatePages()) use(pageNo, "table states");
  if (db.StoredFunctionFilePageNo() != kNoPage) {
    TVEVInternalDBFile functions(&pm, nullptr,
                                 {.PageTypeID = kPageTypeStoredFunctions, .ObjectID = -1});
    functions.OpenFile(db.StoredFunctionFilePageNo());
    functions.ReadFile(-1, dbstData, 0);
    for (int32_t pageNo : functions.Pages()) use(pageNo, "stored functions");
  }
  TVEVReservedLock lock =
      pm.LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
  const TVEVStoredMaps maps(pm);
  EXPECT_EQ(maps.Verify(), std::vector<std::string>{});
  for (const auto& [pageNo, owner] : owners) {
    EXPECT_FALSE(maps.IsMapPage(pageNo)) << owner;
    EXPECT_TRUE(maps.InUse(pageNo)) << owner << " owns page " << pageNo << ", marked free";
  }
  TVEVReachablePages reached(pm.GetTotalPageCount());
  CollectReachablePages(db, reached, tableData);
  EXPECT_EQ(reached.Problems(), std::vector<std::string>{});
  EXPECT_EQ(reached.Notes(), std::vector<std::string>{});
  for (int32_t p = 0; p < pm.GetTotalPageCount(); ++p) {
    if (maps.IsMapPage(p) || (allowLeaks && maps.InUse(p))) continue;
    EXPECT_EQ(maps.InUse(p), reached.Contains(p)) << "page " << p;
  }
}

}  // namespace vev::test
