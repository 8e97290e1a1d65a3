// The stored layout of rows, items and the page map, byte for byte, on 4096-byte pages (4075
// data bytes per page).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/le_bytes.h"
#include "engine/disk_table_data.h"
#include "storage/page.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

class RecordLayoutTest : public test::TableTest {
 protected:
  // The registered table object of an open table.
  static TVEVDiskTableData& TableData(TVEVTableSession& session, std::u16string_view name) {
    return *session.Database().FindOrCreateDiskTable(name);
  }
  // The bytes of a page as they are in the file.
  std::vector<uint8_t> PageBytes(TVEVTableSession& session, int32_t pageNo) {
    const int64_t offset = session.Storage().PageManager()->GetPageOffset(pageNo);
    std::ifstream in(FPath, std::ios::binary);
    in.seekg(offset);
    std::vector<uint8_t> page(PageSize());
    in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()));
    return page;
  }
  static const uint8_t* Data(const std::vector<uint8_t>& page) {
    return page.data() + kPageHeaderSize;
  }
};

TEST_F(RecordLayoutTest, RowsPerPageFollowTheStoredRowSize) {
  struct TCase {
    const char* Columns;
    int32_t RowSize;
    bool Large;
    int32_t RowsPerPage;
  };
  const TCase cases[] = {
      {"A INTEGER, B INTEGER, C INTEGER, D INTEGER", 17, false, 237},
      {"A BYTES(2036)", 2037, false, 2},
      {"A BYTES(2037)", 2038, true, 1},
      {"A BYTES(4999)", 5000, true, 1},
  };
  TVEVTableSession session(Params());
  int n = 0;
  for (const TCase& c : cases) {
    const std::u16string name = u"T" + Utf8ToUtf16(std::to_string(n++));
    CreateTable(session, name, c.Columns);
    TVEVTableCursor table(session, name);
    const TVEVDiskRecordManager& rows = *TableData(session, name).RecordManager();
    EXPECT_EQ(rows.DiskRecordSize(), c.RowSize) << c.Columns;
    EXPECT_EQ(rows.LargeRows(), c.Large) << c.Columns;
    EXPECT_EQ(rows.RecordsPerPage(), c.RowsPerPage) << c.Columns;
  }
}

TEST_F(RecordLayoutTest, SmallRowsFillSlotsBehindTheBitmapAndFreedSlotsComeBack) {
  CreateTable(u"T", "A INTEGER, B INTEGER, C INTEGER, D INTEGER");
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  std::vector<TVEVRecordID> ids;
  for (int i = 0; i < 3; ++i) {
    table.ClearBuffer();
    SetInt(table, "A", 0x11111111 * (i + 1));
    table.Insert();
    ids.push_back(table.RecordID());
  }
  const int32_t pageNo = ids[0].PageNo;
  EXPECT_EQ(ids[1], (TVEVRecordID{pageNo, 1}));
  EXPECT_EQ(ids[2], (TVEVRecordID{pageNo, 2}));
  std::vector<uint8_t> page = PageBytes(session, pageNo);
  EXPECT_EQ(TVEVDiskPageHeader::GetPageType(page.data()), 12);
  EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(page.data()), -1);
  EXPECT_EQ(Data(page)[0], 0xF8);  // slots 0-2 used, the rest of the 30 bitmap bytes free
  EXPECT_EQ(Data(page)[29], 0xFF);
  // Slot s at 30 + 17 s: the null bitmap (A set) then A.
  EXPECT_EQ(Data(page)[30 + 17], 0x0E);
  EXPECT_EQ(GetLE32(Data(page) + 30 + 17 + 1), 0x22222222u);

  TVEVTablePageMapsManager& map = TableData(session, u"T").RecordManager()->PageMap();
  EXPECT_EQ(map.GetPageValue(session.SessionID(), pageNo), 3);
  table.GotoRecord(ids[1]);
  table.Delete();
  EXPECT_EQ(map.GetPageValue(session.SessionID(), pageNo), 2);
  EXPECT_EQ(Data(PageBytes(session, pageNo))[0], 0xFA);
  table.ClearBuffer();
  table.Insert();
  EXPECT_EQ(table.RecordID(), ids[1]);  // the lowest free slot
}

