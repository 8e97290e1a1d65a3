#include "storage/table_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/disk_page_manager.h"
#include "storage/free_space_manager.h"
#include "storage/page.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

// The failures of the metadata streams that hold the list.
const TVEVErrorDef& kNameArrayWriteError = err::NameListWriteFailed;
const TVEVErrorDef& kNameArraySizeError = err::NameListSizeReadFailed;
const TVEVErrorDef& kNameArrayBodyError = err::NameListBodyReadFailed;
const TVEVErrorDef& kItemReadError = err::TablesListItemReadFailed;
const TVEVErrorDef& kItemWriteError = err::TablesListItemWriteFailed;
// State pages hold no page header; pages 0..2 are the free-space manager's.
constexpr int32_t kFirstStatePageNo = 3;

bool SameUpperName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && UpperCaseName(a) == UpperCaseName(b);
}

}  // namespace

static_assert(std::endian::native == std::endian::little);

void TVEVTableListItem::Save(uint8_t* out) const {
  PutLE(out + 0, TableNameCRC);
  PutLE(out + 4, TableID);
  PutLE(out + 8, TableStateAddress.PageNo);
  PutLE(out + 12, TableStateAddress.PageItemNo);
  PutLE(out + 14, CreationDate);
  PutLE(out + 22, MetaDataFilePageNo);
  PutLE(out + 26, MostUpdatedDataFilePageNo);
  PutLE(out + 30, LockFilePageNo);
}

TVEVTableListItem TVEVTableListItem::Load(const uint8_t* in) {
  TVEVTableListItem item;
  item.TableNameCRC = GetLE<uint32_t>(in + 0);
  item.TableID = GetLE<int32_t>(in + 4);
  item.TableStateAddress.PageNo = GetLE<int32_t>(in + 8);
  item.TableStateAddress.PageItemNo = GetLE<uint16_t>(in + 12);
  item.CreationDate = GetLE<double>(in + 14);
  item.MetaDataFilePageNo = GetLE<int32_t>(in + 22);
  item.MostUpdatedDataFilePageNo = GetLE<int32_t>(in + 26);
  item.LockFilePageNo = GetLE<int32_t>(in + 30);
  return item;
}

void SaveTableStateBytes(const TVEVTableState& state, uint8_t* out) {
  PutLE(out + 0, state.TableState);
  out[4] = state.TableMetaDataState;
  PutLE(out + 5, state.TableFailureFlags);
  out[7] = state.LastTableOperation;
  PutLE(out + 8, state.LastModificationDate);
}

TVEVTableState LoadTableStateBytes(const uint8_t* in) {
  TVEVTableState state;
  state.TableState = GetLE<uint32_t>(in + 0);
  state.TableMetaDataState = in[4];
  state.TableFailureFlags = GetLE<uint16_t>(in + 5);
  state.LastTableOperation = in[7];
  state.LastModificationDate = GetLE<double>(in + 8);
  return state;
}

namespace {
TVEVDiskPageManager* CheckedPageManager(TVEVDiskPageManager* pageManager) {
  if (!pageManager) throw EVEVException(err::FilePageManagerNil);
  return pageManager;
}
}  // namespace

TVEVTableListFile::TVEVTableListFile(TVEVDiskPageManager* pageManager)
    : LPageManager(CheckedPageManager(pageManager)),
      FFile(pageManager, nullptr, {.PageTypeID = kPageTypeTableList}),
      FStatesPerPage(pageManager->PageSize() / kSlotSize),
      FStateMapBytesPerPage((FStatesPerPage + 7) / 8) {}

void TVEVTableListFile::Corrupt(int32_t pageNo, const std::string& what) const {
  throw EVEVException(err::TablesListCorrupted, {pageNo, what});
}

int32_t TVEVTableListFile::CreateFile() {
  std::lock_guard guard(FSync);
  FFile.CreateFile(0, -1, 0, dbstData);
  FNames.clear();
  FComments.clear();
  FItems.clear();
  FViews.Clear();
  FStatePages.clear();
  FStateMap.clear();
  FLoaded = false;
  return FFile.StartPageNo();
}

