// The length of a database file against its header: opening never cuts or grows the file on the
// word of a header field that disagrees with it, and a length change never drops a page the
// allocation maps hold in use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/le_bytes.h"
#include "storage/disk_database_data.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr uint32_t kPageSize = 512;

class FileLengthTest : public test::TempFolderTest {
 protected:
  // A database with a few tables, so that pages in use follow the fixed system pages.
  void SetUp() override {
    TVEVDiskDatabaseStorage db;
    TVEVOptions options;
    options.PageSize = kPageSize;
    db.CreateDatabase({.DatabaseFileName = FPath, .Options = options});
    TVEVDiskOpenParams params{.DatabaseFileName = FPath};
    db.OpenDatabase(params);
    for (int i = 0; i < 12; ++i)
      db.CreateTableEntry(u"Table " + std::u16string(1, char16_t(u'A' + i)),
                          std::u16string(120, u'c'));
    FOffsetToDBHeader = db.PageManager()->Layout().OffsetToDBHeader;
    FOffsetToFSMHeader = db.PageManager()->Layout().OffsetToFSMHeader;
    FOffsetToFirstPage = db.PageManager()->Layout().OffsetToFirstPage;
    FTotalPages = db.PageManager()->GetTotalPageCount();
    db.CloseDatabase();
    FPristine = test::ReadFileBytes(FPath);
    ASSERT_EQ(FPristine.size(), size_t(FOffsetToFirstPage) + size_t(FTotalPages) * kPageSize);
  }

  // Opens read-write and closes; the error code of the open (0 when it opened).
  int OpenAndClose() {
    return CodeOf([&] {
      TVEVDiskDatabaseStorage db;
      TVEVDiskOpenParams params{.DatabaseFileName = FPath};
      db.OpenDatabase(params);
      std::vector<std::u16string> list;
      db.GetTablesList(list);
      EXPECT_EQ(list.size(), 12u);
      db.CloseDatabase();
    });
  }

  std::vector<uint8_t> WithLE32(size_t at, uint32_t value) const {
    std::vector<uint8_t> bytes = FPristine;
    PutLE(bytes.data() + at, value);
    return bytes;
  }

  const std::string FPath = File("db.adb");
  std::vector<uint8_t> FPristine;
  int64_t FOffsetToDBHeader = 0;
  int64_t FOffsetToFSMHeader = 0;
  int64_t FOffsetToFirstPage = 0;
  int32_t FTotalPages = 0;
};

// Header fields that disagree with the file over pages in use are refused, and the file keeps
// every byte.
TEST_F(FileLengthTest, HeaderThatDisagreesWithTheFileIsRefusedWithoutResizing) {
  ASSERT_GT(FTotalPages, 12);
  const size_t reservedSize = size_t(FOffsetToDBHeader) + 22;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> truncated(FPristine.begin(), FPristine.end() - 2 * kPageSize);
  const Case cases[] = {
      {"page count below the pages in use", WithLE32(size_t(FOffsetToFSMHeader), 7)},
      {"page count beyond the file", WithLE32(size_t(FOffsetToFSMHeader), FTotalPages + 40)},
      {"first page beyond the end of the file", WithLE32(reservedSize, 0x40000000)},
      {"file cut short over pages in use", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFileBytes(FPath, c.bytes);
    EXPECT_NE(OpenAndClose(), 0);
    EXPECT_TRUE(test::ReadFileBytes(FPath) == c.bytes) << "the file was changed";
  }
}

// Free pages past the header's count (left by an allocation that never published its count)
// are dropped by the close; the pages in use all stay.
TEST_F(FileLengthTest, FreePagesPastTheCountAreTrimmedOnClose) {
  std::vector<uint8_t> longer = FPristine;
  longer.resize(longer.size() + 3 * kPageSize, 0);
  test::WriteFileBytes(FPath, longer);
  EXPECT_EQ(OpenAndClose(), 0);
  EXPECT_TRUE(test::ReadFileBytes(FPath) == FPristine) << "the file is not the pristine one";
}

}  // namespace
}  // namespace vev
