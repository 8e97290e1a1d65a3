// What the database object knows of a table's shared data object.
//
// The table data object of a table is shared by every cursor of the process that has the table
// open. The database object keeps the registry of them, finds them by the checksum of the
// upper-cased table name, and asks them for their state and, for tables with locks, to drop a
// session's locks. The real table data derives from this class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/crc32.h"
#include "engine/base/shared_types.h"

namespace vev {

class TVEVTableDataBase {
 public:
  explicit TVEVTableDataBase(std::u16string_view tableName) { SetTableName(tableName); }
  virtual ~TVEVTableDataBase() = default;
  TVEVTableDataBase(const TVEVTableDataBase&) = delete;
  TVEVTableDataBase& operator=(const TVEVTableDataBase&) = delete;

  const std::u16string& TableName() const { return FTableName; }
  void SetTableName(std::u16string_view name) {
    FTableName.assign(name);
    FTableNameCRC = NameChecksum(FTableName);
  }
  uint32_t TableNameCRC() const { return FTableNameCRC; }
  bool HasName(std::u16string_view name, uint32_t crc) const {
    return FTableNameCRC == crc && SameName(FTableName, name);
  }

  const std::u16string& Comment() const { return FComment; }
  void SetComment(std::u16string_view comment) { FComment.assign(comment); }
  double CreationDate() const { return FCreationDate; }
  void SetCreationDate(double date) { FCreationDate = date; }

  // The table's change counters (a disk table reads them from the file).
  virtual TVEVTableState LoadTableState() { return FTableState; }
  // Drops every table lock of the session; tables without locks have nothing to drop.
  virtual void RemoveAllLocks(int32_t /*sessionID*/) {}

  // Set by the database object while it frees all table data objects under its own lock: the
  // table data object must not lock the database object again as it goes.
  bool DoNotLockDatabaseData() const { return FDoNotLockDatabaseData; }
  void SetDoNotLockDatabaseData() { FDoNotLockDatabaseData = true; }

 protected:
  TVEVTableState FTableState;

 private:
  std::u16string FTableName;
  std::u16string FComment;
  double FCreationDate = 0;
  uint32_t FTableNameCRC = 0;
  bool FDoNotLockDatabaseData = false;
};

}  // namespace vev
