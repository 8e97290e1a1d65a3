// Transactions, and changes that fail part-way: a failed operation changes nothing, inside a
// transaction as well as outside.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "engine/btree_index.h"
#include "engine/disk_table_data.h"
#include "engine/index_manager.h"
#include "engine/table_check.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// Everything a failed operation must leave as it was: the rows, the page map and the free space.
struct TTableSnapshot {
  // Keyed by K; each row keeps its text S and its BLOB B, which is empty when B is null, so a null
  // and an empty BLOB compare equal.
  std::map<int64_t, std::pair<std::string, std::vector<uint8_t>>> Rows;
  // Page number, value and kind of each data page in the page map, in the order AllDataPages
  // returns them.
  std::vector<std::tuple<int32_t, uint16_t, int>> DataPages;
  // Each page map page with its row count.
  std::vector<std::pair<int32_t, int32_t>> MapPages;
  int32_t PageCount = 0;
  // Free and total pages are storage-wide, so a failed or rolled-back change must also give back
  // every page it took and leave the file no longer.
  int32_t FreePages = 0;
  int32_t TotalPages = 0;
  // The defaulted comparison compares every field, so one EXPECT_EQ checks rows, map and free
  // space together.
  bool operator==(const TTableSnapshot&) const = default;
};

class TableChangeTest : public test::TableTest {
 protected:
  // Clears the hook even when a test returns early, so an injected fault cannot reach the next
  // test.
  void TearDown() override { TVEVDiskTableData::SetFaultHook({}); }

  // First followed by Next visits every row, as in the other tests; the cursor is left past the
  // last row, so callers reposition it afterwards.
  static TTableSnapshot Snapshot(TVEVTableSession& session, TVEVTableCursor& table) {
    TTableSnapshot s;
    for (table.First(); table.Next();) {
      std::vector<uint8_t> blob;
      if (!table.IsNull(Field(table, "B"))) blob = table.GetBlob(Field(table, "B"));
      s.Rows[GetInt(table, "K")] = {GetText(table, "S"), blob};
    }
    TVEVTablePageMapsManager& map =
        session.Database().FindOrCreateDiskTable(u"T")->RecordManager()->PageMap();
    for (const auto& page : map.AllDataPages(session.SessionID())) {
      s.DataPages.emplace_back(page.PageNo, page.Value, page.Kind);
    }
    for (const auto& item : map.Items()) s.MapPages.emplace_back(item.PageNo, item.PageRecordCount);
    s.PageCount = map.PageCount();
    s.FreePages = session.Storage().GetFreePageCount();
    s.TotalPages = session.Storage().GetTotalPageCount();
    return s;
  }

  // Only fills the record buffer; the caller inserts or posts it. The text letter comes from key
  // mod 26 (key 3 gives 'd'), and every BLOB byte is the key truncated to 8 bits.
  static void Fill(TVEVTableCursor& table, int64_t key, size_t textLength, size_t blobSize) {
    table.ClearBuffer();
    SetInt(table, "K", key);
    SetText(table, "S", std::string(textLength, static_cast<char>('a' + key % 26)));
    std::vector<uint8_t> blob(blobSize, static_cast<uint8_t>(key));
    table.SetBlob(Field(table, "B"), blob);
  }

  // The session is scoped to this call, so the 12 rows are stored before the test opens its own
  // session.
  void CreateRows() {
    CreateTable(u"T", "K INTEGER, S VARCHAR(9000), B BLOB");
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    for (int64_t key = 1; key <= 12; ++key) {
      // Keys 3, 6, 9 and 12 get 8000-character text; keys 4, 8 and 12 get a 20000-byte BLOB; every
      // other row gets 40 characters and 100 bytes.
      Fill(table, key, key % 3 == 0 ? 8000 : 40, key % 4 == 0 ? 20000 : 100);
      table.Insert();
    }
  }
};