void TVEVTableListFile::OpenFile(int32_t firstPageNo) {
  std::lock_guard guard(FSync);
  FFile.OpenFile(firstPageNo);
  FLoaded = false;
}

void TVEVTableListFile::MarkNotLoaded() {
  std::lock_guard guard(FSync);
  FLoaded = false;
  FPendingRelease.clear();
  // The change is dropped: nothing stored refers to the state pages it took.
  GiveBackNewPages(TVEVPageArray());
  FFreeSpaceLock = {};
}

TVEVFreeSpaceLock& TVEVTableListFile::ChangeLock(const TVEVErrorDef& failure) {
  if (!FFreeSpaceLock) FFreeSpaceLock = LPageManager->LockFreeSpaceForChange(failure);
  return FFreeSpaceLock;
}

void TVEVTableListFile::GiveBackNewPages(const TVEVPageArray& gained) noexcept {
  TVEVPageArray pages;
  pages.Assign(gained);
  for (int32_t pageNo : FNewStatePages) pages.Insert(pageNo, true);
  FNewStatePages.clear();
  if (pages.ItemCount() == 0 || !FFreeSpaceLock) return;
  BestEffort("the pages stay allocated: a leak, never a cross-link", [&] {
    TVEVDatabaseFreeSpaceManager& maps = LPageManager->FreeSpaceManager();
    maps.PrepareFreePages(FFreeSpaceLock, pages);
    maps.CommitPrepared(FFreeSpaceLock);
  });
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

void TVEVTableListFile::SetForeignPages(std::vector<int32_t> pages) {
  std::lock_guard guard(FSync);
  FForeignPages = std::move(pages);
  std::sort(FForeignPages.begin(), FForeignPages.end());
}

bool TVEVTableListFile::OwnedElsewhere(int32_t pageNo) const {
  const std::vector<int32_t>& chain = FFile.Pages();
  return LPageManager->IsSystemPageNo(pageNo) ||
         LPageManager->FreeSpaceManager().IsFSMPage(pageNo) ||
         std::find(chain.begin(), chain.end(), pageNo) != chain.end() ||
         std::binary_search(FForeignPages.begin(), FForeignPages.end(), pageNo);
}

void TVEVTableListFile::CheckStatePagesInUse(const std::vector<int32_t>& statePages) const {
  if (statePages.empty()) return;
  // Shared: FirstPageInUse reads the maps into map pages of its own.
  TVEVReservedLock freeSpace =
      LPageManager->LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
  TVEVDatabaseFreeSpaceManager& maps = LPageManager->FreeSpaceManager();
  for (int32_t pageNo : statePages)
    if (maps.FirstPageInUse(pageNo, pageNo + 1) != pageNo)
      Corrupt(pageNo, "a state page is marked free in the allocation maps");
}

void TVEVTableListFile::ParseData(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> names, comments;
  std::vector<TVEVTableListItem> items;
  TVEVViewDefs views;
  std::string viewsFailure;
  const int32_t listPage = FFile.StartPageNo();
  if (!data.empty()) {
    TVEVMetaReader reader(data);
    TVEVObjectNameArray nameArray, commentArray;
    nameArray.LoadFromStream(reader, kNameArraySizeError, kNameArrayBodyError);
    commentArray.LoadFromStream(reader, kNameArraySizeError, kNameArrayBodyError);
    if (commentArray.Count() != nameArray.Count())
      Corrupt(listPage,
              Format("%d table names but %d comments", {nameArray.Count(), commentArray.Count()}));
    names = nameArray.Names();
    comments = commentArray.Names();
    for (size_t i = 0; i < names.size(); ++i) {
      std::span<const uint8_t> bytes = reader.Take(TVEVTableListItem::kStoredSize, kItemReadError);
      TVEVTableListItem item = TVEVTableListItem::Load(bytes.data());
      // The checksum is derived from the name; a damaged one must not hide the table.
      item.TableNameCRC = NameChecksum(names[i]);
      items.push_back(item);
    }
    if (reader.Remaining() >= 4) {
      // The views are the list's last part: damage there leaves the tables usable, and the
      // list goes on without views (the next save stores none), as the failure reports.
      try {
        views.LoadFromStream(reader);
      } catch (const EVEVException& e) {
        views.Clear();
        viewsFailure = e.what();
      }
    }
  }
  // Every item must own a distinct slot of a page inside the database, under a distinct ID.
  const int64_t pageCount = LPageManager->PageCount();
  std::vector<int32_t> statePages;
  std::vector<uint8_t> stateMap;
  std::unordered_set<int32_t> ids;
  for (size_t i = 0; i < items.size(); ++i) {
    const TVEVTableListItem& item = items[i];
    const TVEVRecordID& address = item.TableStateAddress;
    if (item.TableID == -1 || !ids.insert(item.TableID).second)
      Corrupt(listPage, Format("table '%s' has the identifier %d taken",
                               {Utf16ToUtf8(names[i]), item.TableID}));
    // A state page belongs to the state slots alone: a slot address on a fixed system page or on
    // a page of the list itself would have the next state written over that structure.
    if (address.PageNo >= 0 && address.PageNo < pageCount && OwnedElsewhere(address.PageNo))
      Corrupt(address.PageNo, Format("table '%s' has its state on a page of another structure",
                                     {Utf16ToUtf8(names[i])}));
    if (address.PageNo < kFirstStatePageNo || address.PageNo >= pageCount ||
        address.PageItemNo % kSlotSize != 0 || address.PageItemNo / kSlotSize >= FStatesPerPage)
      Corrupt(address.PageNo, Format("table '%s' has its state at page %d, offset %d",
                                     {Utf16ToUtf8(names[i]), address.PageNo, address.PageItemNo}));
    auto it = std::find(statePages.begin(), statePages.end(), address.PageNo);
    size_t pageIndex = static_cast<size_t>(it - statePages.begin());
    if (it == statePages.end()) {
      statePages.push_back(address.PageNo);
      stateMap.resize(stateMap.size() + FStateMapBytesPerPage, 0);
    }
    const uint32_t slot = address.PageItemNo / kSlotSize;
    uint8_t& byte = stateMap[pageIndex * FStateMapBytesPerPage + slot / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (slot % 8));
    if (byte & bit)
      Corrupt(address.PageNo, Format("table '%s' shares the state slot at offset %d",
                                     {Utf16ToUtf8(names[i]), address.PageItemNo}));
    byte |= bit;
  }
  CheckStatePagesInUse(statePages);
  FNames = std::move(names);
  FComments = std::move(comments);
  FItems = std::move(items);
  FViews.Clear();
  for (int32_t i = 0; i < views.Count(); ++i) {
    std::unique_ptr<TVEVMetaObjectDef> copy = views.GetDef(i)->Clone();
    FViews.Add(std::unique_ptr<TVEVViewDef>(static_cast<TVEVViewDef*>(copy.release())));
  }
  FStatePages = std::move(statePages);
  FStateMap = std::move(stateMap);
  FViewsLoadFailure = std::move(viewsFailure);
}

void TVEVTableListFile::Load() {
  std::lock_guard guard(FSync);
  const TVEVTLHeader header = LPageManager->ReadTLHeader();
  if (FLoaded && header.State == FLoadedState) return;
  FLoaded = false;
  FPendingRelease.clear();
  FFile.ReadFile(-1, dbstData, 0);
  ParseData(FFile.Data());
  FLoadedState = header.State;
  FLoaded = true;
}

void TVEVTableListFile::Save() {
  std::lock_guard guard(FSync);
  // On failure what the file holds is unknown; the next Load reads it again. Pages that fell
  // free stay allocated: the stored list may still refer to them.
  TVEVRollback forget([&] {
    FLoaded = false;
    FPendingRelease.clear();
  });
  // The change ends with the save, whatever happens: the lock goes, and the state pages it took
  // belong to the stored list or have gone back (see giveBack below).
  TVEVScopeExit endChange([&] {
    FNewStatePages.clear();
    FFreeSpaceLock = {};
  });
  TVEVDatabaseFreeSpaceManager& maps = LPageManager->FreeSpaceManager();
  // One unit: the chain, the header and the allocation maps reach the file together, before
  // the locks go (the table-list lock is the caller's; the free-space lock ends with the save).
  TVEVWriteUnit unit(LPageManager->WriteUnits());
  {
    // Until the chain is written nothing refers to the pages it gains nor to the state pages the
    // change took: they go back when the save stops before (a failed release goes no further
    // than leaving them allocated).
    TVEVPageArray gained;
    TVEVRollback giveBack([&] { GiveBackNewPages(gained); });
    const bool empty = FItems.empty() && FViews.Count() == 0;
    std::vector<uint8_t> data;
    if (!empty) {
      TVEVMetaWriter writer;
      TVEVObjectNameArray(FNames).SaveToStream(writer, kNameArrayWriteError);
      TVEVObjectNameArray(FComments).SaveToStream(writer, kNameArrayWriteError);
      uint8_t bytes[TVEVTableListItem::kStoredSize];
      for (const TVEVTableListItem& item : FItems) {
        item.Save(bytes);
        writer.WriteBytes(bytes, sizeof bytes, kItemWriteError);
      }
      FViews.SaveToStream(writer);
      data = writer.Release();
    }
    // The list is stored uncompressed: its chain needs exactly this many pages.
    const size_t have = FFile.Pages().size();
    const size_t needed = static_cast<size_t>(
        TVEVInternalDBFile::PagesFor(data.size(), LPageManager->PageDataSize()));
    // Pages the chain gains, pages it leaves over and state pages that fell free all go through
    // the free-space manager, whose lock does not nest: it is taken (unless the change took it
    // for a new state page), and its header read again, before anything is written, so that a
    // save that cannot have it changes nothing.
    if (needed != have || !FPendingRelease.empty()) ChangeLock(err::FreeSpaceFreePagesLockFailed);
    TVEVFreeSpaceLock& freeSpace = FFreeSpaceLock;
    TVEVPageArray released;
    for (int32_t pageNo : FPendingRelease) released.Insert(pageNo, true);
    for (size_t i = needed; i < have; ++i) released.Insert(FFile.Pages()[i], true);
    // Pages gained are allocated (and written to the maps) before the chain is written, so
    // that it never points at a free page; pages given up are released in the maps in memory
    // now and written only after the new header (other processes follow the stored chain they
    // loaded until the header tells them to read it again).
    if (needed > have) {
      FFile.ExtendChain(static_cast<uint32_t>(data.size()),
                        [&](TVEVPageArray& pages, int32_t count, bool consecutive) {
                          maps.GetPages(freeSpace, pages, count, consecutive);
                        });
      for (size_t i = have; i < needed; ++i) gained.Insert(FFile.Pages()[i], true);
    }
    const bool release = released.ItemCount() > 0;
    if (release) maps.PrepareFreePages(freeSpace, released);
    TVEVRollback dropRelease([&] {
      if (release) maps.CancelPrepared();
    });
    giveBack.Commit();
    // The pages the shorter chain leaves over were prepared above; the list hands them back.
    if (empty) {
      FFile.EmptyFile(-1, dbstData, 0, TVEVChainSurplus::HandBack);
    } else {
      FFile.Data() = std::move(data);
      FFile.WriteFile(-1, dbstData, 0, TVEVChainSurplus::HandBack);
    }
    TVEVTLHeader header;
    header.TableCount = static_cast<uint32_t>(FItems.size());
    header.State = FLoadedState + 1;  // wraps to 0 after its maximum
    header.StatePageCount = static_cast<uint32_t>(FStatePages.size());
    LPageManager->WriteTLHeader(header);
    FLoadedState = header.State;
    FLoaded = true;
    dropRelease.Commit();
    // The maps release the pages the stored list no longer refers to, in the same unit.
    if (release) maps.CommitPrepared(freeSpace);
    unit.Commit();
    forget.Commit();
    FPendingRelease.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Tables

int32_t TVEVTableListFile::FindTable(uint32_t crc, std::u16string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].TableNameCRC == crc && SameUpperName(FNames[i], name))
      return static_cast<int32_t>(i);
  return -1;
}

bool TVEVTableListFile::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                             TVEVTableListItem& item) {
  int32_t index;
  return GetTableItemIfExists(crc, name, item, index);
}