TEST_F(RecordLayoutTest, PageMapAfterOneRow) {
  CreateTable(u"T", "A INTEGER");
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  table.Insert();
  const int32_t rowPage = table.RecordID().PageNo;
  const TVEVTablePageMapsManager& map = TableData(session, u"T").RecordManager()->PageMap();
  EXPECT_EQ(map.ItemsPerPage(), 1811);
  EXPECT_EQ(map.PageCount(), rowPage + 1);
  ASSERT_EQ(map.MapPageCount(), 1);
  EXPECT_EQ(map.Items()[0].PageRecordCount, 1);
  const std::vector<uint8_t> page = PageBytes(session, map.Items()[0].PageNo);
  EXPECT_EQ(TVEVDiskPageHeader::GetPageType(page.data()), 13);
  EXPECT_EQ(TVEVDiskPageHeader::GetObjectID(page.data()), TableData(session, u"T").GetTableID());
  for (int32_t item = 0; item < 1811; ++item) {
    EXPECT_EQ(GetLE16(Data(page) + 2 * item), item == rowPage ? 1 : 0xFFFF) << item;
  }
  // Kind bits of the row page: row start (0).
  EXPECT_EQ((Data(page)[2 * 1811 + rowPage / 4] >> (2 * (rowPage % 4))) & 3, 0);

  // The only row goes: its page is released, and with the last row the map page too.
  table.First();
  ASSERT_TRUE(table.Next());
  table.Delete();
  EXPECT_EQ(map.MapPageCount(), 0);
  EXPECT_EQ(map.PageCount(), 0);
  EXPECT_EQ(table.RecordCount(), 0);
}

TEST_F(RecordLayoutTest, ItemsShareValuePagesAndCompactWhenOneGoes) {
  CreateTable(u"T", "S VARCHAR(20000)");
  TVEVTableSession session(Params());
  const int32_t sid = session.SessionID();
  TVEVTableCursor table(session, u"T");
  TVEVDiskRecordManager& rows = *TableData(session, u"T").RecordManager();
  auto insert = [&](const std::string& text) {
    table.ClearBuffer();
    SetText(table, "S", text);
    table.Insert();
    return table.RecordID();
  };
  auto reference = [&](TVEVRecordID id) {
    const std::vector<uint8_t> row = rows.ReadStoredRow(sid, id);
    return TVEVRecordID{static_cast<int32_t>(GetLE32(row.data() + 1)), GetLE16(row.data() + 5)};
  };
  const TVEVRecordID abc = insert("abc");
  const TVEVRecordID item0 = reference(abc);
  TVEVItemHeader header;
  EXPECT_EQ(rows.ReadItem(sid, item0, true, header), (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  EXPECT_EQ(header.NumBlocks, -1);
  EXPECT_EQ(header.UncompressedSize, 4);
  EXPECT_EQ(header.CompressedSize, 4);
  const int32_t valuePage = item0.PageNo;
  using TDirectory = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(rows.ItemDirectory(sid, valuePage), (TDirectory{{0, 24}}));
  EXPECT_EQ(rows.PageMap().GetPageValue(sid, valuePage), 4045);

  const TVEVRecordID nine = insert("123456789");  // T = 30
  EXPECT_EQ(reference(nine), (TVEVRecordID{valuePage, 1}));
  EXPECT_EQ(rows.ItemDirectory(sid, valuePage), (TDirectory{{0, 24}, {1, 30}}));
  EXPECT_EQ(rows.PageMap().GetPageValue(sid, valuePage), 4011);

  table.GotoRecord(abc);
  table.Delete();
  EXPECT_EQ(rows.ItemDirectory(sid, valuePage), (TDirectory{{1, 30}}));
  EXPECT_EQ(rows.PageMap().GetPageValue(sid, valuePage), 4039);
  const std::vector<uint8_t> page = PageBytes(session, valuePage);
  EXPECT_EQ(GetLE64(Data(page) + 12), 10u);  // item 1 moved to offset 0
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Data(page)) + 20), "123456789");

  const TVEVRecordID again = insert("xyz");
  EXPECT_EQ(reference(again), (TVEVRecordID{valuePage, 0}));
  EXPECT_EQ(rows.ItemDirectory(sid, valuePage), (TDirectory{{1, 30}, {0, 24}}));

  // Item sizes around the shared-page limit and chains.
  struct TCase {
    size_t Length;  // T = 21 + length
    uint16_t PageType;
    std::vector<int32_t> BytesPerPage;
  };
  const TCase cases[] = {
      {4047, 10, {}},                  // T = 4068: a shared page of its own, 1 byte free
      {4048, 11, {4048}},              // T = 4069: a chain of one page
      {9999, 11, {4055, 4075, 1870}},  // CompressedSize 10000
  };
  for (const TCase& c : cases) {
    const TVEVRecordID ref = reference(insert(std::string(c.Length, 'q')));
    const std::vector<uint8_t> first = PageBytes(session, ref.PageNo);
    EXPECT_EQ(TVEVDiskPageHeader::GetPageType(first.data()), c.PageType) << c.Length;
    if (c.PageType == 10) {
      EXPECT_EQ(rows.PageMap().GetPageValue(sid, ref.PageNo), 1);
      continue;
    }
    EXPECT_EQ(ref.PageItemNo, 0);
    int32_t pageNo = ref.PageNo;
    size_t pages = 0;
    for (; pageNo != -1; ++pages) {
      EXPECT_EQ(rows.PageMap().GetPageValue(sid, pageNo), 0);
      pageNo = TVEVDiskPageHeader::GetNextPageNo(PageBytes(session, pageNo).data());
    }
    EXPECT_EQ(pages, c.BytesPerPage.size()) << c.Length;
    EXPECT_EQ(rows.ReadItem(sid, ref, true, header).size(), c.Length + 1);
  }
}

