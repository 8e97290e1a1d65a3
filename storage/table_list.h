// TVEVTableListFile: the catalogue of tables and views.
//
// An internal file (page type 7, object -1, no cache, never compressed) plus the table list
// header TVEVTLHeader (TableCount, State, StatePageCount) at OffsetToTLHeader. Its data, when
// there is any, is in order:
//   1. the table names, as a name array (Int32 total size, Int32 count, {Int32 L, L bytes
//      UTF-16LE} per name);
//   2. the table comments, one per table, as a name array;
//   3. one 34-byte TVEVTableListItem per table (below);
//   4. the view definition list, to the end of the data.
// Entry i of names, comments and items belong to the same table. A list without tables and
// without views is an empty file; while views exist the data is written even with no tables
// (empty name arrays), so dropping the last table never drops the views with it.
//
// TVEVTableListItem, 34 bytes:
//   OFFSET | SIZE | MEANING
//   0      | 4    | TableNameCRC: engine CRC-32 of the upper-cased name (UTF-16LE)
//   4      | 4    | TableID: random, unique in the list, never -1
//   8      | 6    | TableStateAddress: state page (i32) and byte offset of the slot (u16)
//   14     | 8    | CreationDate (double, days since 1899-12-30)
//   22     | 4    | MetaDataFilePageNo
//   26     | 4    | MostUpdatedDataFilePageNo
//   30     | 4    | LockFilePageNo
//
// Table state pages carry no page header: slot k of a page is the 16-byte TVEVTableState at byte
// 16 x k, so a page holds PageSize div 16 slots. They are listed nowhere else; loading rebuilds
// the state pages (in the order first met) and the map of used slots from the items. The map
// keeps ceil(slots / 8) bytes per state page and numbers a slot's bit inside its own page's
// bytes, so page sizes that are not a multiple of 128 never let two tables share a slot.
//
// Loading trusts the stored data over the header's TableCount: the header is written after the
// data, so after a failed save the data is the newer of the two. Every count, length, state
// address and chain link is checked; a damaged list raises 11893 (or the stream's code) naming
// the page. Damaged view definitions are the exception: the tables load without views, and
// ViewsLoadFailure says why. A state page that falls free, and a chain page that a shorter list
// leaves over, is released only after the new header is written (after Save): until then another
// process that loaded the list may still follow the old chain and state pages, and a failed save
// never leaves a stored list pointing at released pages. A save that gains or gives up pages takes
// the free-space lock, reads the maps and prepares the release before it writes anything, so a
// save either takes effect or raises having changed nothing (only a failed write, which latches
// the page manager, stops it half-way).
//
// Concurrency: callers hold the table-list lock of the page manager (reserved lock byte 1, then
// the "TablesList" reader/writer lock); Load and Save also take FSync. A change that needs pages
// (a new state page, a longer or shorter chain) takes the free-space lock after it, with its
// first step that needs pages, and holds it until the change is saved or dropped. A list whose load
// or save failed is marked not loaded and is read again by the next Load.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/view_defs.h"
#include "storage/db_header.h"
#include "storage/disk_page_manager.h"
#include "storage/internal_file.h"

namespace vev {

class TVEVDiskPageManager;

inline constexpr uint8_t ltoCreateView = 15;

struct TVEVTableListItem {
  static constexpr size_t kStoredSize = 34;
  uint32_t TableNameCRC = 0;
  int32_t TableID = -1;
  TVEVRecordID TableStateAddress;
  double CreationDate = 0;
  int32_t MetaDataFilePageNo = kNoPage;
  int32_t MostUpdatedDataFilePageNo = kNoPage;
  int32_t LockFilePageNo = kNoPage;

  void Save(uint8_t* out) const;
  static TVEVTableListItem Load(const uint8_t* in);
  bool operator==(const TVEVTableListItem&) const = default;
};

// 16-byte stored form of a table state (see TVEVTableState).
void SaveTableStateBytes(const TVEVTableState& state, uint8_t* out);
TVEVTableState LoadTableStateBytes(const uint8_t* in);

class TVEVTableListFile {
 public:
  static constexpr uint32_t kSlotSize = TVEVTableState::kStoredSize;

  // No page manager: 11857.
  explicit TVEVTableListFile(TVEVDiskPageManager* pageManager);

  // Creates the (empty) list file and returns its first page.
  int32_t CreateFile();
  void OpenFile(int32_t firstPageNo);
  // Reads the list when never loaded or when the header's State changed since.
  void Load();
  // Writes the data (or empties the file) and the header with State raised by one, then
  // releases state pages that fell free and chain pages left over. The free-space lock that needs
  // is taken first: 11844 when it cannot be had, with nothing written.
  void Save();
  void MarkNotLoaded();
  // Pages that other structures own (the chains of the other system files): a state address on
  // one of them, as on a fixed system page, an allocation-map page or the list's own chain, is
  // damage and refused on load.
  void SetForeignPages(std::vector<int32_t> pages);
  bool Loaded() const { return FLoaded; }