bool TVEVTableListFile::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                             TVEVTableListItem& item, std::u16string& comment) {
  int32_t index;
  if (!GetTableItemIfExists(crc, name, item, index)) return false;
  comment = FComments[static_cast<size_t>(index)];
  return true;
}

bool TVEVTableListFile::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                             TVEVTableListItem& item, int32_t& index) {
  index = FindTable(crc, name);
  if (index < 0) return false;
  item = FItems[static_cast<size_t>(index)];
  return true;
}

void TVEVTableListFile::UpdateTableItem(int32_t index, const TVEVTableListItem& item,
                                        std::u16string_view comment) {
  if (index < 0 || static_cast<size_t>(index) >= FItems.size())
    throw EVEVException(err::TablesListItemIndexInvalid, {index, FItems.size()});
  TVEVTableListItem updated = item;
  updated.TableNameCRC = FItems[static_cast<size_t>(index)].TableNameCRC;
  updated.TableStateAddress = FItems[static_cast<size_t>(index)].TableStateAddress;
  FItems[static_cast<size_t>(index)] = updated;
  FComments[static_cast<size_t>(index)] = std::u16string(comment);
}

bool TVEVTableListFile::TableExists(std::u16string_view name) const {
  return FindTable(NameChecksum(name), name) >= 0 || ViewExists(name);
}

