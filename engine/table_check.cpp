/*
 * Checks one table's stored structure without changing it and reports every page the table owns to
 * a TVEVReachablePages, recording each inconsistency as a problem instead of stopping. WalkTable
 * reads the table's definitions and its most-updated-data file, then works through these stages in
 * order: page map pages and data pages, per-map-page row counts, row pages and large-row chains,
 * every row with its varchar and BLOB references, each index checked against the rows, and finally
 * the value pages' items and free space. TCheckPages gives the record manager and the indexes page
 * access that throws on any write. CollectTableDataPages is the entry point and turns an
 * EVEVException from the walk into one problem for the table.
 */
#include "engine/table_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/le_bytes.h"
#include "engine/blob_blocks.h"
#include "engine/btree_index.h"
#include "engine/disk_record_manager.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/table_metadata.h"
#include "platform/text.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/page.h"
#include "storage/table_list.h"

namespace vev {

namespace {

// A table's pages read through a cache of their own; the walk never changes anything.
class TCheckPages final : public TVEVTablePages {
 public:
  // Reads go through a TVEVTableCache of this table built over the page manager's cache.
  TCheckPages(TVEVDiskPageManager& pageManager, int32_t tableID, std::string name)
      : LPageManager(pageManager),
        FCache(pageManager.Cache(), tableID),
        FTableID(tableID),
        FName(std::move(name)) {}

  TVEVPageGuard GetTablePage(int32_t sessionID, int32_t pageNo, TVEVPageAccess access,
                             TVEVDBStateType stateType) override {
    // Only read access passes; each method that adds, reserves or removes pages throws
    // TableCheckReadOnly.
    if (access != TVEVPageAccess::Read) throw EVEVException(err::TableCheckReadOnly);
    return FCache.GetPage({.SessionID = sessionID, .PageNo = pageNo, .StateType = stateType});
  }
  TVEVPageGuard AddTablePage(int32_t, TVEVDBStateType) override {
    throw EVEVException(err::TableCheckReadOnly);
  }
  void AddTablePages(int32_t, TVEVPageArray&, int32_t, TVEVDBStateType) override {
    throw EVEVException(err::TableCheckReadOnly);
  }
  void ReserveTablePages(int32_t, int32_t, TVEVDBStateType) override {
    throw EVEVException(err::TableCheckReadOnly);
  }
  void RemoveTablePage(int32_t, int32_t, TVEVDBStateType) override {
    throw EVEVException(err::TableCheckReadOnly);
  }
  void RemoveTablePages(int32_t, const TVEVPageArray&, TVEVDBStateType) override {
    throw EVEVException(err::TableCheckReadOnly);
  }
  int32_t TableID() const override { return FTableID; }
  uint16_t PageDataSize() const override { return LPageManager.PageDataSize(); }
  uint16_t PageSize() const override { return LPageManager.PageSize(); }
  int32_t DatabasePageCount() override { return LPageManager.GetTotalPageCount(); }
  bool PageInFile(int32_t pageNo) override {
    // The page count is read once, on the first call, and reused after that. Page numbers below 3
    // are always reported as outside the file.
    if (FTotal == 0) FTotal = DatabasePageCount();
    return pageNo >= 3 && pageNo < FTotal;
  }
  std::string TableNameForMessages() const override { return FName; }

