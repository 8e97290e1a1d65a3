/*
 * Stores a table's fixed-size rows and its varchar and BLOB values in the table's pages. Rows
 * share a page behind a bitmap of free slots, or, when a row is larger than half a page, each row
 * gets a chain of pages of its own. Varchar and BLOB values become items. An item is packed into a
 * shared value page, whose directory sits at the page end, or it gets a chain of its own; the row
 * keeps a 4-byte page number and a 2-byte item number for it. The page map keeps one value per
 * page (a row count or free bytes) and supplies pages for new data. FRowSync guards the one shared
 * disk row buffer used by add, update, delete and item-resolving reads.
 */
#include "engine/disk_record_manager.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "blob/compression.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/blob_blocks.h"
#include "platform/text.h"
#include "storage/page.h"

namespace vev {

namespace {

// Page types written to and checked in the page header: shared pages hold several items with a
// directory, chained pages hold one item's pieces, and row pages hold rows.
constexpr uint16_t kPageTypeValueShared = 10;
constexpr uint16_t kPageTypeValueChained = 11;
constexpr uint16_t kPageTypeRow = 12;

// No item is larger than a value the engine can hold in memory.
constexpr int64_t kMaxItemSize = int64_t{1} << 31;

// Every kind other than varchar and BLOB (the row kinds) maps to the row state type.
TVEVDBStateType StateTypeOf(TVEVTablePageType kind) {
  return kind == tptVarchar ? dbstVarchar : kind == tptBLOB ? dbstBLOB : dbstRow;
}

// Reference layout: page number as 4 little-endian bytes, then item number as 2; SaveReference
// writes the same layout.
TVEVRecordID LoadReference(const uint8_t* p) {
  return {static_cast<int32_t>(GetLE32(p)), GetLE16(p + 4)};
}

void SaveReference(uint8_t* p, TVEVRecordID reference) {
  PutLE32(p, static_cast<uint32_t>(reference.PageNo));
  PutLE16(p + 4, reference.PageItemNo);
}

// Item header layout: block count at 0, uncompressed size at 4, stored size at 12, so 4 + 8 + 8
// bytes; GetItemHeader reads it back.
void PutItemHeader(uint8_t* p, const TVEVItemHeader& header) {
  PutLE32(p, static_cast<uint32_t>(header.NumBlocks));
  PutLE64(p + 4, static_cast<uint64_t>(header.UncompressedSize));
  PutLE64(p + 12, static_cast<uint64_t>(header.CompressedSize));
}

TVEVItemHeader GetItemHeader(const uint8_t* p) {
  return {static_cast<int32_t>(GetLE32(p)), static_cast<int64_t>(GetLE64(p + 4)),
          static_cast<int64_t>(GetLE64(p + 12))};
}

}  // namespace

// Copies the field definitions and recomputes their offsets, then derives the disk and memory row
// sizes and how rows are laid out on pages.
TVEVDiskRecordManager::TVEVDiskRecordManager(TVEVTablePages& pages, const TVEVFieldDefs& fields,
                                             uint32_t randomSearchRetryCount)
    : LPages(pages), FPageMap(pages, randomSearchRetryCount), FPageDataSize(pages.PageDataSize()) {
  FFields.Assign(fields);
  FFields.RecalcFieldOffsets();
  if (FFields.Count() == 0) throw EVEVException(err::TableRecordSizeNoFields);
  FDiskRecordBufferSize = FFields.GetDiskRecordBufferSize();
  FRecordBufferSize = FFields.GetMemoryRecordBufferSize();
  // Set when any field is varchar or BLOB; this selects the paths that store items, zero the row
  // buffer and resolve references on read.
  FVarcharOrBlob = false;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    const TVEVFieldDef& field = *FFields.GetDef(i);
    if (IsVarcharFieldType(field.FBaseFieldType) || IsBLOBFieldType(field.FBaseFieldType))
      FVarcharOrBlob = true;
  }
  // A row larger than half a page's data is stored alone on a chain. With 1000 data bytes the
  // limit is 999 / 2 = 499, so a 500-byte row chains and a 499-byte row shares a page two at a
  // time.
  FLargeRows = FDiskRecordBufferSize > (FPageDataSize - 1) / 2;
  if (FLargeRows) {
    FRecordsPerPage = 1;
  } else {
    // Starts from whole rows per page and drops rows until one bitmap bit per slot, rounded up to
    // bytes, also fits. With 1000 data bytes and 10-byte rows: 100 needs 13 + 1000, 99 needs 13 +
    // 990, and 98 fits as 13 + 980 = 993.
    int32_t n = FPageDataSize / FDiskRecordBufferSize;
    while (n > 1 && (n + 7) / 8 + n * FDiskRecordBufferSize > FPageDataSize) --n;
    if (n <= 1) {
      throw EVEVException(err::RecordsPerPageInvalid, {n, FDiskRecordBufferSize, FPageDataSize});
    }
    FRecordsPerPage = n;
  }
  // A single scratch row of disk size, shared by every session and used only under FRowSync.
  FDiskRecordBuffer.resize(static_cast<size_t>(FDiskRecordBufferSize));
}

// Always throws; callers go on as though it never returns, for example dereferencing an optional
// just after a Damaged call.
void TVEVDiskRecordManager::Damaged(int32_t pageNo, const char* what) const {
  throw EVEVException(err::TableDamaged, {LPages.TableNameForMessages(), pageNo, what});
}

void TVEVDiskRecordManager::CheckPageNo(int32_t pageNo) const {
  if (!LPages.PageInFile(pageNo)) Damaged(pageNo, "page number outside the file");
}

// Reads a table page and checks that its number lies in the file, that its owner is this table and
// that its type matches. Asking for the shared value type also accepts a chained page, so one
// fetch serves both item layouts and callers branch on the actual type. For that request a wrong
// type raises ItemPageTypeInvalid instead of TableDamaged.
TVEVPageGuard TVEVDiskRecordManager::FetchPage(int32_t sessionID, int32_t pageNo,
                                               TVEVPageAccess access, TVEVDBStateType stateType,
                                               uint16_t pageType) {
  CheckPageNo(pageNo);
  TVEVPageGuard page = LPages.GetTablePage(sessionID, pageNo, access, stateType);
  const uint8_t* header = page.PageBuffer();
  if (TVEVDiskPageHeader::GetObjectID(header) != LPages.TableID()) {
    Damaged(pageNo, "page of another owner");
  }
  const uint16_t type = TVEVDiskPageHeader::GetPageType(header);
  if (pageType == kPageTypeValueShared) {
    if (type != kPageTypeValueShared && type != kPageTypeValueChained) {
      throw EVEVException(err::ItemPageTypeInvalid, {type, LPages.TableNameForMessages(), pageNo});
    }
  } else if (type != pageType) {
    Damaged(pageNo, "page of another kind");
  }
  return page;
}

// ---- items ----