void TVEVTableListFile::CreateTable(TVEVTableListItem& item, const TVEVTableState& state,
                                    std::u16string_view comment, std::u16string_view name) {
  if (TableExists(name)) throw EVEVException(err::TablesListTableExists, {Utf16ToUtf8(name)});
  item.TableNameCRC = NameChecksum(name);
  item.TableStateAddress = AssignSlot();
  TVEVRollback releaseSlot([&] { ReleaseSlot(item.TableStateAddress); });
  SaveTableState(item, state);
  releaseSlot.Commit();
  FItems.push_back(item);
  FNames.emplace_back(name);
  FComments.emplace_back(comment);
}

void TVEVTableListFile::DeleteTable(uint32_t crc, std::u16string_view name) {
  const int32_t index = FindTable(crc, name);
  if (index < 0) throw EVEVException(err::TablesListTableMissing, {Utf16ToUtf8(name)});
  ReleaseSlot(FItems[static_cast<size_t>(index)].TableStateAddress);
  FItems.erase(FItems.begin() + index);
  FNames.erase(FNames.begin() + index);
  FComments.erase(FComments.begin() + index);
}

void TVEVTableListFile::RenameTable(std::u16string_view oldName, std::u16string_view newName) {
  const int32_t index = FindTable(NameChecksum(oldName), oldName);
  if (index < 0) throw EVEVException(err::TablesListTableMissing, {Utf16ToUtf8(oldName)});
  FNames[static_cast<size_t>(index)] = std::u16string(newName);
  FItems[static_cast<size_t>(index)].TableNameCRC = NameChecksum(newName);
}

