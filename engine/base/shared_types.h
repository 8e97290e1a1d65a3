// Small records and enumerations shared by every layer of the engine.
#pragma once

#include <cstdint>
#include <string>

namespace vev {

// Identity of a stored record: the page that holds its first row piece and the item number in
// that page. Also the bookmark of a dataset record and the reference a row holds to an out-of-row
// value. Stored as 6 bytes: PageNo (signed 32-bit), PageItemNo (unsigned 16-bit).
struct TVEVRecordID {
  int32_t PageNo = -1;
  uint16_t PageItemNo = 0xFFFF;

  static constexpr int kStoredSize = 6;
  friend bool operator==(const TVEVRecordID&, const TVEVRecordID&) = default;
};

// Page numbers are signed 32-bit; -1 stands for "no page".
constexpr int32_t kNoPage = -1;

// The kind of object a cached page belongs to.
enum TVEVDBStateType : uint8_t {
  dbstNone = 0,
  dbstAll = 1,
  dbstFreeSpaceManager = 2,
  dbstData = 3,
  dbstTableMetaData = 4,
  dbstTableMostUpdatedData = 5,
  dbstTableLockFile = 6,
  dbstRow = 7,
  dbstIndex = 8,
  dbstTablePFS = 9,
  dbstVarchar = 10,
  dbstBLOB = 11,
};

// Kinds of table data pages in a table's page map.
enum TVEVTablePageType : uint8_t {
  tptRowStart = 0,
  tptRowContinue = 1,
  tptVarchar = 2,
  tptBLOB = 3,
};

// The record-fetch protocol between dataset, cursor, table data, record manager and index.
enum TVEVGetRecordMode : uint8_t { grmCurrent = 0, grmNext = 1, grmPrior = 2 };
enum TVEVGetRecordResult : uint8_t {
  grrOK = 0,
  grrBOF = 1,
  grrEOF = 2,
  grrError = 3,
  grrReloadCache = 4,
};

// How often and how fast a lock on a reserved byte of the file is retried.
struct TVEVLockParams {
  int32_t RetryCount = 1000;
  int32_t Delay = 1;  // milliseconds between retries
};

// How far a unit of change of a database file is flushed (storage/journal.h): full keeps every
// finished change through a power loss; every mode keeps the file whole when a process is killed.
enum class TVEVSyncMode : uint8_t { Off = 0, Normal = 1, Full = 2 };

// Settings used when a database file is created; after connecting, the file's own values.
struct TVEVOptions {
  uint32_t MaxSessionCount = 2;
  uint32_t PageSize = 4096;
  uint16_t ExtentPageCount = 8;
  uint32_t RandomSearchRetryCount = 10;
};

// Per-table change counters, kept in the file as a 16-byte slot:
//   OFFSET | SIZE | MEANING
//   0      | 4    | TableState: change counter of the data (unsigned, wraps)
//   4      | 1    | TableMetaDataState: change counter of the definitions (wraps)
//   5      | 2    | TableFailureFlags: bit 0 set while a change is being written
//   7      | 1    | LastTableOperation
//   8      | 8    | LastModificationDate: calendar date-time (double)
// Read and written field by field; never copied onto this struct as raw bytes.
struct TVEVTableState {
  uint32_t TableState = 0;
  uint8_t TableMetaDataState = 0;
  uint16_t TableFailureFlags = 0;
  uint8_t LastTableOperation = 0;
  double LastModificationDate = 0;

  static constexpr int kStoredSize = 16;
  bool operator==(const TVEVTableState&) const = default;
};

// A table as the catalogue lists it.
struct TVEVTableInfo {
  std::u16string TableName;
  std::u16string Comment;
  TVEVTableState TableState;
  double CreationDate = 0;
};

}  // namespace vev