  // Finding a table: checksum first, then the upper-cased names.
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item);
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item,
                            std::u16string& comment);
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item,
                            int32_t& index);
  void UpdateTableItem(int32_t index, const TVEVTableListItem& item, std::u16string_view comment);
  // Adds a table: a table or view of that name raises 30394. Assigns the state slot (filling in
  // item.TableStateAddress and TableNameCRC) and writes `state` into it. The caller saves.
  void CreateTable(TVEVTableListItem& item, const TVEVTableState& state,
                   std::u16string_view comment, std::u16string_view name);
  // Missing table: 40003. The caller saves.
  void DeleteTable(uint32_t crc, std::u16string_view name);
  // Missing old name: 40003. Only the name and its checksum change. The caller saves.
  void RenameTable(std::u16string_view oldName, std::u16string_view newName);
  // Table names in list order, then view names.
  void GetTablesList(std::vector<std::u16string>& list) const;
  std::vector<TVEVTableInfo> GetTablesInfo(bool sortByTableName);
  int32_t GetNewTableID() const;
  // The slot of the item, read plain.
  TVEVTableState LoadTableState(const TVEVTableListItem& item);
  void SaveTableState(const TVEVTableListItem& item, const TVEVTableState& state);
  std::u16string GetTableComment(std::u16string_view name) const;
  // Neither a table nor a view of that name: 11964.
  void SetTableComment(std::u16string_view name, std::u16string_view comment);
  // Tables, and views by name.
  bool TableExists(std::u16string_view name) const;

  // Views: a name taken by a table or view raises 12568. The caller saves.
  void CreateView(const TVEVViewDef& view);
  std::unique_ptr<TVEVViewDef> FindView(std::u16string_view name) const;
  bool ViewExists(std::u16string_view name) const;
  // Without cascade a view other views read raises 12583; with it they go too (transitively).
  void DropView(std::u16string_view name, bool cascade);
  // Views reading the table: 12580 without cascade, removed (transitively) with it.
  void DeleteViewsByTable(std::u16string_view tableName, bool cascade);

  // Inspection (tools and tests).
  const std::vector<TVEVTableListItem>& Items() const { return FItems; }
  const std::vector<std::u16string>& Names() const { return FNames; }
  const std::vector<std::u16string>& Comments() const { return FComments; }
  const std::vector<int32_t>& StatePages() const { return FStatePages; }
  const TVEVViewDefs& Views() const { return FViews; }
  // Why the stored view definitions could not be read at the last load (empty when they could):
  // the list was loaded without views.
  const std::string& ViewsLoadFailure() const { return FViewsLoadFailure; }
  const TVEVInternalDBFile& File() const { return FFile; }
  uint32_t StatesPerPage() const { return FStatesPerPage; }
  uint32_t LoadedState() const { return FLoadedState; }

 private:
  int32_t FindTable(uint32_t crc, std::u16string_view name) const;
  // Parses the file's data into the members (all or nothing).
  void ParseData(const std::vector<uint8_t>& data);
  // Assigns the first free slot, adding a state page when all are used.
  TVEVRecordID AssignSlot();
  void ReleaseSlot(const TVEVRecordID& address);
  // Position of the state page in FStatePages and the slot inside it; 11862/11863 when the
  // address is not a slot of a known state page.
  void LocateSlot(const TVEVRecordID& address, size_t& pageIndex, uint32_t& slot,
                  const TVEVErrorDef& invalid) const;
  bool SlotUsed(size_t pageIndex, uint32_t slot) const;
  void SetSlot(size_t pageIndex, uint32_t slot, bool used);
  void RemoveViewsReading(std::u16string_view name);
  [[noreturn]] void Corrupt(int32_t pageNo, const std::string& what) const;
  bool OwnedElsewhere(int32_t pageNo) const;
  // The free-space lock of the change in progress, taken (raising `failure` when it cannot be)
  // by its first step that needs pages.
  TVEVFreeSpaceLock& ChangeLock(const TVEVErrorDef& failure);
  // Releases `gained` and the state pages the change took, under the change's lock (nothing
  // without it); a failure leaves them allocated.
  void GiveBackNewPages(const TVEVPageArray& gained) noexcept;
  // A state page must be in use: a free one would be handed out again while tables keep their
  // states on it.
  void CheckStatePagesInUse(const std::vector<int32_t>& statePages) const;

  TVEVDiskPageManager* LPageManager;
  TVEVInternalDBFile FFile;
  // Guards Load and Save; taken after the table-list lock.
  std::recursive_mutex FSync;
  std::vector<std::u16string> FNames;
  std::vector<std::u16string> FComments;
  std::vector<TVEVTableListItem> FItems;
  TVEVViewDefs FViews;
  std::vector<int32_t> FStatePages;
  std::vector<uint8_t> FStateMap;
  std::vector<int32_t> FPendingRelease;
  // State pages taken by the change in progress, which the stored list does not refer to yet, and
  // the free-space lock held from the first page taken (or the save) until the change is saved
  // or dropped (MarkNotLoaded).
  std::vector<int32_t> FNewStatePages;
  TVEVFreeSpaceLock FFreeSpaceLock;
  std::vector<int32_t> FForeignPages;  // sorted
  uint32_t FStatesPerPage;
  uint32_t FStateMapBytesPerPage;
  std::string FViewsLoadFailure;
  bool FLoaded = false;
  uint32_t FLoadedState = 0;
};

}  // namespace vev
