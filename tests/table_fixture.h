// Test support for tables: a database file in a temporary folder, tables made from column lists,
// and field access by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/column_spec.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "platform/text.h"
#include "tests/test_files.h"

namespace vev::test {

// The columns of the installer's table of collections.
inline constexpr std::string_view kCollectionsColumns =
    "ID AUTOINC, Title VARCHAR(200) NOT NULL, Description VARCHAR(1000), Author VARCHAR(100), "
    "Date DATE, ColType INTEGER, LastMod DATETIME, BackupDate DATETIME, Size INTEGER";

// Each test gets a new database file, db.adb, in its own temporary folder, made in SetUp with
// PageSize(); a derived fixture overrides PageSize to start from another size.
class TableTest : public TempFolderTest {
 protected:
  // Page size of the database each test starts with.
  virtual uint32_t PageSize() const { return 4096; }

  void SetUp() override { CreateDatabase(); }

  TVEVDiskOpenParams Params() const {
    TVEVDiskOpenParams params;
    params.DatabaseFileName = FPath;
    params.LockParams = {200, 1};
    params.Options.PageSize = PageSize();
    // Sync is off, so changes are not flushed as they are made.
    params.Sync = TVEVSyncMode::Off;
    return params;
  }

  void CreateDatabase() { TVEVTableSession::CreateDatabase(Params()); }

  void CreateTable(std::u16string_view name, std::string_view columns) {
    // The session lives only for this call and goes out of scope when it returns.
    TVEVTableSession session(Params());
    CreateTable(session, name, columns);
  }
  static void CreateTable(TVEVTableSession& session, std::u16string_view name,
                          std::string_view columns) {
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    // Column text such as kCollectionsColumns becomes field and constraint definitions; the table
    // gets no indexes.
    ParseColumnSpec(columns, fields, constraints);
    session.CreateTable(name, fields, {}, constraints);
  }
  void CreateCollections() { CreateTable(u"Collections", kCollectionsColumns); }

  static int32_t Field(const TVEVTableCursor& table, std::string_view name) {
    const int32_t fieldNo = table.FieldNo(Utf8ToUtf16(name));
    // A missing name records a test failure but still returns the negative number, so the test
    // goes on.
    EXPECT_GE(fieldNo, 0) << name;
    return fieldNo;
  }
  static void SetText(TVEVTableCursor& table, std::string_view name, const std::string& text) {
    table.SetField(Field(table, name), text.c_str());
  }
  static std::string GetText(const TVEVTableCursor& table, std::string_view name) {
    const int32_t fieldNo = Field(table, name);
    // One byte more than the field's in-memory size, all zero, so the text stays terminated even
    // when it fills the field.
    std::vector<char> value(
        static_cast<size_t>(table.Fields().GetDef(fieldNo)->FMemoryDataSize) + 1, '\0');
    if (!table.GetField(fieldNo, value.data())) return "<NULL>";
    return value.data();
  }
  // Integers of any width (by the field's in-memory size, signed).
  static void SetInt(TVEVTableCursor& table, std::string_view name, int64_t value) {
    const int32_t fieldNo = Field(table, name);
    // The field takes as many bytes from value as its width, so one 8-byte integer serves every
    // width.
    table.SetField(fieldNo, &value);  // little-endian: the low bytes come first
  }
  // Returns INT64_MIN for a null field. A narrower field is sign-extended by shifting its top bit
  // to bit 63 and back: a 4-byte field holding FF FF FF FF gives shift 32 and reads as -1.
  static int64_t GetInt(const TVEVTableCursor& table, std::string_view name) {
    const int32_t fieldNo = Field(table, name);
    const int32_t size = table.Fields().GetDef(fieldNo)->FMemoryDataSize;
    int64_t raw = 0;
    uint8_t bytes[8] = {};
    if (!table.GetField(fieldNo, bytes)) return INT64_MIN;
    std::memcpy(&raw, bytes, 8);
    if (size < 8) {
      const int shift = 64 - 8 * size;
      raw = static_cast<int64_t>(static_cast<uint64_t>(raw) << shift) >> shift;
    }
    return raw;
  }

  // Initialised after the TempFolderTest base, so the folder already exists when the path is
  // formed.
  std::string FPath = File("db.adb");
};

}  // namespace vev::test
