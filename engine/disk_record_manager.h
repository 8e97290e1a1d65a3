// TVEVDiskRecordManager: the rows of one table in the database file.
//
// Converts between record buffers and stored rows, places stored rows on row pages, keeps
// varchar and BLOB values as items on value pages, walks rows in physical order and converts
// record numbers. Owns the table's page map (engine/table_page_map.h). All page access goes
// through TVEVTablePages inside the caller's change; the record manager never undoes its own
// partial work: the caller rolls the change back (to its mark) on any error.
//
// Stored row (size R = the disk record size of the field definitions):
//   WHERE                          | CONTENT
//   0 .. ceil(N/8)-1               | null bitmap, bit (i mod 8) of byte (i div 8) set: field i NULL
//   DiskOffset of a varchar / BLOB | 6-byte item reference {PageNo i32, ItemNo u16}
//   DiskOffset of any other field  | the field's bytes as in the record buffer
//   bytes of a NULL field          | not written, never read
//
// Small rows (R <= (D-1) div 2, D = page data size): row pages (PageType 12) hold
// RecordsPerPage slots behind a bitmap of B = ceil(RecordsPerPage/8) bytes (bit set: slot free);
// slot s at data offset B + s*R. Record ID {page, slot}.
// Large rows: a chain of ceil(R/D) pages of their own (PageType 12), linked by NextPageNo, page k
// holding bytes k*D on. Record ID {first page, 0}.
//
// Item: 20-byte header {NumBlocks i32 (-1 for varchar), UncompressedSize i64, CompressedSize
// i64} followed by CompressedSize bytes; T = 20 + CompressedSize.
//   * T < D - 6: on a shared value page (PageType 10): item bytes packed from offset 0 in
//     directory order; directory of {ItemID u16, DataSize u16} entries ending at D - 2, entry 0
//     lowest; count u16 at D - 2. Map value = free bytes D - 2 - 4*count - sum(DataSize).
//   * otherwise on chained value pages (PageType 11): header and first D - 20 bytes on the first
//     page, then D bytes per page; ItemNo 0; map value 0 on every page.
// Varchar items hold the value up to and including its terminator; with the field's compression
// they are stored compressed when that makes them shorter (CompressedSize < UncompressedSize
// marks a compressed item). BLOB items hold the in-memory block's stream (blob_blocks.h).
//
// Invariants: a row's record ID never changes; every item is referenced by exactly one row;
// value pages hold either varchar or BLOB items of this table; a row page whose last row goes,
// and a value page whose last item goes, is released.
//
// Every number read from a page (counts, sizes, offsets, links) is checked before use; a damaged
// page raises TableDamaged (or the specific code) naming the page.
//
// Threads: the stored-row buffer is guarded by FRowSync, so overlapping calls from two readers
// of one table never share it. Changes come from the table data under its write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/table_page_map.h"
#include "engine/table_pages.h"
#include "engine/types/field_defs.h"

namespace vev {

class TVEVMetaReader;
class TVEVMetaWriter;

struct TVEVItemHeader {
  static constexpr int kSize = 20;
  int32_t NumBlocks = -1;
  int64_t UncompressedSize = 0;
  int64_t CompressedSize = 0;
};

// A request to read a record in physical order (or the current one).
struct TVEVNavigationInfo {
  int32_t SessionID = -1;
  TVEVGetRecordMode GetRecordMode = grmNext;
  int32_t IndexID = -1;
  TVEVRecordID RecordID;
  uint8_t* RecordBuffer = nullptr;
  bool FirstPosition = true;
  bool LastPosition = false;
  bool Repair = false;
  TVEVGetRecordResult GetRecordResult = grrError;
};

// BLOB values stored by an insert or update: once the change is kept, the record buffer's slot
// of each field takes the reference and the in-memory block is freed (FinishBlobWrites).
struct TVEVStoredBlob {
  int32_t FieldNo;
  TVEVRecordID Reference;
};

class TVEVDiskRecordManager {
 public:
  // `fields` must have their offsets computed; they are copied. Raises 10522 when fewer than two
  // small rows would fit a page.
  TVEVDiskRecordManager(TVEVTablePages& pages, const TVEVFieldDefs& fields,
                        uint32_t randomSearchRetryCount);

  int32_t DiskRecordSize() const { return FDiskRecordBufferSize; }
  int32_t RecordBufferSize() const { return FRecordBufferSize; }
  bool LargeRows() const { return FLargeRows; }
  int32_t RecordsPerPage() const { return FRecordsPerPage; }
  TVEVTablePageMapsManager& PageMap() { return FPageMap; }
  const TVEVFieldDefs& Fields() const { return FFields; }

  int64_t GetRecordCount() const { return FPageMap.GetRecordCount(); }
  void Empty(int32_t sessionID) { FPageMap.Empty(sessionID); }
  // Stores a new row; its BLOB values written are listed in `stored`.
  void AddRecord(const uint8_t* recordBuffer, TVEVRecordID& recordID, int32_t sessionID,
                 std::vector<TVEVStoredBlob>& stored);
  // Rewrites a row in place, replacing its varchar items and the BLOB items that changed.
  void UpdateRecord(const uint8_t* recordBuffer, TVEVRecordID recordID, int32_t sessionID,
                    std::vector<TVEVStoredBlob>& stored);
  // Removes a row and its items.
  void DeleteRecord(TVEVRecordID recordID, int32_t sessionID);
  bool IsRecordExists(TVEVRecordID recordID, int32_t sessionID);
  void GetRecordBuffer(TVEVNavigationInfo& info);
  int64_t GetApproximateRecNo(TVEVRecordID recordID, int32_t sessionID);
  int64_t GetRecNoByRecordID(TVEVRecordID recordID, int32_t sessionID);
  TVEVRecordID GetRecordIDByRecNo(int32_t sessionID, int64_t recNo);