TEST_F(TableChangeTest, FailingAnyStepOfAnOperationChangesNothing) {
  enum TOperation { opInsert, opUpdate, opDelete };
  for (const bool inTransaction : {false, true}) {
    for (const TOperation operation : {opInsert, opUpdate, opDelete}) {
      SCOPED_TRACE(std::string(inTransaction ? "in a transaction, " : "alone, ") +
                   (operation == opInsert   ? "insert"
                    : operation == opUpdate ? "update"
                                            : "delete"));
      {
        // Drops and recreates T so every combination starts from the same 12 rows.
        TVEVTableSession session(Params());
        if (session.TableExists(u"T")) session.DropTable(u"T");
      }
      CreateRows();
      TVEVTableSession session(Params());
      TVEVTableCursor table(session, u"T");
      const TTableSnapshot outside = Snapshot(session, table);
      bool succeeded = false;
      int failAt = 1;
      // failAt picks which call of the fault hook throws: 1 fails the first step, 2 the second,
      // and so on, until an attempt calls the hook fewer times and succeeds. The 500 cap bounds
      // the loop.
      for (; !succeeded && failAt < 500; ++failAt) {
        if (inTransaction) {
          // The insert of key 100 runs before the hook is set and is part of the snapshot below,
          // so a failure must undo only the failed operation and leave that earlier change.
          session.StartTransaction();
          Fill(table, 100, 9000, 30000);  // an earlier change of the transaction stays
          table.Insert();
        }
        const TTableSnapshot before = Snapshot(session, table);
        int calls = 0;
        // The counter restarts on each attempt, so only the failAt-th engine step of this
        // operation throws.
        TVEVDiskTableData::SetFaultHook([&] {
          if (++calls == failAt) throw std::runtime_error("injected");
        });
        try {
          table.First();
          switch (operation) {
            case opInsert:
              Fill(table, 50, 8500, 70000);
              table.Insert();
              break;
            case opUpdate:
              for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.Next());  // K = 3: long text
              table.Edit();
              Fill(table, 3, 20, 45000);
              table.Post();
              break;
            case opDelete:
              for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.Next());  // K = 4: a large BLOB
              table.Delete();
              break;
          }
          succeeded = true;
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "injected");
          // Drops the cursor's pending insert or edit after the fault, so the next attempt starts
          // from browse state.
          table.Cancel();
        }
        // Removed before taking the snapshots, so reading the table cannot trigger the fault.
        TVEVDiskTableData::SetFaultHook({});
        if (!succeeded) {
          EXPECT_EQ(Snapshot(session, table), before) << "failing step " << failAt;
        }
        if (inTransaction) {
          // Rolled back after every attempt, including the successful one, so the next attempt
          // starts from the same 12 rows again.
          session.Rollback();
          EXPECT_EQ(Snapshot(session, table), outside) << "failing step " << failAt;
        } else if (!succeeded) {
          EXPECT_EQ(Snapshot(session, table), outside) << "failing step " << failAt;
        }
        // Stops at the first failing step rather than repeating the failure for every later one.
        if (HasFailure()) return;
      }
      EXPECT_TRUE(succeeded);
      // failAt is incremented once more after the successful attempt. An operation that calls the
      // hook twice fails at 1 and 2, succeeds at 3 and leaves 4, so this demands at least two hook
      // calls.
      EXPECT_GT(failAt, 3);  // the operation had steps to fail
    }
  }
}

TEST_F(TableChangeTest, RollbackRestoresRowsAndFreeSpace) {
  CreateRows();
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  const TTableSnapshot before = Snapshot(session, table);
  session.StartTransaction();
  for (int64_t key = 200; key < 500; ++key) {
    // Keys divisible by 7 get 5000-character text and keys divisible by 50 a 9000-byte BLOB. All
    // other rows get an empty BLOB, so the transaction allocates both shared and chained value
    // pages.
    Fill(table, key, static_cast<size_t>(key % 7 == 0 ? 5000 : 30), key % 50 == 0 ? 9000 : 0);
    table.Insert();
  }
  table.First();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(table.Next());
    table.Delete();
  }
  ASSERT_TRUE(table.Next());
  table.Edit();
  Fill(table, 7, 100, 100);
  table.Post();
  // Confirms the transaction really changed rows or pages, so the equality after the rollback is
  // not trivially true.
  EXPECT_NE(Snapshot(session, table), before);
  session.Rollback();
  EXPECT_EQ(Snapshot(session, table), before);
}