std::optional<uint16_t> TVEVDiskRecordManager::FreeItemID(
    const std::vector<std::pair<uint16_t, uint16_t>>& directory) {
  // Sorted, the ids show a repeat as two equal neighbours and the smallest free id as the first
  // gap (ids are handed out from 0, so the gap is usually at the end).
  // Items are appended with the next id and rarely deleted: ids 0, 1, 2... in order need no sort.
  bool inOrder = true;
  // Fast path: if entry i holds id i throughout, the next id is the entry count, e.g. ids 0, 1, 2
  // give 3. Such a directory cannot hold a repeat. An empty directory gives 0.
  for (size_t i = 0; i < directory.size() && inOrder; ++i) inOrder = directory[i].first == i;
  if (inOrder) {
    if (directory.size() > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(directory.size());
  }
  // Otherwise a sorted copy is scanned. Given ids 3, 0, 1, the sorted order is 0, 1, 3, and the
  // gap at 2 is returned.
  std::vector<uint16_t> ids;
  ids.reserve(directory.size());
  for (const auto& entry : directory) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  uint32_t next = 0;
  std::optional<uint16_t> free;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A repeated id ends the search with no id at all, so a caller cannot tell a repeat from a
    // full set of ids.
    if (i > 0 && ids[i] == ids[i - 1]) return std::nullopt;
    if (!free && ids[i] != next) free = static_cast<uint16_t>(next);
    next = ids[i] + 1u;
  }
  // With no gap, the id after the largest is used if it still fits in 16 bits.
  if (!free && next <= 0xFFFF) free = static_cast<uint16_t>(next);
  return free;
}

std::vector<std::pair<uint16_t, uint16_t>> TVEVDiskRecordManager::ReadItemDirectory(
    const uint8_t* data, int32_t pageNo) const {
  // Shared page layout: the last 2 data bytes hold the item count, and before them one 4-byte
  // entry (id, size) per item. Items are packed from offset 0 in directory order, so an item's
  // offset is the sum of the sizes before it.
  const uint16_t count = GetLE16(data + FPageDataSize - 2);
  // A shared page with no items is an error, because DeleteItem removes a page together with its
  // last item.
  if (count == 0) throw EVEVException(err::ItemCountInvalid, {0});
  if (2 + 4 * static_cast<int64_t>(count) > FPageDataSize) {
    Damaged(pageNo, "item directory larger than the page");
  }
  // Each check is made before any entry is trusted, so sizes and offsets taken from the result
  // stay inside the page.
  std::vector<std::pair<uint16_t, uint16_t>> directory(count);
  const uint8_t* entry = data + FPageDataSize - 2 - 4 * count;
  int64_t total = 0;
  for (uint16_t i = 0; i < count; ++i, entry += 4) {
    directory[i] = {GetLE16(entry), GetLE16(entry + 2)};
    if (directory[i].second < TVEVItemHeader::kSize) Damaged(pageNo, "item shorter than a header");
    total += directory[i].second;
  }
  // The count is 16 bits, so at most 0xFFFF distinct ids always leave one free; here no free id
  // can only mean a repeated id.
  if (!FreeItemID(directory).has_value() && count > 0) {
    // FreeItemID reports a repeated id as no free id at all.
    Damaged(pageNo, "item id used twice");
  }
  // For 4096 data bytes and items of 30, 40 and 50 bytes, the directory starts at 4096 - 2 - 12 =
  // 4082 and the items end at 120, which passes.
  if (total + 2 + 4 * static_cast<int64_t>(count) > FPageDataSize) {
    Damaged(pageNo, "items overlap the directory");
  }
  return directory;
}

void TVEVDiskRecordManager::WriteItemDirectory(
    uint8_t* data, const std::vector<std::pair<uint16_t, uint16_t>>& directory) const {
  const auto count = static_cast<uint16_t>(directory.size());
  // The entries end right before the count, so the directory start moves with the entry count.
  // When the count shrinks, the caller clears the bytes left over.
  uint8_t* entry = data + FPageDataSize - 2 - 4 * count;
  for (const auto& [id, size] : directory) {
    PutLE16(entry, id);
    PutLE16(entry + 2, size);
    entry += 4;
  }
  PutLE16(data + FPageDataSize - 2, count);
}

TVEVRecordID TVEVDiskRecordManager::AddItem(int32_t sessionID, const TVEVItemHeader& header,
                                            std::span<const uint8_t> bytes,
                                            TVEVTablePageType kind) {
  // An item goes inline only if it, its 4-byte entry and the 2-byte count fit with room to spare
  // on an empty page; otherwise it gets a chain.
  const int64_t total = TVEVItemHeader::kSize + static_cast<int64_t>(bytes.size());
  if (total < FPageDataSize - 6) {
    const auto size = static_cast<uint16_t>(total);
    uint16_t value = 0;
    // The map is asked for a page with room for the item and its new entry; value returns that
    // page's free bytes, or kPageMapNoPage for a fresh page.
    TVEVPageGuard page = FPageMap.GetPageForAddingNewData(sessionID, kind, value, size + 4);
    if (!page) throw EVEVException(err::ItemNoValuePage);
    uint8_t* data = page.PageData();
    std::vector<std::pair<uint16_t, uint16_t>> directory;
    int32_t offset = 0;
    uint16_t itemID = 0;
    // A fresh page gets a header and starts with an empty directory, item id 0 at offset 0.
    if (value == kPageMapNoPage) {
      uint8_t* head = page.PageBuffer();
      TVEVDiskPageHeader::PutNextPageNo(head, kNoPage);
      TVEVDiskPageHeader::PutPageType(head, kPageTypeValueShared);
      TVEVDiskPageHeader::PutObjectID(head, LPages.TableID());
    } else {
      const int32_t pageNo = page.PageNo();
      if (TVEVDiskPageHeader::GetPageType(page.PageBuffer()) != kPageTypeValueShared ||
          TVEVDiskPageHeader::GetObjectID(page.PageBuffer()) != LPages.TableID()) {
        Damaged(pageNo, "value page of the map is not a shared value page of the table");
      }
      directory = ReadItemDirectory(data, pageNo);
      for (const auto& entry : directory) offset += entry.second;
      // Free space computed from the page must equal the map's value; a mismatch means the page
      // and the map disagree, and nothing is written.
      const int64_t free = FPageDataSize - 2 - 4 * static_cast<int64_t>(directory.size()) - offset;
      if (free != value) Damaged(pageNo, "free space differs from the page map");
      const std::optional<uint16_t> unused = FreeItemID(directory);
      if (!unused) Damaged(pageNo, "no item id left");
      itemID = *unused;
    }
    // The new item follows the existing ones. Free space covered the item and its entry, so the
    // directory, rewritten 4 bytes lower, cannot reach the item.
    directory.emplace_back(itemID, size);
    PutItemHeader(data + offset, header);
    if (!bytes.empty())
      std::memcpy(data + offset + TVEVItemHeader::kSize, bytes.data(), bytes.size());
    WriteItemDirectory(data, directory);
    int64_t used = 0;
    for (const auto& entry : directory) used += entry.second;
    // Example: 4096 data bytes, items of 120 bytes, then a 30-byte item; used 150 and four entries
    // leave 4096 - 2 - 16 - 150 = 3928 free, the value stored in the map.
    const auto free = static_cast<uint16_t>(FPageDataSize - 2 -
                                            4 * static_cast<int64_t>(directory.size()) - used);
    FPageMap.SetPageValue(sessionID, page.PageNo(), free, kind);
    return {page.PageNo(), itemID};
  }
  // A chain of pages of its own, their numbers taken from the allocation maps at once.
  const int64_t pageCount = (total + FPageDataSize - 1) / FPageDataSize;
  FPageMap.ReservePages(sessionID, kind, pageCount);
  TVEVPageGuard page = FPageMap.AddPage(sessionID, kind);
  // A chained item is always addressed with item number 0, which ReadItem and DeleteItem rely on.
  const TVEVRecordID reference{page.PageNo(), 0};
  size_t done = 0;
  for (int64_t k = 1; k <= pageCount; ++k) {
    uint8_t* head = page.PageBuffer();
    uint8_t* data = page.PageData();
    TVEVDiskPageHeader::PutObjectID(head, LPages.TableID());
    TVEVDiskPageHeader::PutPageType(head, kPageTypeValueChained);
    size_t room = static_cast<size_t>(FPageDataSize);
    if (k == 1) {
      PutItemHeader(data, header);
      data += TVEVItemHeader::kSize;
      room -= TVEVItemHeader::kSize;
    }
    const size_t take = std::min(room, bytes.size() - done);
    if (take > 0) std::memcpy(data, bytes.data() + done, take);
    done += take;
    // A chained page is stored in the map with value 0.
    FPageMap.SetPageValue(sessionID, page.PageNo(), 0, kind);
    if (k == pageCount) {
      TVEVDiskPageHeader::PutNextPageNo(head, kNoPage);
    } else {
      // The next page is taken before the current page's link is written; moving it into page
      // releases the guard on the page just filled.
      TVEVPageGuard next = FPageMap.AddPage(sessionID, kind);
      TVEVDiskPageHeader::PutNextPageNo(head, next.PageNo());
      page = std::move(next);
    }
  }
  return reference;
}

