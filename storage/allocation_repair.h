// Checking the allocation maps against the pages the database reaches, and rebuilding them.
//
// Design. A page is in use exactly when one of the database's structures reaches it. Three
// pieces follow from that:
//   * TVEVReachablePages gathers the pages some structure reaches, each with its owner, and
//     notes what it could not follow (a page used twice, a page outside the file, a chain it
//     could not read);
//   * CollectReachablePages walks the database: the allocation-map pages, the system directory
//     (page 3) and the files it names (table list, active sessions, stored functions), the table
//     state pages and, per table, CollectTablePages: the table's files, then its data pages (page
//     map, rows, values, indexes) through the walker the table layer passes (TVEVTableDataWalker),
//     since only that layer can read them;
//   * TVEVStoredMaps reads the allocation maps as stored (straight from the file, plain: the map
//     pages are never enciphered) and describes every way they contradict themselves: damaged
//     map-page headers, a map page marked free, GAM and SGAM bits that disagree with the PFS bits,
//     bits set for pages past TotalPageCount and a FreePageCount that is not the number of free
//     pages (the invariants of storage/free_space_manager.h).
// RepairAllocationMaps rewrites the maps from a complete walk: PFS bit set iff the page is
// reached, GAM and SGAM derived from the PFS bits, FreePageCount counted, and a free tail cut off
// as the free-space manager does after a release. It refuses a walk with anything it could not
// follow: the pages past a broken chain would look leaked and be freed while still in use. The
// map pages go through the page manager's cache as one change, written as the free-space manager
// writes them, then the free-space header; a file whose maps are sound is not written at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/db_header.h"
#include "storage/internal_file.h"

namespace vev {

class TVEVDiskDatabaseStorage;
class TVEVDiskPageManager;
struct TVEVTableListItem;

class TVEVReachablePages {
 public:
  explicit TVEVReachablePages(int32_t totalPageCount) : FTotal(totalPageCount) {}

  // One page reached by `owner`; a page outside the file or reached twice is a problem.
  void Add(int32_t pageNo, const std::string& owner);
  void Add(const std::vector<int32_t>& pages, const std::string& owner);
  // Every page of the internal file starting at firstPageNo (nothing for kNoPage); a chain that
  // cannot be read is a problem.
  void AddFile(TVEVDiskPageManager& pageManager, int32_t firstPageNo,
               const TVEVInternalFileKind& kind, const std::string& owner);
  // Something the walk could not follow.
  void Problem(const std::string& text) { FProblems.push_back(text); }
  // Damage met on the way that hides no page: the walk went on past it.
  void Note(const std::string& text) { FNotes.push_back(text); }

  bool Contains(int32_t pageNo) const { return FOwners.count(pageNo) > 0; }
  const std::map<int32_t, std::string>& Owners() const { return FOwners; }
  const std::vector<std::string>& Problems() const { return FProblems; }
  const std::vector<std::string>& Notes() const { return FNotes; }
  int32_t TotalPageCount() const { return FTotal; }

 private:
  int32_t FTotal;
  std::map<int32_t, std::string> FOwners;
  std::vector<std::string> FProblems;
  std::vector<std::string> FNotes;
};

// Walks everything the open database reaches (see the file comment) under the table-list lock,
// taken shared. A table list whose chain cannot be read is a problem of the walk. A list whose
// chain reads but whose content the list refuses (a state page marked free, say) is a note when
// its items can still be read: they name the pages the tables own all the same.
//
// The tables' data pages are reached through `tableData`, which the table layer provides (see
// TVEVTableDataWalker): without one they are not reached, so a repair must always pass one or it
// would free them.
using TVEVTableDataWalker =
    std::function<void(TVEVDiskPageManager& pageManager, const TVEVTableListItem& item,
                       const std::string& tableName, TVEVReachablePages& pages)>;
void CollectReachablePages(TVEVDiskDatabaseStorage& database, TVEVReachablePages& pages,
                           const TVEVTableDataWalker& tableData = {});
// The pages one table of the catalogue owns: its metadata, most-updated data and lock files,
// then what `tableData` reaches of its data.
void CollectTablePages(TVEVDiskPageManager& pageManager, const TVEVTableListItem& item,
                       const std::string& tableName, TVEVReachablePages& pages,
                       const TVEVTableDataWalker& tableData = {});

class TVEVStoredMaps {
 public:
  // Reads the free-space header and every allocation page below TotalPageCount. The caller holds
  // the free-space lock.
  explicit TVEVStoredMaps(TVEVDiskPageManager& pageManager);

  const TVEVFSMHeader& Header() const { return FHeader; }
  bool IsMapPage(int32_t pageNo) const;
  // The PFS bit of the page; false when its PFS page lies at or past TotalPageCount.
  bool InUse(int32_t pageNo) const;
  bool GAMBit(int32_t extent) const { return ExtentBit(extent, 1); }
  bool SGAMBit(int32_t extent) const { return ExtentBit(extent, 2); }
  // Every contradiction of the maps in themselves, one line each.
  std::vector<std::string> Verify() const;

  int32_t PagePerPFSPage() const { return FPagePerPFSPage; }
  int32_t PagePerExt() const { return FPagePerExt; }
  int32_t ExtentPageCount() const { return FExtentPageCount; }
  // The whole stored page (header and data) of an allocation page below TotalPageCount.
  const std::vector<uint8_t>& Page(int32_t pageNo) const { return FPages.at(pageNo); }

 private:
  // Bit of extent `extent` (counted from page 0) in the GAM (offset 1) or SGAM (offset 2) page of
  // its interval; false when that page lies at or past TotalPageCount.
  bool ExtentBit(int32_t extent, int32_t mapOffset) const;

  TVEVFSMHeader FHeader;
  int32_t FPagePerPFSPage;
  int32_t FPagePerExt;
  int32_t FExtentPageCount;
  std::map<int32_t, std::vector<uint8_t>> FPages;
};

// What RepairAllocationMaps changed.
struct TVEVAllocationRepair {
  std::vector<int32_t> PagesFreed;          // marked in use, reached by nothing
  std::vector<int32_t> PagesMarkedInUse;    // reached, marked free
  std::vector<int32_t> BitsPastEndCleared;  // pages past TotalPageCount marked in use
  int32_t GAMBitsFixed = 0;
  int32_t SGAMBitsFixed = 0;
  std::vector<int32_t> MapHeadersRewritten;
  TVEVFSMHeader Before;
  TVEVFSMHeader After;

  bool Changed() const;
};

// Rebuilds the allocation maps and the free-space header from `reachable` (see the file
// comment). The database must be open read-write and exclusively (AllocationRepairNotExclusive);
// a walk with problems, or one made for another page count, is refused
// (AllocationRepairWalkIncomplete) before anything is written.
TVEVAllocationRepair RepairAllocationMaps(TVEVDiskPageManager& pageManager,
                                          const TVEVReachablePages& reachable);

}  // namespace vev