 private:
  TVEVDiskPageManager& LPageManager;
  TVEVTableCache FCache;
  int32_t FTableID;
  std::string FName;
  int32_t FTotal = 0;
};

// Fixed session identifier used for every read of the walk.
constexpr int32_t kSession = 1;

struct TPageHeader {
  uint16_t Type;
  int32_t Next;
};

// Reads only the header bytes at offset 0 of the page, not the whole page, to get its type and
// next-page link.
TPageHeader PageHeaderOf(TVEVDiskPageManager& pm, int32_t pageNo) {
  std::vector<uint8_t> header(kPageHeaderSize);
  pm.ReadPagePart(header, pageNo, 0, TVEVPageCipher::Enciphered);
  return {TVEVDiskPageHeader::GetPageType(header.data()),
          TVEVDiskPageHeader::GetNextPageNo(header.data())};
}

void WalkTable(TVEVDiskPageManager& pm, const TVEVTableListItem& item, const std::string& name,
               TVEVReachablePages& pages) {
  // Prefixes the message with the table name and lets the walk go on.
  auto problem = [&](std::string_view format, TVEVFormatArgs args) {
    pages.Problem(name + ": " + Format(format, args));
  };
  // Definitions and most-updated data, read straight from their files.
  TVEVInternalDBFile meta(&pm, nullptr,
                          {.PageTypeID = kPageTypeTableMetaData, .ObjectID = item.TableID});
  meta.OpenFile(item.MetaDataFilePageNo);
  meta.ReadFile(kSession, dbstTableMetaData, 0);
  TVEVFieldDefs fields;
  TVEVIndexDefs indexes;
  TVEVConstraintDefs constraints;
  // Definitions are decoded with the file's format version from the database header.
  LoadTableMetadata(meta.Data(), pm.DBHeader().Version, fields, indexes, constraints, nullptr);
  TVEVInternalDBFile mud(&pm, nullptr,
                         {.PageTypeID = kPageTypeTableMostUpdatedData, .ObjectID = item.TableID});
  mud.OpenFile(item.MostUpdatedDataFilePageNo);
  mud.ReadFile(kSession, dbstTableMostUpdatedData, 0);
  TCheckPages access(pm, item.TableID, name);
  TVEVDiskRecordManager rows(access, fields, 10);
  {
    TVEVMetaReader reader(mud.Data());
    TVEVSequenceDefs sequences;
    // The sequences are not used later; they are read only to move the reader on to the page map
    // stored after them.
    LoadSequences(reader, sequences, nullptr);
    rows.LoadTablePFSMapFromStream(reader);
  }
  TVEVTablePageMapsManager& map = rows.PageMap();
  for (const TVEVTablePFSPageMapItem& entry : map.Items()) {
    pages.Add(entry.PageNo, "page map of " + name);
  }
  const std::vector<TVEVTablePageMapsManager::TPageEntry> dataPages = map.AllDataPages(kSession);
  std::map<int32_t, TVEVTablePageMapsManager::TPageEntry> byPage;
  // byPage lets each later stage look up a page's kind and value by number.
  for (const auto& page : dataPages) {
    pages.Add(page.PageNo, "data of " + name);
    byPage.emplace(page.PageNo, page);
  }
  // Row counts of the map entries.
  std::vector<int64_t> sums(map.Items().size(), 0);
  for (const auto& page : dataPages) {
    // Each row-start count goes to the map entry covering its page: page number divided by
    // ItemsPerPage, so pages 0 to ItemsPerPage - 1 count into entry 0.
    if (page.Kind == tptRowStart) sums[page.PageNo / map.ItemsPerPage()] += page.Value;
  }
  for (size_t i = 0; i < sums.size(); ++i) {
    if (sums[i] != map.Items()[i].PageRecordCount) {
      problem("page map page %d counts %d rows, its row pages hold %d",
              {map.Items()[i].PageNo, map.Items()[i].PageRecordCount, sums[i]});
    }
  }
  // Rows: the slots of each row page, the chains of large rows, every row read.
  std::set<int32_t> rowPagesSeen;
  std::vector<TVEVRecordID> recordIDs;
  for (const auto& page : dataPages) {
    if (page.Kind != tptRowStart) continue;
    rowPagesSeen.insert(page.PageNo);
    // Small rows: the page's used slots must equal the count the map stores for it.
    if (!rows.LargeRows()) {
      const std::vector<uint16_t> used = rows.UsedSlots(kSession, page.PageNo);
      if (used.size() != page.Value) {
        problem("row page %d holds %d rows, the page map says %d",
                {page.PageNo, static_cast<int64_t>(used.size()), page.Value});
      }
      for (uint16_t slot : used) recordIDs.push_back({page.PageNo, slot});
      continue;
    }
    // Large rows: one row per start page, always in slot 0.
    if (page.Value != 1) problem("large row page %d has the count %d", {page.PageNo, page.Value});
    recordIDs.push_back({page.PageNo, 0});
    // The chain's further pages must be row continuation pages of the map.
    int32_t next = page.PageNo;
    // Chain length is the record size divided by the page data size, rounded up; a 5000-byte
    // record on 4075-byte pages gives 2. Walking no further than that keeps a looping chain from
    // running forever.
    const int32_t chainPages =
        (rows.DiskRecordSize() + pm.PageDataSize() - 1) / int32_t{pm.PageDataSize()};
    for (int32_t k = 0; k < chainPages && next != kNoPage; ++k) {
      const int32_t current = next;
      next = PageHeaderOf(pm, current).Next;
      // k = 0 is the row-start page itself, so only the pages after it must be continuation pages.
      if (k > 0) {
        const auto found = byPage.find(current);
        if (found == byPage.end() || found->second.Kind != tptRowContinue) {
          problem("page %d of the row at page %d is not a row continuation page of the map",
                  {current, page.PageNo});
        }
        rowPagesSeen.insert(current);
      }
    }
  }
  // Continuation pages that no row chain reached.
  for (const auto& page : dataPages) {
    if (page.Kind == tptRowContinue && !rowPagesSeen.contains(page.PageNo)) {
      problem("row continuation page %d belongs to no row", {page.PageNo});
    }
  }
  if (static_cast<int64_t>(recordIDs.size()) != rows.GetRecordCount()) {
    problem("%d rows found, the page map counts %d",
            {static_cast<int64_t>(recordIDs.size()), rows.GetRecordCount()});
  }
  // Items referred to by the rows; each row read in full on the way.
  std::map<std::pair<int32_t, uint16_t>, int> sharedRefs;
  std::map<int32_t, int> chainRefs;
  std::map<std::pair<int32_t, uint16_t>, std::vector<uint8_t>> records;
  for (const TVEVRecordID id : recordIDs) {
    // Rows are kept only when indexes need them for the key comparison. Without indexes each row
    // is still read, so a row that cannot be read ends the walk with its exception.
    if (indexes.Count() > 0) {
      records[{id.PageNo, id.PageItemNo}] = rows.ReadRecord(kSession, id);
    } else {
      rows.ReadRecord(kSession, id);
    }
    // The stored row holds references in place of the varchar and BLOB values.
    const std::vector<uint8_t> stored = rows.ReadStoredRow(kSession, id);
    for (int32_t i = 0; i < fields.Count(); ++i) {
      const TVEVFieldDef& field = *fields.GetDef(i);
      if (IsFieldNull(stored.data(), i)) continue;
      if (!IsVarcharFieldType(field.FBaseFieldType) && !IsBLOBFieldType(field.FBaseFieldType))
        continue;
      // A reference sits at the field's disk offset: a 4-byte page number, then a 2-byte item
      // number.
      const TVEVRecordID ref{static_cast<int32_t>(GetLE32(stored.data() + field.FDiskOffset)),
                             GetLE16(stored.data() + field.FDiskOffset + 4)};
      const auto kind = byPage.find(ref.PageNo);
      if (kind == byPage.end() ||
          kind->second.Kind != (IsVarcharFieldType(field.FBaseFieldType) ? tptVarchar : tptBLOB)) {
        problem("the row at (%d, %d) refers to page %d, not a value page of its kind",
                {id.PageNo, id.PageItemNo, ref.PageNo});
        continue;
      }
      TVEVItemHeader header;
      const std::vector<uint8_t> bytes =
          rows.ReadItem(kSession, ref, IsVarcharFieldType(field.FBaseFieldType), header);
      if (IsBLOBFieldType(field.FBaseFieldType)) {
        // The decoded value is discarded; decoding is done so that a damaged BLOB ends the walk
        // with its exception.
        ReadBlobValue(field, header.NumBlocks, header.UncompressedSize, bytes);
      }
      // A type-11 page starts a chain and is counted once per chain. Items on any other value page
      // are counted individually.
      if (PageHeaderOf(pm, ref.PageNo).Type == 11) {
        ++chainRefs[ref.PageNo];
      } else {
        ++sharedRefs[{ref.PageNo, ref.PageItemNo}];
      }
    }
  }
  // Indexes: their pages, their order and links, and one entry per row with the row's key.
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    TVEVIndexDef& definition = *indexes.GetDef(i);
    const std::string label = "index " + Utf16ToUtf8(definition.Name());
    const std::string owner = label + " of " + name;
    try {
      // Opens the existing index without creating it, through the read-only page access.
      TVEVBTreeIndex index(definition, fields, access, false, kSession);
      index.ForEachPage(kSession, [&](int32_t pageNo) { pages.Add(pageNo, owner); });
      index.CheckIntegrity(kSession);
      std::map<std::pair<int32_t, uint16_t>, int> seen;
      // Each entry must name a row that was read, name it only once, and hold the key MakeKey
      // builds from that row.
      index.ForEachEntry(kSession, [&](const uint8_t* key, TVEVRecordID id) {
        const auto row = records.find({id.PageNo, id.PageItemNo});
        if (row == records.end()) {
          problem("%s has an entry for (%d, %d), which is no row",
                  {label, id.PageNo, id.PageItemNo});
          return;
        }
        if (++seen[row->first] == 2) {
          problem("%s holds the row at (%d, %d) twice", {label, id.PageNo, id.PageItemNo});
        }
        const std::vector<uint8_t> expected = index.MakeKey(row->second.data());
        if (!std::equal(expected.begin(), expected.end(), key)) {
          problem("%s keeps another key for the row at (%d, %d)",
                  {label, id.PageNo, id.PageItemNo});
        }
      });
      if (seen.size() != records.size()) {
        problem("%s holds %d of the %d rows",
                {label, static_cast<int64_t>(seen.size()), static_cast<int64_t>(records.size())});
      }
    } catch (const EVEVException& e) {
      problem("%s: %s", {label, e.Message()});
    }
  }
  // Value pages: every item referred to once, every chained page on exactly one chain.
  std::set<int32_t> chained;
  // Each chain is followed by its Next links. The guard stops after the database's page count, and
  // a page already seen ends the chain after one report.
  for (const auto& [first, count] : chainRefs) {
    if (count > 1) problem("the value chain at page %d is shared by %d rows", {first, count});
    int32_t next = first;
    for (int guard = 0; next != kNoPage && guard <= pm.GetTotalPageCount(); ++guard) {
      if (!chained.insert(next).second) {
        problem("value page %d lies on two chains", {next});
        break;
      }
      next = PageHeaderOf(pm, next).Next;
    }
  }
  for (const auto& page : dataPages) {
    if (page.Kind != tptVarchar && page.Kind != tptBLOB) continue;
    // Chained value pages must lie on a chain some row refers to; their items are not checked
    // here.
    if (PageHeaderOf(pm, page.PageNo).Type == 11) {
      if (!chained.contains(page.PageNo)) {
        problem("chained value page %d belongs to no row", {page.PageNo});
      }
      continue;
    }
    const auto directory = rows.ItemDirectory(kSession, page.PageNo);
    int64_t used = 0;
    for (const auto& [itemID, size] : directory) {
      used += size;
      const auto ref = sharedRefs.find({page.PageNo, itemID});
      if (ref == sharedRefs.end()) {
        problem("item %d of value page %d belongs to no row", {itemID, page.PageNo});
      } else if (ref->second > 1) {
        problem("item %d of value page %d is shared by %d rows",
                {itemID, page.PageNo, ref->second});
      }
    }
    // Free bytes are the data size less 2 bytes, 4 directory bytes per item, and the item sizes.
    // With a data size of 4075 and one 24-byte item this gives 4075 - 2 - 4 - 24 = 4045.
    const int64_t free = pm.PageDataSize() - 2 - 4 * static_cast<int64_t>(directory.size()) - used;
    if (free != page.Value) {
      problem("value page %d has %d bytes free, the page map says %d",
              {page.PageNo, free, page.Value});
    }
  }
}

}  // namespace

void CollectTableDataPages(TVEVDiskPageManager& pageManager, const TVEVTableListItem& item,
                           const std::string& tableName, TVEVReachablePages& pages) {
  // An exception ends only this table's walk, recorded as one problem. Pages and problems added
  // before it are kept.
  try {
    WalkTable(pageManager, item, tableName, pages);
  } catch (const EVEVException& e) {
    pages.Problem(tableName + ": " + e.Message());
  }
}

}  // namespace vev