TEST_F(TableChangeTest, OtherSessionsSeeATransactionOnlyOnceItIsCommitted) {
  CreateRows();
  CreateTable(u"U", "K INTEGER");
  TVEVTableSession writer(Params());
  TVEVTableSession reader(Params());
  TVEVTableCursor written(writer, u"T");
  TVEVTableCursor other(writer, u"U");
  TVEVTableCursor read(reader, u"T");
  writer.StartTransaction();
  for (int64_t key = 20; key < 30; ++key) {
    Fill(written, key, 10, 10);
    written.Insert();
  }
  other.ClearBuffer();
  other.Insert();
  // The writer counts its own 10 uncommitted rows (12 + 10); the reader still sees 12.
  EXPECT_EQ(written.RecordCount(), 22);
  EXPECT_EQ(read.RecordCount(), 12);
  // Reading every row through the reader also yields 12, not just the count.
  EXPECT_EQ(Snapshot(reader, read).Rows.size(), 12u);
  writer.Commit();
  EXPECT_EQ(read.RecordCount(), 22);
  // Both tables of the commit are in the file.
  TVEVTableSession later(Params());
  // A new session sees both tables, so the commit wrote T and U together.
  EXPECT_EQ(TVEVTableCursor(later, u"T").RecordCount(), 22);
  EXPECT_EQ(TVEVTableCursor(later, u"U").RecordCount(), 1);
}

// A transaction holds its tables' intent lock until it ends: another transaction that wants
// the table waits for it, and gives up after the lock wait.
TEST_F(TableChangeTest, OneTransactionWritesATableAtATime) {
  CreateRows();
  TVEVTableSession first(Params());
  TVEVTableSession second(Params());
  TVEVTableCursor a(first, u"T");
  TVEVTableCursor b(second, u"T");
  first.StartTransaction();
  second.StartTransaction();
  Fill(a, 40, 10, 0);
  a.Insert();
  Fill(b, 41, 10, 0);
  // The first transaction's insert holds T, so the second fails with TableLockInsertFailed instead
  // of waiting forever.
  EXPECT_EQ(CodeOf([&] { b.Insert(); }), err::TableLockInsertFailed.Code);
  second.Rollback();
  first.Commit();
  // 12 + key 40; key 41 never went in.
  EXPECT_EQ(b.RecordCount(), 13);
}

TEST_F(TableChangeTest, CommitAgainstAReaderRollsBack) {
  CreateRows();
  TVEVTableSession writer(Params());
  TVEVTableSession reader(Params());
  TVEVTableCursor written(writer, u"T");
  TVEVTableCursor read(reader, u"T");
  writer.StartTransaction();
  Fill(written, 60, 10, 0);
  written.Insert();
  {
    // The scope keeps the reader's read lock on T until the closing brace, so the commit cannot
    // lock the table.
    TVEVTableCursor::TReadScope scope(read);  // holds the read lock
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { writer.Commit(); }), err::CommitTablesLocked.Code);
    // The commit waited about RetryCount x Delay (200 x 1 ms) before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
  // The refused commit also ended the transaction by rolling it back: key 60 is gone for both
  // sessions.
  EXPECT_FALSE(writer.InTransaction());
  EXPECT_EQ(read.RecordCount(), 12);
  EXPECT_EQ(written.RecordCount(), 12);
}

TEST_F(TableChangeTest, AutoIncrementKeepsSignsAndStopsAtTheEndOfItsType) {
  CreateTable(u"S", "ID AUTOINC, N INTEGER");
  CreateTable(u"B", "ID AUTOINCBYTE, N INTEGER");
  TVEVTableSession session(Params());
  TVEVTableCursor s(session, u"S");
  s.ClearBuffer();
  SetInt(s, "ID", -1);  // an explicit value is kept, read with its sign
  s.Insert();
  EXPECT_EQ(GetInt(s, "ID"), -1);
  EXPECT_EQ(s.LastAutoincValue(0), -1);
  s.ClearBuffer();
  s.Insert();
  EXPECT_EQ(GetInt(s, "ID"), 1);  // the sequence did not jump to 4294967295
  TVEVTableCursor b(session, u"B");
  // The next generated value is 255, the largest an 8-bit value holds.
  b.SetLastAutoincValue(0, 254);
  b.ClearBuffer();
  b.Insert();
  EXPECT_EQ(GetInt(b, "ID") & 0xFF, 255);
  b.ClearBuffer();
  // The value after 255 no longer fits, so the insert fails rather than reusing an earlier value.
  EXPECT_EQ(CodeOf([&] { b.Insert(); }), err::AutoIncExhausted.Code);
  EXPECT_EQ(b.RecordCount(), 1);  // no value wrapped round to a duplicate
}