std::vector<uint8_t> TVEVDiskRecordManager::ReadItem(int32_t sessionID, TVEVRecordID reference,
                                                     bool varchar, TVEVItemHeader& header) {
  // The first fetch accepts either value page type; the branch below follows the type actually
  // found.
  const TVEVDBStateType stateType = varchar ? dbstVarchar : dbstBLOB;
  TVEVPageGuard page =
      FetchPage(sessionID, reference.PageNo, TVEVPageAccess::Read, stateType, kPageTypeValueShared);
  const uint8_t* data = page.PageData();
  std::vector<uint8_t> bytes;
  if (TVEVDiskPageHeader::GetPageType(page.PageBuffer()) == kPageTypeValueShared) {
    const auto directory = ReadItemDirectory(data, reference.PageNo);
    int64_t offset = 0;
    const std::pair<uint16_t, uint16_t>* found = nullptr;
    for (const auto& entry : directory) {
      if (entry.first == reference.PageItemNo) {
        found = &entry;
        break;
      }
      offset += entry.second;
    }
    if (!found) {
      throw EVEVException(err::ItemMissing, {LPages.TableNameForMessages(), sessionID,
                                             reference.PageNo, reference.PageItemNo});
    }
    // The header's stored size must match the directory size, so the copy below never reads past
    // the item.
    header = GetItemHeader(data + offset);
    if (header.CompressedSize != found->second - TVEVItemHeader::kSize) {
      Damaged(reference.PageNo, "item size differs from its directory entry");
    }
    bytes.assign(data + offset + TVEVItemHeader::kSize, data + offset + found->second);
  } else {
    if (reference.PageItemNo != 0) Damaged(reference.PageNo, "chained item with an item number");
    header = GetItemHeader(data);
    // Bounds the size read from disk before it drives allocation and the loop.
    if (header.CompressedSize < 0 || header.CompressedSize > kMaxItemSize) {
      Damaged(reference.PageNo, "chained item size out of range");
    }
    const auto size = static_cast<size_t>(header.CompressedSize);
    // Grown page by page: a size the chain does not back costs nothing up front.
    bytes.reserve(std::min<size_t>(size, size_t{1} << 24));
    // The first page carries the header, so at most the data size minus the header comes from it.
    size_t done = std::min(size, static_cast<size_t>(FPageDataSize - TVEVItemHeader::kSize));
    bytes.insert(bytes.end(), data + TVEVItemHeader::kSize, data + TVEVItemHeader::kSize + done);
    int32_t next = TVEVDiskPageHeader::GetNextPageNo(page.PageBuffer());
    // The first page is released before the chain is followed, so only one page of the chain is
    // held at a time.
    page.Release();
    // A chain may span only as many pages as header plus size need; more means a cycle or a
    // foreign link, reported as damage instead of looping.
    const int64_t pagesAllowed =
        (TVEVItemHeader::kSize + header.CompressedSize + FPageDataSize - 1) / FPageDataSize;
    int64_t visited = 1;
    while (next != kNoPage && done < size) {
      if (++visited > pagesAllowed) Damaged(reference.PageNo, "item chain longer than its size");
      TVEVPageGuard part =
          FetchPage(sessionID, next, TVEVPageAccess::Read, stateType, kPageTypeValueChained);
      const size_t take = std::min(size - done, static_cast<size_t>(FPageDataSize));
      bytes.insert(bytes.end(), part.PageData(), part.PageData() + take);
      done += take;
      next = TVEVDiskPageHeader::GetNextPageNo(part.PageBuffer());
    }
    // A chain that ends before the stored size is reached fails with ItemChainShort.
    if (done != size) {
      throw EVEVException(err::ItemChainShort, {static_cast<int64_t>(done), header.CompressedSize,
                                                LPages.TableNameForMessages(), reference.PageNo});
    }
  }
  // Varchar items are written with block count -1 and BLOB items with a real count, so a mismatch
  // means the reference points at the other kind of value.
  if (varchar != (header.NumBlocks == -1)) Damaged(reference.PageNo, "item of another kind");
  if (header.UncompressedSize < 0) Damaged(reference.PageNo, "negative item size");
  return bytes;
}

void TVEVDiskRecordManager::DeleteItem(int32_t sessionID, TVEVRecordID reference,
                                       TVEVTablePageType kind) {
  const TVEVDBStateType stateType = StateTypeOf(kind);
  TVEVPageGuard page =
      FetchPage(sessionID, reference.PageNo, TVEVPageAccess::Read, stateType, kPageTypeValueShared);
  // The page was fetched for reading only. Its directory decides between removing the whole page
  // and compacting it.
  if (TVEVDiskPageHeader::GetPageType(page.PageBuffer()) == kPageTypeValueShared) {
    const auto directory = ReadItemDirectory(page.PageData(), reference.PageNo);
    const auto it = std::find_if(directory.begin(), directory.end(), [&](const auto& entry) {
      return entry.first == reference.PageItemNo;
    });
    if (it == directory.end()) {
      throw EVEVException(err::ItemDeleteFailed,
                          {LPages.TableNameForMessages(), "", reference.PageNo,
                           reference.PageItemNo, static_cast<int64_t>(directory.size())});
    }
    // With the last item gone, the page leaves both the map and the table, keeping the rule that a
    // shared page never has zero items.
    if (directory.size() == 1) {
      page.Release();
      FPageMap.RemovePage(sessionID, reference.PageNo, kind);
      LPages.RemoveTablePage(sessionID, reference.PageNo, stateType);
      return;
    }
    page.Release();
    // Compacting needs write access, so the page is fetched again for update, and data comes from
    // this fetch.
    page = LPages.GetTablePage(sessionID, reference.PageNo, TVEVPageAccess::Update, stateType);
    uint8_t* data = page.PageData();
    int64_t offset = 0;
    for (auto e = directory.begin(); e != it; ++e) offset += e->second;
    int64_t after = 0;
    for (auto e = it + 1; e != directory.end(); ++e) after += e->second;
    // Items after the deleted one move down by its size. With sizes 30, 40 and 50, deleting the
    // middle item moves bytes 70..120 to 30..80.
    std::memmove(data + offset, data + offset + it->second, static_cast<size_t>(after));
    auto remaining = directory;
    remaining.erase(remaining.begin() + (it - directory.begin()));
    // The old directory is longer by one entry: its first entry's bytes are not used any more.
    std::fill(data + FPageDataSize - 2 - 4 * directory.size(),
              data + FPageDataSize - 2 - 4 * remaining.size(), uint8_t{0});
    WriteItemDirectory(data, remaining);
    int64_t used = 0;
    for (const auto& entry : remaining) used += entry.second;
    // The stored free value is the data size minus the items, the entries and the 2-byte count.
    FPageMap.SetPageValue(
        sessionID, reference.PageNo,
        static_cast<uint16_t>(FPageDataSize -
                              (used + 4 * static_cast<int64_t>(remaining.size()) + 2)),
        kind);
    return;
  }
  // A chain: every page goes.
  const TVEVItemHeader header = GetItemHeader(page.PageData());
  // The same page bound as in ReadItem, with a negative stored size clamped to 0.
  const int64_t pagesAllowed =
      (TVEVItemHeader::kSize + std::max<int64_t>(header.CompressedSize, 0) + FPageDataSize - 1) /
      FPageDataSize;
  // Each page's link is read before that page is removed, so the walk can continue after the
  // removal.
  int32_t next = TVEVDiskPageHeader::GetNextPageNo(page.PageBuffer());
  page.Release();
  FPageMap.RemovePage(sessionID, reference.PageNo, kind);
  LPages.RemoveTablePage(sessionID, reference.PageNo, stateType);
  int64_t visited = 1;
  while (next != kNoPage) {
    if (++visited > pagesAllowed) Damaged(reference.PageNo, "item chain longer than its size");
    TVEVPageGuard part =
        FetchPage(sessionID, next, TVEVPageAccess::Read, stateType, kPageTypeValueChained);
    const int32_t pageNo = next;
    next = TVEVDiskPageHeader::GetNextPageNo(part.PageBuffer());
    part.Release();
    FPageMap.RemovePage(sessionID, pageNo, kind);
    LPages.RemoveTablePage(sessionID, pageNo, stateType);
  }
}

