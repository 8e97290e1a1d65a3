/*
 * Keeps the system directory's entry list in memory and moves it to and from its internal file,
 * which must start at page 3. CreateDirectory starts an empty file and LoadDirectory reads the
 * stored 5-byte entries back. CreateFile only appends in memory, so an entry persists only once
 * SaveDirectory serializes every entry and writes the file.
 */
#include "storage/system_directory.h"

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "storage/page.h"

namespace vev {

namespace {
// Metadata streams take the codes of their failures as numbers.
const TVEVErrorDef& kDirectoryReadError = err::SystemDirectoryReadFailed;
const TVEVErrorDef& kDirectoryWriteError = err::SystemDirectoryWriteFailed;
}  // namespace

TVEVSystemDirectory::TVEVSystemDirectory(TVEVPageManager* pageManager)
    : FFile(pageManager, nullptr,
            {.PageTypeID = kPageTypeSystemDirectory,
             .Compression = TVEVFileCompression::Compressible}) {}

void TVEVSystemDirectory::CreateDirectory() {
  FItems.clear();
  FFile.CreateFile(0, -1, 0, dbstData);
  // The check runs after the file is created, so a mismatch throws with the file already
  // allocated.
  if (FFile.StartPageNo() != kSystemDirectoryPageNo)
    throw EVEVException(err::SystemDirectoryPageNoMismatch,
                        {kSystemDirectoryPageNo, FFile.StartPageNo()});
}

void TVEVSystemDirectory::LoadDirectory() {
  FItems.clear();
  FFile.OpenFile(kSystemDirectoryPageNo);
  FFile.ReadFile(-1, dbstData, 0);
  const std::vector<uint8_t>& data = FFile.Data();
  // Trailing bytes short of an entry are ignored: 12 bytes give 2 entries.
  const size_t count = data.size() / TVEVSystemDirectoryListItem::kStoredSize;
  if (count < 2)
    throw EVEVException(err::SystemDirectoryTooFewFiles, {count, kSystemDirectoryPageNo});
  TVEVMetaReader reader(data);
  // Entries are collected locally and moved in last, so a failed read leaves FItems empty.
  std::vector<TVEVSystemDirectoryListItem> items;
  for (size_t i = 0; i < count; ++i) {
    TVEVSystemDirectoryListItem item;
    item.FirstPageNo = reader.ReadInt32(kDirectoryReadError);
    item.FileID = reader.ReadByte(kDirectoryReadError);
    items.push_back(item);
  }
  FItems = std::move(items);
}

void TVEVSystemDirectory::SaveDirectory() {
  TVEVMetaWriter writer;
  for (const TVEVSystemDirectoryListItem& item : FItems) {
    writer.WriteInt32(item.FirstPageNo, kDirectoryWriteError);
    writer.WriteByte(item.FileID, kDirectoryWriteError);
  }
  FFile.Data() = writer.Release();
  FFile.WriteFile(-1, dbstData, 0);
}

void TVEVSystemDirectory::CreateFile(TVEVDBFileType fileType, int32_t firstPageNo) {
  // Duplicates are not rejected; GetFileFirstPageNo returns the earliest entry.
  FItems.push_back({firstPageNo, fileType});
}

int32_t TVEVSystemDirectory::GetFileFirstPageNo(TVEVDBFileType fileType) const {
  for (const TVEVSystemDirectoryListItem& item : FItems)
    if (item.FileID == fileType) return item.FirstPageNo;
  return kNoPage;
}

}  // namespace vev
