// The walk of a table's pages finds damage, and a damaged file gives engine errors, never a
// crash or a hang.
#include "engine/table_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/disk_table_data.h"
#include "storage/page.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

class TableCheckTest : public test::TableTest {
 protected:
  uint32_t PageSize() const override { return 1024; }

  // A table with small rows, shared and chained text items and BLOBs; its pages by kind.
  void Build() {
    CreateTable(u"T", "K INTEGER, S VARCHAR(3000), B BLOB");
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    for (int k = 0; k < 60; ++k) {
      table.ClearBuffer();
      SetInt(table, "K", k);
      SetText(table, "S", std::string(k % 5 == 0 ? 2000 : 30 + k, 'a' + k % 26));
      std::vector<uint8_t> blob(k % 7 == 0 ? 5000 : 50, static_cast<uint8_t>(k));
      table.SetBlob(Field(table, "B"), blob);
      table.Insert();
    }
    TVEVTablePageMapsManager& map =
        session.Database().FindOrCreateDiskTable(u"T")->RecordManager()->PageMap();
    for (const auto& page : map.AllDataPages(session.SessionID())) {
      FPages.push_back({page.PageNo, page.Kind});
      if (page.Kind == tptVarchar && page.Value != 0) FSharedTextPage = page.PageNo;
      FOffsets[page.PageNo] = session.Storage().PageManager()->GetPageOffset(page.PageNo);
    }
  }
  std::vector<std::string> Problems() {
    TVEVTableSession session(Params());
    TVEVDiskDatabaseStorage& db = session.Storage();
    TVEVReachablePages reached(db.GetTotalPageCount());
    CollectReachablePages(db, reached, CollectTableDataPages);
    return reached.Problems();
  }
  void Patch(int32_t pageNo, int32_t dataOffset, std::vector<uint8_t> bytes) {
    std::fstream file(FPath, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(FOffsets.at(pageNo) + kPageHeaderSize + dataOffset);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  int32_t First(TVEVTablePageType kind) const {
    for (const auto& [pageNo, k] : FPages) {
      if (k == kind) return pageNo;
    }
    return -1;
  }

  std::vector<std::pair<int32_t, TVEVTablePageType>> FPages;
  std::map<int32_t, int64_t> FOffsets;
  int32_t FSharedTextPage = -1;
};

TEST_F(TableCheckTest, FindsWhatContradictsThePageMapAndTheRows) {
  Build();
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  const std::string pristine = FPath + ".pristine";
  std::filesystem::copy_file(FPath, pristine);
  struct TCase {
    const char* What;
    std::function<void()> Damage;
    const char* Expected;
  };
  const int32_t rowPage = First(tptRowStart);
  const int32_t textPage = FSharedTextPage;
  ASSERT_NE(textPage, -1);
  const TCase cases[] = {
      {"a used slot marked free", [&] { Patch(rowPage, 0, {0x01}); }, "holds"},
      {"an item's size",
       [&] {
         Patch(textPage, 1024 - 21 - 4, {0xFF, 0x7F});
       },
       "T: "},
      {"a row page of another table",
       [&] {
         Patch(rowPage, -13, {0x01, 0x02});
       },
       "T: "},
  };
  for (const TCase& c : cases) {
    std::filesystem::copy_file(pristine, FPath, std::filesystem::copy_options::overwrite_existing);
    c.Damage();
    const std::vector<std::string> problems = Problems();
    ASSERT_FALSE(problems.empty()) << c.What;
    EXPECT_NE(problems.front().find(c.Expected), std::string::npos)
        << c.What << ": " << problems.front();
  }
}

// Random damage to the table's pages: every read, change and check either works or raises the
// engine's exception.
TEST_F(TableCheckTest, DamagedPagesGiveErrorsNotCrashes) {
  Build();
  const std::string pristine = FPath + ".pristine";
  std::filesystem::copy_file(FPath, pristine);
  const uint32_t seed = 17122026;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int detected = 0;
  for (int round = 0; round < 60; ++round) {
    std::filesystem::copy_file(pristine, FPath, std::filesystem::copy_options::overwrite_existing);
    const auto& [pageNo, kind] = FPages[random() % FPages.size()];
    // Bytes that structure the page: its header, the start of its data (slot bitmap, item
    // header) and the end (item directory).
    for (int flips = 1 + random() % 4; flips > 0; --flips) {
      const int32_t at = static_cast<int32_t>(random() % 60);
      const int32_t offset = at < 20 ? at - 21 : at < 40 ? at - 20 : 1003 - (at - 40) - 1;
      Patch(pageNo, offset, {static_cast<uint8_t>(random())});
    }
    try {
      TVEVTableSession session(Params());
      TVEVTableCursor table(session, u"T");
      int rows = 0;
      for (table.First(); table.Next() && rows < 1000; ++rows) {
        if (!table.IsNull(Field(table, "B"))) table.GetBlob(Field(table, "B"));
      }
      table.First();
      if (table.Next()) table.Delete();
      table.ClearBuffer();
      SetText(table, "S", std::string(1500, 'z'));
      table.Insert();
      if (!Problems().empty()) ++detected;
    } catch (const EVEVException&) {
      ++detected;  // a damaged file may refuse anything; it may not crash
    }
  }
  // Much of that damage is seen; the rest hits bytes nothing reads (the unchecked CRC field,
  // reserved bytes, bits of unused slots, row values).
  EXPECT_GT(detected, 15);
}

}  // namespace
}  // namespace vev