// ---- rows ----

void TVEVDiskRecordManager::RecordBufferToDiskRecord(int32_t sessionID, const uint8_t* recordBuffer,
                                                     uint8_t* row, const uint8_t* old,
                                                     std::vector<TVEVStoredBlob>& stored) {
  // Both layouts begin with the same null bitmap. Null fields are skipped and keep whatever the
  // caller left in row, which is zeros when the row has items.
  const int32_t count = FFields.Count();
  std::memcpy(row, recordBuffer, static_cast<size_t>(FFields.NullBitmapSize()));
  for (int32_t i = 0; i < count; ++i) {
    if (IsFieldNull(recordBuffer, i)) continue;
    const TVEVFieldDef& field = *FFields.GetDef(i);
    const uint8_t* value = recordBuffer + field.FMemoryOffset;
    uint8_t* target = row + field.FDiskOffset;
    if (IsVarcharFieldType(field.FBaseFieldType)) {
      const bool wide = field.FBaseFieldType == bftWideVarchar;
      const int32_t unit = wide ? 2 : 1;
      int32_t length = 0;
      // Scans for the terminator within the field, leaving room for one unit; a wide terminator
      // needs both bytes zero. For an 11-byte narrow field holding abc, the length is 3 and the
      // stored content is 4 bytes with its terminator. With no terminator, the length stops at 10
      // and one is added.
      const int32_t limit = field.FMemoryDataSize - unit;
      while (length < limit && !(value[length] == 0 && (!wide || value[length + 1] == 0))) {
        length += unit;
      }
      std::vector<uint8_t> content(value, value + length);
      content.resize(static_cast<size_t>(length + unit), 0);
      TVEVItemHeader header;
      header.NumBlocks = -1;
      header.UncompressedSize = static_cast<int64_t>(content.size());
      std::vector<uint8_t> packed;
      // Compressed bytes are kept only if compression is configured, succeeds and saves space.
      // Otherwise the stored size equals the plain size, which is how the reader tells the two
      // apart.
      if (field.FBLOBCompressionAlgorithm != 0 &&
          CompressBuffer(static_cast<TVEVCompressionAlgorithm>(field.FBLOBCompressionAlgorithm),
                         field.FBLOBCompressionMode, content, packed) &&
          packed.size() < content.size()) {
        content.swap(packed);
      }
      header.CompressedSize = static_cast<int64_t>(content.size());
      SaveReference(target, AddItem(sessionID, header, content, tptVarchar));
    } else if (IsBLOBFieldType(field.FBaseFieldType)) {
      // A BLOB's memory value holds a reference or a block handle at offset 0, with a state marker
      // at offset 6.
      const uint16_t marker = GetLE16(value + 6);
      std::vector<uint8_t> block;
      // A modified value lives in a blob block whose handle is the first 4 bytes, and it is stored
      // as a new item.
      if (marker == kBlobModified) {
        block = CopyBlobBlock(GetLE32(value));
        if (block.size() < kBlobBlockHeaderSize) throw EVEVException(err::BlobBlockMissing);
      } else {
        const TVEVRecordID reference = LoadReference(value);
        // Uses the same condition as the kept test in UpdateRecord, so an item reused here was not
        // deleted there.
        if (old && !IsFieldNull(old, i) && LoadReference(old + field.FDiskOffset) == reference) {
          SaveReference(target, reference);  // unchanged: the stored item stays
          continue;
        }
        // A reference to an item this row does not own: the value is copied, so that no two
        // rows ever share an item.
        TVEVItemHeader header;
        std::vector<uint8_t> bytes = ReadItem(sessionID, reference, false, header);
        // The item is rebuilt as a block (block count at 0, uncompressed size at 4, then the
        // stored bytes), so both branches store it the same way.
        block.resize(kBlobBlockHeaderSize + bytes.size());
        PutLE32(block.data(), static_cast<uint32_t>(header.NumBlocks));
        PutLE64(block.data() + 4, static_cast<uint64_t>(header.UncompressedSize));
        if (!bytes.empty())
          std::memcpy(block.data() + kBlobBlockHeaderSize, bytes.data(), bytes.size());
      }
      TVEVItemHeader header;
      header.NumBlocks = static_cast<int32_t>(GetLE32(block.data()));
      header.UncompressedSize = static_cast<int64_t>(GetLE64(block.data() + 4));
      header.CompressedSize = static_cast<int64_t>(block.size()) - kBlobBlockHeaderSize;
      const TVEVRecordID reference =
          AddItem(sessionID, header, std::span<const uint8_t>(block).subspan(kBlobBlockHeaderSize),
                  tptBLOB);
      SaveReference(target, reference);
      // Each newly stored BLOB is reported to the caller with its field index and reference; a
      // kept one is not.
      stored.push_back({i, reference});
    } else {
      // Other fields are copied byte for byte, which requires equal memory and disk sizes.
      if (field.FMemoryDataSize != field.FDiskDataSize) {
        throw EVEVException(err::RecordFieldSizeMismatch,
                            {Utf16ToUtf8(field.Name()), static_cast<int>(field.FBaseFieldType),
                             static_cast<int>(field.FAdvancedFieldType), field.FMemoryDataSize,
                             field.FDiskDataSize});
      }
      std::memcpy(target, value, static_cast<size_t>(field.FDiskDataSize));
    }
  }
}