void TVEVTableListFile::GetTablesList(std::vector<std::u16string>& list) const {
  for (const std::u16string& name : FNames) list.push_back(name);
  for (int32_t i = 0; i < FViews.Count(); ++i) list.push_back(FViews.GetDef(i)->Name());
}

std::vector<TVEVTableInfo> TVEVTableListFile::GetTablesInfo(bool sortByTableName) {
  std::vector<TVEVTableInfo> result;
  for (size_t i = 0; i < FItems.size(); ++i) {
    TVEVTableInfo info;
    info.TableName = FNames[i];
    info.Comment = FComments[i];
    info.TableState = LoadTableState(FItems[i]);
    info.CreationDate = FItems[i].CreationDate;
    result.push_back(std::move(info));
  }
  for (int32_t i = 0; i < FViews.Count(); ++i) {
    const TVEVViewDef& view = *FViews.GetDef(i);
    TVEVTableInfo info;
    info.TableName = view.Name();
    info.Comment = view.FComment;
    info.TableState.LastTableOperation = ltoCreateView;
    info.TableState.LastModificationDate = view.FCreationDate;
    info.CreationDate = view.FCreationDate;
    result.push_back(std::move(info));
  }
  if (sortByTableName)
    std::sort(result.begin(), result.end(), [](const TVEVTableInfo& a, const TVEVTableInfo& b) {
      return UpperCaseName(a.TableName) < UpperCaseName(b.TableName);
    });
  return result;
}