  void LoadTablePFSMapFromStream(TVEVMetaReader& reader) { FPageMap.LoadFromStream(reader); }
  void SaveTablePFSMapToStream(TVEVMetaWriter& writer) const { FPageMap.SaveToStream(writer); }

  // The stored bytes of an item; `varchar` checks that it is a varchar item.
  std::vector<uint8_t> ReadItem(int32_t sessionID, TVEVRecordID reference, bool varchar,
                                TVEVItemHeader& header);
  // The record buffer of a record, its text values read (index steps, checks).
  std::vector<uint8_t> ReadRecord(int32_t sessionID, TVEVRecordID recordID);
  // The stored row of a record (checks).
  std::vector<uint8_t> ReadStoredRow(int32_t sessionID, TVEVRecordID recordID);
  // The used slots of a small-row page (checks).
  std::vector<uint16_t> UsedSlots(int32_t sessionID, int32_t pageNo);
  // The directory of a shared value page: {ItemID, DataSize} in directory order (checks).
  std::vector<std::pair<uint16_t, uint16_t>> ItemDirectory(int32_t sessionID, int32_t pageNo);

  // The smallest item id the directory does not use; none when an id is used twice (or all
  // 65,536 are taken).
  static std::optional<uint16_t> FreeItemID(
      const std::vector<std::pair<uint16_t, uint16_t>>& directory);

 private:
  [[noreturn]] void Damaged(int32_t pageNo, const char* what) const;
  void CheckPageNo(int32_t pageNo) const;
  // The page with its type and owner checked.
  TVEVPageGuard FetchPage(int32_t sessionID, int32_t pageNo, TVEVPageAccess access,
                          TVEVDBStateType stateType, uint16_t pageType);

  // Record buffer -> stored row in `row`, writing the items; BLOB values stored are listed.
  // `old` (update) is the stored row before: BLOB references it holds for the same field are
  // carried over, other references are copied into new items.
  void RecordBufferToDiskRecord(int32_t sessionID, const uint8_t* recordBuffer, uint8_t* row,
                                const uint8_t* old, std::vector<TVEVStoredBlob>& stored);
  void DiskRecordToRecordBuffer(int32_t sessionID, const uint8_t* row, uint8_t* recordBuffer,
                                bool repair);
  void ReadDiskRecord(int32_t sessionID, TVEVRecordID recordID, uint8_t* target);
  // A text value stored uncompressed on a shared value page, copied straight into the field
  // (`capacity` bytes, `unit` bytes per character); false when the general path must read it.
  bool ReadSharedText(int32_t sessionID, TVEVRecordID reference, uint8_t* target, int32_t capacity,
                      int32_t unit);
  void DeleteRow(TVEVRecordID recordID, int32_t sessionID);
  void WriteRow(int32_t sessionID, TVEVRecordID recordID, const uint8_t* row);
  // Calls piece(page data, row offset, byte count) for each page of a large row's chain, in
  // order; a chain shorter or longer than the row raises.
  template <typename F>
  void ForEachChainPiece(int32_t sessionID, TVEVRecordID recordID, TVEVPageAccess access,
                         F&& piece);
  TVEVRecordID AddItem(int32_t sessionID, const TVEVItemHeader& header,
                       std::span<const uint8_t> bytes, TVEVTablePageType kind);
  void DeleteItem(int32_t sessionID, TVEVRecordID reference, TVEVTablePageType kind);
  // Reads and checks a shared value page's directory.
  std::vector<std::pair<uint16_t, uint16_t>> ReadItemDirectory(const uint8_t* data,
                                                               int32_t pageNo) const;
  void WriteItemDirectory(uint8_t* data,
                          const std::vector<std::pair<uint16_t, uint16_t>>& directory) const;
  // Slot bitmap helpers of a small-row page.
  int32_t BitmapSize() const { return (FRecordsPerPage + 7) / 8; }
  static bool SlotFree(const uint8_t* data, int32_t slot) {
    return (data[slot / 8] >> (slot % 8)) & 1;
  }
  int32_t NextUsedSlot(const uint8_t* data, int32_t from, int step) const;
  int32_t ReadRowPage(TVEVNavigationInfo& info, int32_t pageNo, bool first);

  TVEVTablePages& LPages;
  TVEVFieldDefs FFields;
  TVEVTablePageMapsManager FPageMap;
  int32_t FDiskRecordBufferSize;
  int32_t FRecordBufferSize;
  int32_t FPageDataSize;
  bool FLargeRows;
  int32_t FRecordsPerPage;
  bool FVarcharOrBlob;
  std::mutex FRowSync;  // guards FDiskRecordBuffer
  std::vector<uint8_t> FDiskRecordBuffer;
};

}  // namespace vev