void TVEVDiskRecordManager::DiskRecordToRecordBuffer(int32_t sessionID, const uint8_t* row,
                                                     uint8_t* recordBuffer, bool repair) {
  const int32_t count = FFields.Count();
  std::memcpy(recordBuffer, row, static_cast<size_t>(FFields.NullBitmapSize()));
  for (int32_t i = 0; i < count; ++i) {
    if (IsFieldNull(row, i)) continue;
    const TVEVFieldDef& field = *FFields.GetDef(i);
    uint8_t* value = recordBuffer + field.FMemoryOffset;
    const uint8_t* source = row + field.FDiskOffset;
    if (IsVarcharFieldType(field.FBaseFieldType)) {
      const int32_t unit = field.FBaseFieldType == bftWideVarchar ? 2 : 1;
      // Plain text on a shared page is copied without allocation; anything else falls through to
      // the general path.
      if (ReadSharedText(sessionID, LoadReference(source), value, field.FMemoryDataSize, unit)) {
        continue;
      }
      try {
        TVEVItemHeader header;
        std::vector<uint8_t> bytes = ReadItem(sessionID, LoadReference(source), true, header);
        // A stored size below the plain size marks compressed text, which must decompress to
        // exactly that size and fit the field; equal sizes mean plain text, and any other pair is
        // damage.
        if (header.CompressedSize < header.UncompressedSize) {
          if (header.UncompressedSize > field.FMemoryDataSize) {
            Damaged(LoadReference(source).PageNo, "text longer than its field");
          }
          std::vector<uint8_t> plain;
          if (!DecompressBuffer(
                  static_cast<TVEVCompressionAlgorithm>(field.FBLOBCompressionAlgorithm), bytes,
                  static_cast<size_t>(header.UncompressedSize), plain) ||
              static_cast<int64_t>(plain.size()) != header.UncompressedSize) {
            Damaged(LoadReference(source).PageNo, "text cannot be decompressed");
          }
          bytes.swap(plain);
        } else if (header.CompressedSize != header.UncompressedSize) {
          Damaged(LoadReference(source).PageNo, "text item sizes disagree");
        }
        const int32_t unit = field.FBaseFieldType == bftWideVarchar ? 2 : 1;
        // The text must fit the field and hold at least one unit, because its last unit is
        // overwritten with a terminator.
        if (static_cast<int64_t>(bytes.size()) > field.FMemoryDataSize ||
            static_cast<int32_t>(bytes.size()) < unit) {
          Damaged(LoadReference(source).PageNo, "text longer than its field");
        }
        std::memcpy(value, bytes.data(), bytes.size());
        std::memset(value + bytes.size() - unit, 0, static_cast<size_t>(unit));
      } catch (const EVEVException&) {
        // In repair mode an unreadable text makes just this field null instead of failing the
        // whole row.
        if (!repair) throw;
        SetFieldNull(recordBuffer, i, true);
      }
    } else if (IsBLOBFieldType(field.FBaseFieldType)) {
      std::memcpy(value, source, TVEVRecordID::kStoredSize);
      // The value becomes a stored reference, so writing it back unchanged keeps the item instead
      // of copying it.
      PutLE16(value + 6, kBlobStored);
    } else {
      std::memcpy(value, source, static_cast<size_t>(field.FDiskDataSize));
    }
  }
}

// Returns false instead of throwing on every content check, so the general path can read and
// report damaged or compressed text. Only shared pages of this table are handled.
bool TVEVDiskRecordManager::ReadSharedText(int32_t sessionID, TVEVRecordID reference,
                                           uint8_t* target, int32_t capacity, int32_t unit) {
  if (!LPages.PageInFile(reference.PageNo)) return false;
  TVEVPageGuard page =
      LPages.GetTablePage(sessionID, reference.PageNo, TVEVPageAccess::Read, dbstVarchar);
  const uint8_t* head = page.PageBuffer();
  if (TVEVDiskPageHeader::GetPageType(head) != kPageTypeValueShared ||
      TVEVDiskPageHeader::GetObjectID(head) != LPages.TableID()) {
    return false;
  }
  const uint8_t* data = page.PageData();
  const int64_t count = GetLE16(data + FPageDataSize - 2);
  const int64_t directory = FPageDataSize - 2 - 4 * count;
  // A zero count or a directory larger than the page sends the text to the general path.
  if (count == 0 || directory < 0) return false;
  int64_t offset = 0;
  for (const uint8_t* entry = data + directory; entry < data + FPageDataSize - 2; entry += 4) {
    const uint16_t size = GetLE16(entry + 2);
    if (GetLE16(entry) != reference.PageItemNo) {
      offset += size;
      continue;
    }
    // The item must lie wholly before the directory.
    if (size < TVEVItemHeader::kSize || offset + size > directory) return false;
    const TVEVItemHeader header = GetItemHeader(data + offset);
    const int64_t length = size - TVEVItemHeader::kSize;
    if (header.NumBlocks != -1 || header.CompressedSize != length ||
        header.UncompressedSize != length || length > capacity || length < unit) {
      return false;  // compressed, or damaged: the general path reads (and reports) it
    }
    std::memcpy(target, data + offset + TVEVItemHeader::kSize, static_cast<size_t>(length));
    std::memset(target + length - unit, 0, static_cast<size_t>(unit));
    return true;
  }
  return false;
}