// A value page that gained room (an item of it went) is found again by a search for that much
// room, after searches for more room than any page had skipped the map page.
TEST_F(RecordLayoutTest, RoomFreedOnAnOlderValuePageIsFoundAgain) {
  CreateTable(u"T", "S VARCHAR(20000)");
  TVEVTableSession session(Params());
  const int32_t sid = session.SessionID();
  TVEVTableCursor table(session, u"T");
  TVEVDiskRecordManager& rows = *TableData(session, u"T").RecordManager();
  // An item takes 21 + length bytes and 4 of the directory; an empty value page has 4073 free.
  auto insert = [&](size_t length) {
    table.ClearBuffer();
    SetText(table, "S", std::string(length, 'v'));
    table.Insert();
    const TVEVRecordID id = table.RecordID();
    const std::vector<uint8_t> row = rows.ReadStoredRow(sid, id);
    return std::pair{id, static_cast<int32_t>(GetLE32(row.data() + 1))};
  };
  const int32_t first = insert(1000).second;
  const auto [big, firstAgain] = insert(3000);
  ASSERT_EQ(firstAgain, first);
  EXPECT_EQ(rows.PageMap().GetPageValue(sid, first), 23);
  const int32_t second = insert(3000).second;  // no room anywhere: a new page, 1048 free
  const int32_t third = insert(1500).second;   // more than any page has: a new page, 2548 free
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  table.GotoRecord(big);
  table.Delete();
  EXPECT_EQ(rows.PageMap().GetPageValue(sid, first), 3048);
  EXPECT_EQ(insert(2800).second, first);
}

// The id a new item of a value page gets: the smallest unused one, whatever the directory's
// order; an id used twice is damage.
TEST(ItemDirectory, FreeItemIDIsTheSmallestUnusedOne) {
  const std::vector<std::pair<std::vector<uint16_t>, std::optional<uint16_t>>> cases = {
      {{}, 0},
      {{0, 1, 2}, 3},
      {{1, 2}, 0},
      {{0, 2}, 1},
      {{2, 0, 1}, 3},
      {{3, 0, 1}, 2},
      {{0, 1, 1}, std::nullopt},
      {{5, 5}, std::nullopt},
      {{65535}, 0},
      {{0, 65535}, 1},
  };
  for (const auto& [ids, expected] : cases) {
    std::vector<std::pair<uint16_t, uint16_t>> directory;
    for (uint16_t id : ids) directory.emplace_back(id, 20);
    EXPECT_EQ(TVEVDiskRecordManager::FreeItemID(directory), expected) << ids.size();
  }
}

TEST_F(RecordLayoutTest, EndsOfTheTableAnswerWithoutReadingRows) {
  CreateTable(u"T", "A BYTES(4999)");
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  TVEVDiskRecordManager& rows = *TableData(session, u"T").RecordManager();
  EXPECT_EQ(rows.GetRecordIDByRecNo(session.SessionID(), 1).PageNo, -1);
  table.First();
  EXPECT_FALSE(table.Prior());
  table.Last();
  EXPECT_FALSE(table.Next());
  // A large row: a chain of two pages holding 4075 and 925 bytes.
  table.ClearBuffer();
  std::vector<uint8_t> value(4999, 0x5A);
  table.SetField(0, value.data());
  table.Insert();
  const int32_t first = table.RecordID().PageNo;
  EXPECT_EQ(table.RecordID().PageItemNo, 0);
  const int32_t second = TVEVDiskPageHeader::GetNextPageNo(PageBytes(session, first).data());
  ASSERT_NE(second, -1);
  EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(PageBytes(session, second).data()), -1);
  EXPECT_EQ(rows.PageMap().GetPageValue(session.SessionID(), first), 1);
  EXPECT_EQ(rows.PageMap().GetPageValue(session.SessionID(), second), 0);
  EXPECT_EQ(Data(PageBytes(session, second))[924], 0x5A);
  table.First();
  ASSERT_TRUE(table.Next());
  EXPECT_EQ(table.RecNo(), 1);
}

}  // namespace
}  // namespace vev