int32_t TVEVTableListFile::GetNewTableID() const {
  for (;;) {
    const uint32_t value = (RandomBelow(0x80000000u) ^ GetTickCount()) ^ RandomBelow(0x80000000u);
    const int32_t id = static_cast<int32_t>(value);
    if (id == -1) continue;
    if (std::none_of(FItems.begin(), FItems.end(),
                     [id](const TVEVTableListItem& item) { return item.TableID == id; }))
      return id;
  }
}

// ---------------------------------------------------------------------------------------------
// State slots

void TVEVTableListFile::LocateSlot(const TVEVRecordID& address, size_t& pageIndex, uint32_t& slot,
                                   const TVEVErrorDef& invalid) const {
  auto it = std::find(FStatePages.begin(), FStatePages.end(), address.PageNo);
  const uint64_t bits = uint64_t{FStatePages.size()} * FStateMapBytesPerPage * 8;
  if (it == FStatePages.end() || address.PageItemNo % kSlotSize != 0 ||
      address.PageItemNo / kSlotSize >= FStatesPerPage)
    throw EVEVException(invalid, {address.PageItemNo / kSlotSize, bits});
  pageIndex = static_cast<size_t>(it - FStatePages.begin());
  slot = address.PageItemNo / kSlotSize;
}

bool TVEVTableListFile::SlotUsed(size_t pageIndex, uint32_t slot) const {
  return FStateMap[pageIndex * FStateMapBytesPerPage + slot / 8] & (1u << (slot % 8));
}

void TVEVTableListFile::SetSlot(size_t pageIndex, uint32_t slot, bool used) {
  uint8_t& byte = FStateMap[pageIndex * FStateMapBytesPerPage + slot / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (slot % 8));
  byte = used ? (byte | bit) : (byte & ~bit);
}

TVEVRecordID TVEVTableListFile::AssignSlot() {
  for (size_t page = 0; page < FStatePages.size(); ++page)
    for (uint32_t slot = 0; slot < FStatesPerPage; ++slot)
      if (!SlotUsed(page, slot)) {
        SetSlot(page, slot, true);
        return {FStatePages[page], static_cast<uint16_t>(slot * kSlotSize)};
      }
  // The first write of the change: the free-space lock it needs is taken here and held until the
  // change is saved or dropped.
  const int32_t pageNo =
      LPageManager->FreeSpaceManager().GetPage(ChangeLock(err::FreeSpaceGetPageLockFailed));
  FNewStatePages.push_back(pageNo);
  FStatePages.push_back(pageNo);
  FStateMap.resize(FStateMap.size() + FStateMapBytesPerPage, 0);
  SetSlot(FStatePages.size() - 1, 0, true);
  return {pageNo, 0};
}

void TVEVTableListFile::ReleaseSlot(const TVEVRecordID& address) {
  size_t pageIndex;
  uint32_t slot;
  LocateSlot(address, pageIndex, slot, err::TablesListStateSlotInvalid);
  SetSlot(pageIndex, slot, false);
  const auto first = FStateMap.begin() + static_cast<ptrdiff_t>(pageIndex * FStateMapBytesPerPage);
  const auto last = first + FStateMapBytesPerPage;
  if (std::any_of(first, last, [](uint8_t b) { return b != 0; })) return;
  FStateMap.erase(first, last);
  FPendingRelease.push_back(FStatePages[pageIndex]);
  FStatePages.erase(FStatePages.begin() + static_cast<ptrdiff_t>(pageIndex));
}