void TVEVDiskRecordManager::ReadDiskRecord(int32_t sessionID, TVEVRecordID recordID,
                                           uint8_t* target) {
  // Shared-page rows: slot k sits after the bitmap at k times the row size. With 98 slots and a
  // 13-byte bitmap, slot 5 of a 10-byte row starts at 63.
  if (!FLargeRows) {
    TVEVPageGuard page =
        FetchPage(sessionID, recordID.PageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
    if (recordID.PageItemNo >= FRecordsPerPage) {
      throw EVEVException(err::RowSlotOutside,
                          {LPages.TableNameForMessages(), static_cast<int64_t>(recordID.PageItemNo),
                           FDiskRecordBufferSize, recordID.PageNo,
                           TVEVDiskPageHeader::GetNextPageNo(page.PageBuffer())});
    }
    const uint8_t* data = page.PageData();
    // A set bitmap bit marks a free slot, so reading it means the row was deleted.
    if (SlotFree(data, recordID.PageItemNo)) {
      throw EVEVException(err::RowDeleted,
                          {LPages.TableNameForMessages(), recordID.PageNo, recordID.PageItemNo});
    }
    std::memcpy(target, data + BitmapSize() + recordID.PageItemNo * FDiskRecordBufferSize,
                static_cast<size_t>(FDiskRecordBufferSize));
    return;
  }
  ForEachChainPiece(sessionID, recordID, TVEVPageAccess::Read,
                    [&](uint8_t* data, int32_t offset, int32_t count) {
                      std::memcpy(target + offset, data, static_cast<size_t>(count));
                    });
}

// Walks a large row's chain and hands each page's part to piece with its offset in the row. For a
// 2500-byte row on 1000-byte pages the parts are (0, 1000), (1000, 1000) and (2000, 500), and the
// third page must end the chain.
template <typename F>
void TVEVDiskRecordManager::ForEachChainPiece(int32_t sessionID, TVEVRecordID recordID,
                                              TVEVPageAccess access, F&& piece) {
  int32_t pageNo = recordID.PageNo;
  int32_t done = 0;
  while (done < FDiskRecordBufferSize) {
    // Reaching the end of the chain before the row is complete is reported as damage, and a chain
    // with pages left over fails with RowChainTooLong.
    if (pageNo == kNoPage) Damaged(recordID.PageNo, "row chain shorter than the row");
    TVEVPageGuard page = FetchPage(sessionID, pageNo, access, dbstRow, kPageTypeRow);
    const int32_t take = std::min(FPageDataSize, FDiskRecordBufferSize - done);
    piece(page.PageData(), done, take);
    done += take;
    pageNo = TVEVDiskPageHeader::GetNextPageNo(page.PageBuffer());
  }
  if (pageNo != kNoPage) {
    throw EVEVException(err::RowChainTooLong, {LPages.TableNameForMessages(), done, FPageDataSize,
                                               recordID.PageNo, pageNo});
  }
}

// Loads one record into a memory-layout buffer through the grmCurrent path of GetRecordBuffer,
// which takes the given identifier as it is.
std::vector<uint8_t> TVEVDiskRecordManager::ReadRecord(int32_t sessionID, TVEVRecordID recordID) {
  std::vector<uint8_t> buffer(static_cast<size_t>(FRecordBufferSize));
  TVEVNavigationInfo info;
  info.SessionID = sessionID;
  info.GetRecordMode = grmCurrent;
  info.FirstPosition = false;
  info.RecordID = recordID;
  info.RecordBuffer = buffer.data();
  GetRecordBuffer(info);
  return buffer;
}

// Returns the row in disk layout, with item references left unresolved.
std::vector<uint8_t> TVEVDiskRecordManager::ReadStoredRow(int32_t sessionID,
                                                          TVEVRecordID recordID) {
  std::vector<uint8_t> row(static_cast<size_t>(FDiskRecordBufferSize));
  ReadDiskRecord(sessionID, recordID, row.data());
  return row;
}

// Overwrites the row in place without touching the bitmap or the map, so the caller must know the
// row exists; UpdateRecord reads it first.
void TVEVDiskRecordManager::WriteRow(int32_t sessionID, TVEVRecordID recordID, const uint8_t* row) {
  if (!FLargeRows) {
    TVEVPageGuard page =
        FetchPage(sessionID, recordID.PageNo, TVEVPageAccess::Update, dbstRow, kPageTypeRow);
    if (recordID.PageItemNo >= FRecordsPerPage) {
      throw EVEVException(err::RowSlotOutsideUpdate,
                          {LPages.TableNameForMessages(), static_cast<int64_t>(recordID.PageItemNo),
                           FDiskRecordBufferSize, recordID.PageNo, -1});
    }
    std::memcpy(page.PageData() + BitmapSize() + recordID.PageItemNo * FDiskRecordBufferSize, row,
                static_cast<size_t>(FDiskRecordBufferSize));
    return;
  }
  ForEachChainPiece(sessionID, recordID, TVEVPageAccess::Update,
                    [&](uint8_t* data, int32_t offset, int32_t count) {
                      std::memcpy(data, row + offset, static_cast<size_t>(count));
                    });
}

void TVEVDiskRecordManager::AddRecord(const uint8_t* recordBuffer, TVEVRecordID& recordID,
                                      int32_t sessionID, std::vector<TVEVStoredBlob>& stored) {
  std::lock_guard lock(FRowSync);
  uint8_t* row = FDiskRecordBuffer.data();
  // The scratch row is shared, so zeroing stops skipped null fields from keeping another row's
  // references.
  if (FVarcharOrBlob) std::memset(row, 0, FDiskRecordBuffer.size());
  RecordBufferToDiskRecord(sessionID, recordBuffer, row, nullptr, stored);
  if (!FLargeRows) {
    uint16_t value = 0;
    // The map is asked for a row page with a free slot; value is its row count, or kPageMapNoPage
    // for a fresh page.
    TVEVPageGuard page =
        FPageMap.GetPageForAddingNewData(sessionID, tptRowStart, value, FRecordsPerPage);
    if (!page->Updated()) throw EVEVException(err::RowPageNotUpdated, {page.PageNo()});
    uint8_t* head = page.PageBuffer();
    uint8_t* data = page.PageData();
    const int32_t bitmap = BitmapSize();
    if (value == kPageMapNoPage) {
      // On a fresh page every bit is set, meaning every slot is free.
      std::fill(data, data + bitmap, uint8_t{0xFF});
    } else if (TVEVDiskPageHeader::GetPageType(head) != kPageTypeRow ||
               TVEVDiskPageHeader::GetObjectID(head) != LPages.TableID()) {
      Damaged(page.PageNo(), "row page of the map is not a row page of the table");
    }
    TVEVDiskPageHeader::PutObjectID(head, LPages.TableID());
    TVEVDiskPageHeader::PutPageType(head, kPageTypeRow);
    int32_t slot = 0;
    while (slot < FRecordsPerPage && !SlotFree(data, slot)) ++slot;
    if (slot >= FRecordsPerPage) {
      throw EVEVException(err::RowPageFull, {LPages.TableNameForMessages(), page.PageNo()});
    }
    // A count at or above slots per page contradicts the free slot just found, so the map is out
    // of step with the page.
    if (value != kPageMapNoPage && value >= FRecordsPerPage) {
      throw EVEVException(err::RowPageCountInvalid,
                          {LPages.TableNameForMessages(), value, FRecordsPerPage});
    }
    TVEVDiskPageHeader::PutNextPageNo(head, kNoPage);
    const auto count = static_cast<uint16_t>(value == kPageMapNoPage ? 1 : value + 1);
    // Clearing the bit marks the slot used. Slot 10 is bit 2 of byte 1.
    data[slot / 8] = static_cast<uint8_t>(data[slot / 8] & ~(1 << (slot % 8)));
    std::memcpy(data + bitmap + slot * FDiskRecordBufferSize, row,
                static_cast<size_t>(FDiskRecordBufferSize));
    const int32_t pageNo = page.PageNo();
    page.Release();
    FPageMap.SetPageValue(sessionID, pageNo, count, tptRowStart);
    recordID = {pageNo, static_cast<uint16_t>(slot)};
    return;
  }
  // Example: a 2500-byte row on 1000-byte pages takes 3 pages.
  const int32_t pageCount = (FDiskRecordBufferSize + FPageDataSize - 1) / FPageDataSize;
  FPageMap.ReservePages(sessionID, tptRowStart, pageCount);
  TVEVPageGuard page = FPageMap.AddPage(sessionID, tptRowStart);
  recordID = {page.PageNo(), 0};
  int32_t done = 0;
  for (int32_t k = 1; k <= pageCount; ++k) {
    uint8_t* head = page.PageBuffer();
    const int32_t take = std::min(FPageDataSize, FDiskRecordBufferSize - done);
    std::memcpy(page.PageData(), row + done, static_cast<size_t>(take));
    done += take;
    // Only the start page counts one row; continuation pages get 0 under their own kind. DeleteRow
    // and IsRecordExists depend on this.
    FPageMap.SetPageValue(sessionID, page.PageNo(), k == 1 ? 1 : 0,
                          k == 1 ? tptRowStart : tptRowContinue);
    TVEVDiskPageHeader::PutObjectID(head, LPages.TableID());
    TVEVDiskPageHeader::PutPageType(head, kPageTypeRow);
    if (!page->Updated()) throw EVEVException(err::RowChainPageNotUpdated, {page.PageNo()});
    if (k == pageCount) {
      TVEVDiskPageHeader::PutNextPageNo(head, kNoPage);
    } else {
      TVEVPageGuard next = FPageMap.AddPage(sessionID, tptRowContinue);
      TVEVDiskPageHeader::PutNextPageNo(head, next.PageNo());
      page = std::move(next);
    }
  }
}

void TVEVDiskRecordManager::UpdateRecord(const uint8_t* recordBuffer, TVEVRecordID recordID,
                                         int32_t sessionID, std::vector<TVEVStoredBlob>& stored) {
  std::lock_guard lock(FRowSync);
  uint8_t* row = FDiskRecordBuffer.data();
  std::vector<uint8_t> old;
  // Every old text item is deleted because text is always stored again. An old BLOB item is
  // deleted unless the new value keeps the same stored reference.
  if (FVarcharOrBlob) {
    old.resize(FDiskRecordBuffer.size());
    ReadDiskRecord(sessionID, recordID, old.data());
    for (int32_t i = 0; i < FFields.Count(); ++i) {
      if (IsFieldNull(old.data(), i)) continue;
      const TVEVFieldDef& field = *FFields.GetDef(i);
      if (!IsVarcharFieldType(field.FBaseFieldType) && !IsBLOBFieldType(field.FBaseFieldType))
        continue;
      const TVEVRecordID reference = LoadReference(old.data() + field.FDiskOffset);
      if (IsVarcharFieldType(field.FBaseFieldType)) {
        DeleteItem(sessionID, reference, tptVarchar);
      } else if (IsBLOBFieldType(field.FBaseFieldType)) {
        // The old value goes unless the new row keeps the very same stored item.
        const uint8_t* value = recordBuffer + field.FMemoryOffset;
        const bool kept = !IsFieldNull(recordBuffer, i) && GetLE16(value + 6) != kBlobModified &&
                          LoadReference(value) == reference;
        if (!kept) DeleteItem(sessionID, reference, tptBLOB);
      }
    }
    // Zeroed after the old items are handled, for the same reason as in AddRecord.
    std::memset(row, 0, FDiskRecordBuffer.size());
  } else {
    // Rows without items: the row must exist before it is overwritten.
    std::vector<uint8_t> probe(FDiskRecordBuffer.size());
    ReadDiskRecord(sessionID, recordID, probe.data());
  }
  // The old row is passed on so that kept BLOB fields reuse their reference instead of being
  // copied.
  RecordBufferToDiskRecord(sessionID, recordBuffer, row, old.empty() ? nullptr : old.data(),
                           stored);
  WriteRow(sessionID, recordID, row);
}

void TVEVDiskRecordManager::DeleteRecord(TVEVRecordID recordID, int32_t sessionID) {
  DeleteRow(recordID, sessionID);
  // The last row took every item with it: the map pages go too, so that an emptied table keeps
  // no pages beyond its files.
  if (GetRecordCount() == 0) FPageMap.Empty(sessionID);
}

void TVEVDiskRecordManager::DeleteRow(TVEVRecordID recordID, int32_t sessionID) {
  std::lock_guard lock(FRowSync);
  uint8_t* row = FDiskRecordBuffer.data();
  // The row is read first because its item references must be deleted with it.
  ReadDiskRecord(sessionID, recordID, row);
  if (FVarcharOrBlob) {
    for (int32_t i = 0; i < FFields.Count(); ++i) {
      if (IsFieldNull(row, i)) continue;
      const TVEVFieldDef& field = *FFields.GetDef(i);
      if (IsVarcharFieldType(field.FBaseFieldType) || IsBLOBFieldType(field.FBaseFieldType)) {
        DeleteItem(sessionID, LoadReference(row + field.FDiskOffset),
                   IsVarcharFieldType(field.FBaseFieldType) ? tptVarchar : tptBLOB);
      }
    }
  }
  if (!FLargeRows) {
    // The map's value for a row page is its row count; zero or no entry means the map and the row
    // disagree.
    const uint16_t value = FPageMap.GetPageValue(sessionID, recordID.PageNo);
    if (value == 0 || value == kPageMapNoPage) {
      throw EVEVException(value == 0 ? err::RowPageCountZero : err::RowPageCountMissing,
                          {LPages.TableNameForMessages(), value, FRecordsPerPage});
    }
    // Removing the last row removes the page itself, so the map never lists an empty row page.
    if (value == 1) {
      FPageMap.RemovePage(sessionID, recordID.PageNo, tptRowStart);
      LPages.RemoveTablePage(sessionID, recordID.PageNo, dbstRow);
      return;
    }
    FPageMap.SetPageValue(sessionID, recordID.PageNo, static_cast<uint16_t>(value - 1),
                          tptRowStart);
    TVEVPageGuard page =
        FetchPage(sessionID, recordID.PageNo, TVEVPageAccess::Update, dbstRow, kPageTypeRow);
    uint8_t* data = page.PageData();
    // Setting the bit frees the slot for AddRecord.
    data[recordID.PageItemNo / 8] =
        static_cast<uint8_t>(data[recordID.PageItemNo / 8] | (1 << (recordID.PageItemNo % 8)));
    return;
  }
  if (FPageMap.GetPageValue(sessionID, recordID.PageNo) != 1) {
    throw EVEVException(err::RowLargeCountInvalid,
                        {LPages.TableNameForMessages(),
                         FPageMap.GetPageValue(sessionID, recordID.PageNo), FRecordsPerPage});
  }
  int32_t pageNo = recordID.PageNo;
  int64_t covered = 0;
  bool first = true;
  while (pageNo != kNoPage) {
    // Stops a chain longer than the row. For a 2500-byte row on 1000-byte pages, pages at 0, 1000
    // and 2000 are removed, and a fourth page at 3000 throws.
    if (covered >= FDiskRecordBufferSize) {
      throw EVEVException(err::RowChainTooLongDelete,
                          {covered, FDiskRecordBufferSize, LPages.TableNameForMessages(), pageNo});
    }
    TVEVPageGuard page = FetchPage(sessionID, pageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
    const int32_t next = TVEVDiskPageHeader::GetNextPageNo(page.PageBuffer());
    page.Release();
    FPageMap.RemovePage(sessionID, pageNo, first ? tptRowStart : tptRowContinue);
    LPages.RemoveTablePage(sessionID, pageNo, dbstRow);
    covered += FPageDataSize;
    first = false;
    pageNo = next;
  }
}

// Checks against the map before reading any page, so a bad identifier gives false instead of
// throwing.
bool TVEVDiskRecordManager::IsRecordExists(TVEVRecordID recordID, int32_t sessionID) {
  if (GetRecordCount() <= 0) return false;
  if (recordID.PageNo < 0 || recordID.PageNo >= FPageMap.PageCount()) return false;
  uint16_t value = 0;
  TVEVTablePageType kind = tptRowStart;
  FPageMap.GetPageTypeAndRecordCount(sessionID, recordID.PageNo, value, kind);
  if (kind != tptRowStart || value == kPageMapNoPage || value == 0) return false;
  // A large row exists only as item 0 of a start page counting one row.
  if (FLargeRows) return value == 1 && recordID.PageItemNo == 0;
  if (recordID.PageItemNo >= FRecordsPerPage) return false;
  TVEVPageGuard page =
      FetchPage(sessionID, recordID.PageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
  return !SlotFree(page.PageData(), recordID.PageItemNo);
}

// ---- navigation ----

int32_t TVEVDiskRecordManager::NextUsedSlot(const uint8_t* data, int32_t from, int step) const {
  // A start of -1 or FRecordsPerPage runs no loop and gives -1, so stepping past either end of a
  // page needs no special case.
  for (int32_t slot = from; slot >= 0 && slot < FRecordsPerPage; slot += step) {
    if (!SlotFree(data, slot)) return slot;
  }
  return -1;
}

std::vector<uint16_t> TVEVDiskRecordManager::UsedSlots(int32_t sessionID, int32_t pageNo) {
  std::vector<uint16_t> slots;
  // A large row is always slot 0 of its start page, so the page is not read.
  if (FLargeRows) {
    slots.push_back(0);
    return slots;
  }
  TVEVPageGuard page = FetchPage(sessionID, pageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
  for (int32_t slot = 0; slot < FRecordsPerPage; ++slot) {
    if (!SlotFree(page.PageData(), slot)) slots.push_back(static_cast<uint16_t>(slot));
  }
  return slots;
}

std::vector<std::pair<uint16_t, uint16_t>> TVEVDiskRecordManager::ItemDirectory(int32_t sessionID,
                                                                                int32_t pageNo) {
  TVEVPageGuard page =
      FetchPage(sessionID, pageNo, TVEVPageAccess::Read, dbstVarchar, kPageTypeValueShared);
  // A chained page has no directory, so it yields an empty list.
  if (TVEVDiskPageHeader::GetPageType(page.PageBuffer()) != kPageTypeValueShared) return {};
  return ReadItemDirectory(page.PageData(), pageNo);
}

// Positions `info` on the first (first = true) or last used slot of pageNo; grrError when the
// page cannot be read or has none.
int32_t TVEVDiskRecordManager::ReadRowPage(TVEVNavigationInfo& info, int32_t pageNo, bool first) {
  // Large rows are always slot 0.
  if (FLargeRows) return 0;
  try {
    TVEVPageGuard page =
        FetchPage(info.SessionID, pageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
    return first ? NextUsedSlot(page.PageData(), 0, 1)
                 : NextUsedSlot(page.PageData(), FRecordsPerPage - 1, -1);
  } catch (const EVEVException&) {
    // Any failure reaching the page becomes -1, which startPage reports as grrError.
    return -1;
  }
}

void TVEVDiskRecordManager::GetRecordBuffer(TVEVNavigationInfo& info) {
  TVEVRecordID found;
  TVEVGetRecordResult result = grrError;
  const int32_t session = info.SessionID;
  // Positions on the first or last used slot of a row page; a negative page number means there is
  // none in that direction and gives none.
  auto startPage = [&](int32_t pageNo, bool first, TVEVGetRecordResult none) {
    if (pageNo < 0) return none;
    const int32_t slot = ReadRowPage(info, pageNo, first);
    if (slot < 0) return grrError;
    found = {pageNo, static_cast<uint16_t>(slot)};
    return grrOK;
  };
  // From before the first row, only grmNext moves, and grmPrior reports BOF; from after the last
  // row the same holds the other way round.
  if (info.FirstPosition) {
    if (info.GetRecordMode == grmNext) {
      result = startPage(FPageMap.GetFirstRowBeginPageNo(session), true, grrEOF);
      if (result == grrOK) info.FirstPosition = false;
    } else {
      result = info.GetRecordMode == grmPrior ? grrBOF : grrError;
    }
  } else if (info.LastPosition) {
    if (info.GetRecordMode == grmPrior) {
      result = startPage(FPageMap.GetLastRowBeginPageNo(session), false, grrBOF);
      if (result == grrOK) info.LastPosition = false;
    } else {
      result = info.GetRecordMode == grmNext ? grrEOF : grrError;
    }
  } else if (info.GetRecordMode == grmCurrent) {
    found = info.RecordID;
    result = grrOK;
  } else {
    const bool next = info.GetRecordMode == grmNext;
    int32_t slot = -1;
    // The same page is scanned first from the slot next to the current one. Large rows skip this
    // because each page holds a single row.
    if (!FLargeRows && info.RecordID.PageNo >= 0) {
      try {
        TVEVPageGuard page =
            FetchPage(session, info.RecordID.PageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
        slot = next ? NextUsedSlot(page.PageData(), info.RecordID.PageItemNo + 1, 1)
                    : NextUsedSlot(page.PageData(), info.RecordID.PageItemNo - 1, -1);
      } catch (const EVEVException&) {
        slot = -1;  // the page is gone (its last row was deleted): move on to the neighbours
      }
    }
    if (slot >= 0) {
      found = {info.RecordID.PageNo, static_cast<uint16_t>(slot)};
      result = grrOK;
    } else {
      // Otherwise the map supplies the neighbouring row page, and its first or last used slot is
      // taken.
      const int32_t pageNo = next ? FPageMap.GetNextRowBeginPageNo(session, info.RecordID.PageNo)
                                  : FPageMap.GetPriorRowBeginPageNo(session, info.RecordID.PageNo);
      result = startPage(pageNo, next, next ? grrEOF : grrBOF);
    }
  }
  info.GetRecordResult = result;
  // On anything but grrOK, RecordID keeps its old value.
  if (result != grrOK) return;
  info.RecordID = found;
  // Without a buffer the call only moves the position.
  if (!info.RecordBuffer) return;
  try {
    // Rows with items are read into the shared scratch row and converted under FRowSync. Other
    // rows are read straight into the caller's buffer.
    if (FVarcharOrBlob) {
      std::lock_guard lock(FRowSync);
      ReadDiskRecord(session, found, FDiskRecordBuffer.data());
      DiskRecordToRecordBuffer(session, FDiskRecordBuffer.data(), info.RecordBuffer, info.Repair);
    } else {
      ReadDiskRecord(session, found, info.RecordBuffer);
    }
  } catch (const EVEVException& e) {
    // The row's own message, followed by what went wrong underneath.
    const TVEVErrorDef& failed = FVarcharOrBlob ? err::RowLoadFailedItems : err::RowLoadFailed;
    // The new error keeps the row's location and appends the message of the error underneath.
    throw EVEVException(
        failed.Code, std::string(failed.Text) + ": %s",
        {LPages.TableNameForMessages(), session, found.PageNo, found.PageItemNo, e.Message()});
  }
}

// Counts rows on the pages before this one plus one, without looking at the slot, so no page is
// read.
int64_t TVEVDiskRecordManager::GetApproximateRecNo(TVEVRecordID recordID, int32_t sessionID) {
  return FPageMap.GetRecNoByRecordID(sessionID, recordID.PageNo) + 1;
}

int64_t TVEVDiskRecordManager::GetRecNoByRecordID(TVEVRecordID recordID, int32_t sessionID) {
  const int64_t before = FPageMap.GetRecNoByRecordID(sessionID, recordID.PageNo);
  if (before < 0) return before;
  if (FLargeRows) return before + 1;
  TVEVPageGuard page =
      FetchPage(sessionID, recordID.PageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
  // Counts used slots up to and including the record's. With 10 rows before the page and used
  // slots 1, 4 and 7, slot 4 gives 12.
  int64_t j = 0;
  for (int32_t slot = 0; slot < FRecordsPerPage; ++slot) {
    if (SlotFree(page.PageData(), slot)) continue;
    ++j;
    if (slot >= recordID.PageItemNo) break;
  }
  return before + j;
}

TVEVRecordID TVEVDiskRecordManager::GetRecordIDByRecNo(int32_t sessionID, int64_t recNo) {
  int64_t ordinal = 0;
  // Record numbers are 1-based here and 0-based in the map. The map returns the page and the
  // record's ordinal among that page's rows.
  const int32_t pageNo = FPageMap.GetRecordIDByRecNo(sessionID, recNo - 1, ordinal);
  if (pageNo < 0) return {-1, 0};
  if (FLargeRows) return {pageNo, 0};
  TVEVPageGuard page = FetchPage(sessionID, pageNo, TVEVPageAccess::Read, dbstRow, kPageTypeRow);
  int64_t seen = 0;
  for (int32_t slot = 0; slot < FRecordsPerPage; ++slot) {
    if (SlotFree(page.PageData(), slot)) continue;
    // The ordinal picks a used slot in order: ordinal 2 with used slots 1, 4 and 7 gives slot 7.
    if (seen++ == ordinal) return {pageNo, static_cast<uint16_t>(slot)};
  }
  return {-1, 0};
}

}  // namespace vev