// A B-tree index that fails where the test says, after doing its part: the row change around
// it, and the index's own pages, are undone.
class TFailingIndex final : public TVEVBTreeIndex {
 public:
  using TVEVBTreeIndex::TVEVBTreeIndex;
  // The base index does its work before Step throws, so the undo must also reverse the index's own
  // page changes.
  void InsertRecord(int32_t sessionID, const uint8_t* record, TVEVRecordID id) override {
    TVEVBTreeIndex::InsertRecord(sessionID, record, id);
    Step("insert");
  }
  void UpdateRecord(int32_t sessionID, const uint8_t* old, const uint8_t* record,
                    TVEVRecordID id) override {
    TVEVBTreeIndex::UpdateRecord(sessionID, old, record, id);
    Step("update");
  }
  void DeleteRecord(int32_t sessionID, const uint8_t* record, TVEVRecordID id) override {
    TVEVBTreeIndex::DeleteRecord(sessionID, record, id);
    Step("delete");
  }

  // Shared by every instance. The test sets it to the operation that should fail; while it is
  // empty, no step matches.
  static inline std::string FailOn;

 private:
  static void Step(const char* what) {
    if (FailOn == what) throw std::runtime_error(std::string("index ") + what);
  }
};

TEST_F(TableChangeTest, AFailingIndexStepUndoesTheRowChange) {
  // Every index opened after this point is a TFailingIndex, including the one the table below is
  // created with.
  SetIndexFactory([](TVEVIndexDef& definition, const TVEVFieldDefs& fields, TVEVTablePages& pages,
                     bool create, int32_t sessionID) {
    return std::make_unique<TFailingIndex>(definition, fields, pages, create, sessionID);
  });
  struct TResetFactory {
    // Restores the default factory when the test ends, even after an early ASSERT return.
    ~TResetFactory() { SetIndexFactory({}); }
  } reset;
  {
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    ParseColumnSpec("K INTEGER, S VARCHAR(9000), B BLOB", fields, constraints);
    TVEVIndexDefs indexes;
    auto index = std::make_unique<TVEVIndexDef>();
    index->SetName(u"ByK");
    index->FIndexColumns.emplace_back(u"K");
    indexes.Add(std::move(index));
    TVEVTableSession session(Params());
    // The table gets one index, ByK on K. FailOn is still empty, so the three inserts below go
    // through.
    session.CreateTable(u"T", fields, indexes, constraints);
    TVEVTableCursor table(session, u"T");
    for (int64_t key = 1; key <= 3; ++key) {
      Fill(table, key, 5000, 20000);
      table.Insert();
    }
  }
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  const TTableSnapshot before = Snapshot(session, table);
  for (const char* step : {"insert", "update", "delete"}) {
    // Each loop pass fails exactly one kind of index call; the row change wrapped around it must
    // be undone together with it.
    TFailingIndex::FailOn = step;
    table.First();
    ASSERT_TRUE(table.Next());
    try {
      if (std::string(step) == "insert") {
        Fill(table, 9, 7000, 30000);
        table.Insert();
      } else if (std::string(step) == "update") {
        table.Edit();
        Fill(table, 1, 10, 10);
        table.Post();
      } else {
        table.Delete();
      }
      // Reached only if the operation returned without the index throwing.
      ADD_FAILURE() << step << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string("index ") + step);
      table.Cancel();
    }
    EXPECT_EQ(Snapshot(session, table), before) << step;
  }
  // Cleared so later tables using this index class do not fail. The consistency check that follows
  // walks the index against the rows, so leftover entries from the failed steps would show up
  // there.
  TFailingIndex::FailOn.clear();
  // The index holds exactly the rows: its own steps were undone with the row's.
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

}  // namespace
}  // namespace vev
