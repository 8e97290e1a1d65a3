// TVEVSystemDirectory: where the database's own internal files start.
//
// An internal file (page type 5, object -1, no cache, compression allowed) that always starts at
// page 3. Its data is an array of 5-byte entries:
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | FirstPageNo, signed
//   4      | 1    | FileID (TVEVDBFileType)
//
// A new database records, in this order, the active-sessions file (page 4), the table list
// (page 5) and the stored-function file (page 6). A version 5.0 file has no stored-function
// entry. Entries are taken as stored; the files they name check their own chains when opened.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/internal_file.h"

namespace vev {

class TVEVPageManager;

enum TVEVDBFileType : uint8_t {
  dbftUnknown = 0,
  dbftTablesList = 1,
  dbftActiveSessionsList = 2,
  dbftStoredFunctionManager = 3,
};

struct TVEVSystemDirectoryListItem {
  static constexpr size_t kStoredSize = 5;
  int32_t FirstPageNo = kNoPage;
  uint8_t FileID = dbftUnknown;
  bool operator==(const TVEVSystemDirectoryListItem&) const = default;
};

class TVEVSystemDirectory {
 public:
  static constexpr int32_t kSystemDirectoryPageNo = 3;

  explicit TVEVSystemDirectory(TVEVPageManager* pageManager);

  // Creates the empty directory file; it must land on page 3 (else 30392).
  void CreateDirectory();
  // Opens page 3 and reads the entries; fewer than 2 raises 10633.
  void LoadDirectory();
  // Writes every entry and the file.
  void SaveDirectory();
  // Appends an entry (saved by SaveDirectory).
  void CreateFile(TVEVDBFileType fileType, int32_t firstPageNo);
  // First page of the first entry of that type, or -1.
  int32_t GetFileFirstPageNo(TVEVDBFileType fileType) const;

  const std::vector<TVEVSystemDirectoryListItem>& Items() const { return FItems; }
  const TVEVInternalDBFile& File() const { return FFile; }

 private:
  TVEVInternalDBFile FFile;
  std::vector<TVEVSystemDirectoryListItem> FItems;
};

}  // namespace vev
