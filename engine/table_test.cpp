/*
 * Tests that rows persist across sessions. One test rereads a fixed fill of 50 rows in insertion
 * order. A model test applies random inserts, updates and deletes while mirroring them in a
 * std::map. It reopens the session every 150 steps and compares the full table, each record ID and
 * the storage's consistency with the map. It runs at page sizes 512 and 4096, given through the
 * fixture's PageSize override. At the end it deletes every row and expects the free page count to
 * be back at its value right after the table was created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "engine/disk_table_data.h"
#include "engine/table_check.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

using test::TableTest;

TEST_F(TableTest, RowsSurviveReopeningAndKeepTheirValues) {
  CreateCollections();
  {
    TVEVTableSession session(Params());
    // Opened by the lower-case name, the table still reports its stored spelling.
    TVEVTableCursor table(session, u"collections");
    EXPECT_EQ(table.TableName(), u"Collections");
    for (int i = 0; i < 50; ++i) {
      table.ClearBuffer();
      SetText(table, "Title", "Title " + std::to_string(i));
      SetInt(table, "Size", i * 10);
      table.Insert();
      // The insert fills in ID, so the i-th row reads back i + 1.
      EXPECT_EQ(GetInt(table, "ID"), i + 1);
    }
    EXPECT_EQ(table.RecordCount(), 50);
  }
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"Collections");
  EXPECT_EQ(table.RecordCount(), 50);
  int i = 0;
  // After First, each Next that returns true lands on the next row, so RecNo runs from 1 to 50 in
  // insertion order.
  for (table.First(); table.Next(); ++i) {
    EXPECT_EQ(GetText(table, "Title"), "Title " + std::to_string(i));
    EXPECT_EQ(GetInt(table, "Size"), i * 10);
    EXPECT_TRUE(table.IsNull(table.FieldNo(u"Author")));
    EXPECT_EQ(table.RecNo(), i + 1);
  }
  EXPECT_EQ(i, 50);
}

// ---- model test: random changes against a map, reopened now and then ----

struct TModelRow {
  // An empty optional stands for NULL in that column.
  std::optional<std::string> Text;
  std::optional<std::vector<uint8_t>> Blob;
  std::optional<int64_t> Number;
  bool operator==(const TModelRow&) const = default;
  // Prints sizes rather than contents, so a failed comparison of long texts and BLOBs stays
  // readable.
  friend void PrintTo(const TModelRow& row, std::ostream* out) {
    *out << "{text " << (row.Text ? std::to_string(row.Text->size()) + " chars" : "NULL")
         << ", blob " << (row.Blob ? std::to_string(row.Blob->size()) + " bytes" : "NULL")
         << ", number " << (row.Number ? std::to_string(*row.Number) : "NULL") << "}";
  }
};

class TableModelTest : public TableTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  uint32_t PageSize() const override { return GetParam(); }

  static TModelRow ReadRow(TVEVTableCursor& table) {
    TModelRow row;
    // "<NULL>" and INT64_MIN are the NULL readings. randomRow makes only lower-case text and int32
    // numbers, so it never stores either.
    if (std::string text = GetText(table, "S"); text != "<NULL>") row.Text = text;
    if (!table.IsNull(Field(table, "B"))) row.Blob = table.GetBlob(Field(table, "B"));
    if (int64_t n = GetInt(table, "N"); n != INT64_MIN) row.Number = n;
    return row;
  }
  static void WriteRow(TVEVTableCursor& table, int64_t key, const TModelRow& row,
                       bool withBlob = true) {
    SetInt(table, "K", key);
    if (row.Text) {
      SetText(table, "S", *row.Text);
    } else {
      table.SetField(Field(table, "S"), nullptr);
    }
    if (withBlob) {
      // An absent BLOB is written as an empty span and read back as NULL. randomRow never makes an
      // empty BLOB.
      table.SetBlob(Field(table, "B"),
                    row.Blob ? std::span<const uint8_t>(*row.Blob) : std::span<const uint8_t>());
    }
    if (row.Number) {
      SetInt(table, "N", *row.Number);
    } else {
      table.SetField(Field(table, "N"), nullptr);
    }
  }
};

TEST_P(TableModelTest, RandomChangesMatchAMapAcrossReopens) {
  // The seed depends on the page size, so each instantiation gets its own reproducible sequence.
  const uint32_t seed = 20261217 + GetParam();
  const char* env = std::getenv("VEV_MODEL_STEPS");
  // atoi gives 0 for a non-number, which runs no steps.
  const int steps = env ? std::atoi(env) : 700;
  SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + std::to_string(steps));
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // At page size 512 this is 485; at 4096 it is 4069.
  const uint32_t itemThreshold = PageSize() - 21 - 6;
  auto randomRow = [&] {
    TModelRow row;
    // Kind 0 (one in ten) gives no text. Kinds 1 to 3 give under 40 characters, 4 to 6 give up to
    // 39 past the threshold, and 7 to 9 give 1 to 5999 characters. A length of 0 ends as NULL.
    const uint32_t kind = below(10);
    if (kind > 0) {
      // Empty, short, around the shared-page limit, or chained over several pages.
      const uint32_t length = kind < 4   ? below(40)
                              : kind < 7 ? below(itemThreshold + 40)
                                         : below(5999) + 1;
      std::string text(length, ' ');
      for (char& c : text) c = static_cast<char>('a' + below(26));
      if (!text.empty()) row.Text = text;  // empty text is NULL
    }
    if (below(3) == 0) {
      // One BLOB in eight reaches up to 200 KiB and the rest stay under 3000 bytes. Size 0 leaves
      // NULL, and about a quarter of the bytes are random, the rest 'x'.
      const uint32_t size = below(8) == 0 ? below(200 * 1024) : below(3000);
      if (size > 0) {
        std::vector<uint8_t> blob(size);
        for (auto& b : blob) b = static_cast<uint8_t>(below(4) == 0 ? below(256) : 'x');
        row.Blob = blob;
      }
    }
    // Three rows in four get a number; the int32 cast keeps it away from the INT64_MIN reading.
    if (below(4) != 0) row.Number = static_cast<int32_t>(random());
    return row;
  };

  CreateTable(u"T", "K INTEGER, S VARCHAR(6000), B BLOB, N INTEGER");
  int64_t freeAfterCreate = 0;
  {
    TVEVTableSession session(Params());
    freeAfterCreate = session.Storage().GetFreePageCount();
  }
  std::map<int64_t, TModelRow> model;
  // Each key's record ID, checked on every scan to show that updates keep a row's ID.
  std::map<int64_t, TVEVRecordID> ids;
  int64_t nextKey = 1;
  auto verify = [&](TVEVTableCursor& table) {
    test::ExpectDatabaseConsistent(table.Session().Storage(), CollectTableDataPages);
    std::map<int64_t, TModelRow> seen;
    for (table.First(); table.Next();) {
      const int64_t key = GetInt(table, "K");
      EXPECT_TRUE(seen.emplace(key, ReadRow(table)).second) << "key " << key << " twice";
      EXPECT_EQ(ids[key], table.RecordID());
    }
    EXPECT_EQ(seen.size(), model.size());
    EXPECT_TRUE(seen == model);
    EXPECT_EQ(table.RecordCount(), static_cast<int64_t>(model.size()));
  };
  int step = 0;
  // Each pass opens a new session and cursor, so the first verify checks what the file kept. The
  // second checks the same session after up to 150 operations.
  while (step < steps) {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    verify(table);
    for (int inRun = 0; inRun < 150 && step < steps; ++inRun, ++step) {
      // Ops 0 to 4 insert (and so does any op while the model is empty), 5 to 7 update and 8 to 9
      // delete.
      const uint32_t op = below(10);
      if (op < 5 || model.empty()) {
        const TModelRow row = randomRow();
        table.ClearBuffer();
        WriteRow(table, nextKey, row);
        table.Insert();
        model[nextKey] = row;
        ids[nextKey] = table.RecordID();
        ++nextKey;
        continue;
      }
      auto it = model.begin();
      std::advance(it, below(static_cast<uint32_t>(model.size())));
      table.GotoRecord(ids[it->first]);
      // The stored row must still match the model before it is changed.
      ASSERT_TRUE(table.Refresh()) << "key " << it->first;
      ASSERT_EQ(ReadRow(table), it->second) << "key " << it->first;
      if (op < 8) {
        TModelRow row = randomRow();
        // A third of the updates leave the BLOB alone: its stored value is carried over.
        const bool keepBlob = below(3) == 0;
        if (keepBlob) row.Blob = it->second.Blob;
        table.Edit();
        WriteRow(table, it->first, row, !keepBlob);
        table.Post();
        it->second = row;
      } else {
        table.Delete();
        ids.erase(it->first);
        model.erase(it);
      }
    }
    verify(table);
  }
  {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    // Deleting every row must free all record, text and BLOB pages, as the free count after
    // reopening shows.
    for (const auto& [key, id] : ids) {
      table.GotoRecord(id);
      table.Delete();
    }
    EXPECT_EQ(table.RecordCount(), 0);
  }
  TVEVTableSession session(Params());
  EXPECT_EQ(session.Storage().GetFreePageCount(), freeAfterCreate);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, TableModelTest, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace vev