TVEVTableState TVEVTableListFile::LoadTableState(const TVEVTableListItem& item) {
  uint8_t bytes[kSlotSize];
  LPageManager->ReadPagePart(bytes, item.TableStateAddress.PageNo,
                             item.TableStateAddress.PageItemNo, TVEVPageCipher::Plain);
  return LoadTableStateBytes(bytes);
}

void TVEVTableListFile::SaveTableState(const TVEVTableListItem& item, const TVEVTableState& state) {
  uint8_t bytes[kSlotSize];
  SaveTableStateBytes(state, bytes);
  LPageManager->WritePagePart(bytes, item.TableStateAddress.PageNo,
                              item.TableStateAddress.PageItemNo, TVEVPageCipher::Plain);
}

// ---------------------------------------------------------------------------------------------
// Comments and views

std::u16string TVEVTableListFile::GetTableComment(std::u16string_view name) const {
  const int32_t index = FindTable(NameChecksum(name), name);
  if (index >= 0) return FComments[static_cast<size_t>(index)];
  if (const TVEVViewDef* view = FViews.GetDefByName(name)) return view->FComment;
  return {};
}

void TVEVTableListFile::SetTableComment(std::u16string_view name, std::u16string_view comment) {
  const int32_t index = FindTable(NameChecksum(name), name);
  if (index >= 0) {
    FComments[static_cast<size_t>(index)] = std::u16string(comment);
    return;
  }
  TVEVViewDef* view = FViews.GetDefByName(name);
  if (!view) throw EVEVException(err::TablesListCommentTableMissing, {Utf16ToUtf8(name)});
  view->FComment = std::u16string(comment);
}

bool TVEVTableListFile::ViewExists(std::u16string_view name) const {
  return FViews.GetDefByName(name) != nullptr;
}

std::unique_ptr<TVEVViewDef> TVEVTableListFile::FindView(std::u16string_view name) const {
  const TVEVViewDef* view = FViews.GetDefByName(name);
  if (!view) return nullptr;
  std::unique_ptr<TVEVMetaObjectDef> copy = view->Clone();
  return std::unique_ptr<TVEVViewDef>(static_cast<TVEVViewDef*>(copy.release()));
}

void TVEVTableListFile::CreateView(const TVEVViewDef& view) {
  if (TableExists(view.Name()))
    throw EVEVException(err::TablesListViewNameInUse, {Utf16ToUtf8(view.Name())});
  std::unique_ptr<TVEVMetaObjectDef> copy = view.Clone();
  auto added = std::unique_ptr<TVEVViewDef>(static_cast<TVEVViewDef*>(copy.release()));
  added->FCreationDate = VEVNow();
  FViews.Add(std::move(added));
}

void TVEVTableListFile::RemoveViewsReading(std::u16string_view name) {
  // Views reading a removed view go as well, down the whole chain of dependents.
  std::vector<std::u16string> pending{std::u16string(name)};
  while (!pending.empty()) {
    const std::u16string current = std::move(pending.back());
    pending.pop_back();
    for (int32_t i = FViews.Count() - 1; i >= 0; --i) {
      if (!FViews.GetDef(i)->FindChild(current)) continue;
      pending.push_back(FViews.GetDef(i)->Name());
      FViews.Delete(i);
    }
  }
}

void TVEVTableListFile::DropView(std::u16string_view name, bool cascade) {
  const int32_t index = FViews.GetDefNumberByName(name);
  if (index < 0) throw EVEVException(err::TablesListTableMissing, {Utf16ToUtf8(name)});
  if (FViews.FindChildren(name)) {
    if (!cascade) throw EVEVException(err::TablesListViewReferenced, {Utf16ToUtf8(name)});
  }
  const std::u16string viewName = FViews.GetDef(index)->Name();
  FViews.Delete(index);
  if (cascade) RemoveViewsReading(viewName);
}

void TVEVTableListFile::DeleteViewsByTable(std::u16string_view tableName, bool cascade) {
  if (!FViews.FindChildren(tableName)) return;
  if (!cascade)
    throw EVEVException(err::TablesListTableReferencedByViews, {Utf16ToUtf8(tableName)});
  RemoveViewsReading(tableName);
}

}  // namespace vev
