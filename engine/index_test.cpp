// Tables with indexes: rows walked, numbered and found in index order, unique keys refused,
// indexes added over stored rows and dropped, and a damaged index page reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/disk_table_data.h"
#include "engine/table_check.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// An index definition from "Column[ DESC][ NOCASE]" parts.
std::shared_ptr<TVEVIndexDef> Index(std::u16string_view name,
                                    std::initializer_list<TVEVIndexColumn> columns,
                                    bool unique = false, bool primary = false) {
  // A primary definition is always marked unique as well.
  auto index = std::make_shared<TVEVIndexDef>();
  index->SetName(name);
  index->FIndexColumns = columns;
  index->FUnique = unique || primary;
  index->FPrimary = primary;
  return index;
}

class IndexTest : public test::TableTest {
 protected:
  // K: a unique number per row; N: a small number or NULL; S: text.
  void MakeTable(uint32_t rows, uint32_t seed) {
    // The index is added before any row, so each insert below goes through the index manager one
    // row at a time.
    CreateTable(u"T", "K INTEGER, N INTEGER, S VARCHAR(20)");
    TVEVTableSession session(Params());
    // K is the second column and descending, so among rows with equal N the larger K comes first.
    // TKey models this by holding -K.
    session.AddIndex(u"T", *Index(u"ByNK", {TVEVIndexColumn(u"N"), TVEVIndexColumn(u"K", true)}));
    TVEVTableCursor table(session, u"T");
    std::mt19937 random(seed);
    session.StartTransaction();
    // About one row in five gets -1 (NULL). The others take a fresh draw in 0..39, so N values
    // repeat often: 600 rows over at most 40 values.
    for (uint32_t k = 0; k < rows; ++k) Insert(table, k, random() % 5 == 0 ? -1 : random() % 40);
    session.Commit();
  }
  static void Insert(TVEVTableCursor& table, int64_t k, int64_t n) {
    // After ClearBuffer, a field left unset stays NULL. That is how n = -1 stores a NULL N.
    table.ClearBuffer();
    SetInt(table, "K", k);
    if (n >= 0) SetInt(table, "N", n);
    SetText(table, "S", "s" + std::to_string(k));
    table.Insert();
  }
  using TKey = std::tuple<int64_t, int64_t>;  // (N, -K); NULL N as INT64_MIN
  static TKey KeyOf(const TVEVTableCursor& table) {
    // Negating K lets ascending tuple order match the index. With N = 7 and K of 3 and 9, the keys
    // (7,-9) and (7,-3) sort K 9 before K 3.
    return {GetInt(table, "N"), -GetInt(table, "K")};
  }
  // Every row's key, walked in the cursor's order.
  static std::vector<TKey> Walk(TVEVTableCursor& table, bool backwards = false) {
    std::vector<TKey> keys;
    if (backwards) {
      // The backward walk collects keys last to first. Reversing it makes it directly comparable
      // with the forward order.
      for (table.Last(); table.Prior();) keys.push_back(KeyOf(table));
      std::reverse(keys.begin(), keys.end());
    } else {
      for (table.First(); table.Next();) keys.push_back(KeyOf(table));
    }
    return keys;
  }
  static std::vector<TKey> Sorted(TVEVTableCursor& table) {
    std::vector<TKey> keys;
    // An empty index name walks without an index. Sorting in the test then gives the expected
    // order independently of the index being checked.
    table.SetIndex(u"");
    for (table.First(); table.Next();) keys.push_back(KeyOf(table));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  TVEVBaseIndexManager& Indexes(TVEVTableSession& session, std::u16string_view table) {
    // Reaches the shared table data of that name and its index manager.
    return *session.Database().FindOrCreateDiskTable(table)->IndexManager();
  }
};

TEST_F(IndexTest, RowsAreWalkedNumberedAndKeptInIndexOrderAcrossChangesAndReopening) {
  MakeTable(600, 7);
  std::mt19937 random(11);
  {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    // Updates that move rows in the index, deletes, and inserts with duplicate N values.
    for (int i = 0; i < 200; ++i) {
      // Picks a random row from 1 to the current count. The count shrinks as every third pass
      // deletes: 67 of the 200 passes delete, and the other 133 move a row to a new N.
      table.SetRecNo(1 + random() % table.RecordCount());
      ASSERT_TRUE(table.Refresh());
      if (i % 3 == 0) {
        table.Delete();
      } else {
        table.Edit();
        SetInt(table, "N", random() % 40);
        table.Post();
      }
    }
    // Of K 1000..1099, 33 get a NULL N (K divisible by 3). The other 67 all share N = 7, which
    // tests long runs of equal first columns.
    for (int k = 1000; k < 1100; ++k) Insert(table, k, k % 3 == 0 ? -1 : 7);
  }
  // The second pass reopens the file. It also sees the delete made at the end of the first pass,
  // because expected is rebuilt each time.
  for (int reopen = 0; reopen < 2; ++reopen) {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    const std::vector<TKey> expected = Sorted(table);
    // The lower-case name finds ByNK, and IndexName reports the stored spelling, so lookup by name
    // ignores letter case.
    table.SetIndex(u"bynk");
    EXPECT_EQ(table.IndexName(), u"ByNK");
    EXPECT_EQ(Walk(table), expected);
    EXPECT_EQ(Walk(table, true), expected);
    // Record numbers count in index order, both ways.
    for (int64_t recNo : {int64_t{1}, int64_t{2}, int64_t{250}, table.RecordCount()}) {
      table.SetRecNo(recNo);
      ASSERT_TRUE(table.Refresh());
      EXPECT_EQ(KeyOf(table), expected[static_cast<size_t>(recNo) - 1]) << recNo;
      EXPECT_EQ(table.RecNo(), recNo);
      // Stepping from a numbered record goes on in index order.
      if (recNo < table.RecordCount()) {
        ASSERT_TRUE(table.Next());
        EXPECT_EQ(KeyOf(table), expected[static_cast<size_t>(recNo)]);
      }
    }
    test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
    // A deleted record's neighbour is the next one in index order.
    table.SetRecNo(5);
    ASSERT_TRUE(table.Refresh());
    // After deleting the 5th record, Refresh lands on expected[5], the record that was 6th in
    // index order.
    table.Delete();
    ASSERT_TRUE(table.Refresh());
    EXPECT_EQ(KeyOf(table), expected[5]);
  }
}

TEST_F(IndexTest, KeysAreFoundByConditionAndRangesScanned) {
  MakeTable(400, 3);
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  const std::vector<TKey> all = Sorted(table);
  table.SetIndex(u"ByNK");
  // Only N is set in the key, and each search below passes 1 as the field count, so K plays no
  // part in matching.
  std::vector<uint8_t> key = table.NewKeyBuffer();
  const int64_t n = 17;
  table.SetKeyField(key, Field(table, "N"), &n);
  struct TCase {
    TVEVSearchCondition Condition;
    bool Last;
    std::function<bool(const TKey&)> Matches;
  };
  const TCase cases[] = {
      {scEqual, false, [&](const TKey& k) { return std::get<0>(k) == n; }},
      {scEqual, true, [&](const TKey& k) { return std::get<0>(k) == n; }},
      {scGreater, false, [&](const TKey& k) { return std::get<0>(k) > n; }},
      {scGreaterEqual, false, [&](const TKey& k) { return std::get<0>(k) >= n; }},
      {scLower, true, [&](const TKey& k) { return std::get<0>(k) < n; }},
      {scLowerEqual, true, [&](const TKey& k) { return std::get<0>(k) <= n; }},
  };
  for (const TCase& c : cases) {
    std::optional<TKey> expected;
    for (const TKey& k : all) {
      if (!c.Matches(k)) continue;
      // all is already in index order. The first match, or with Last the last one, is what FindKey
      // must return. For scLower with Last, that is the largest N below 17 and, within it, the
      // smallest K.
      if (!expected || c.Last) expected = k;
    }
    SCOPED_TRACE(std::to_string(c.Condition) + (c.Last ? " last" : " first"));
    ASSERT_EQ(table.FindKey(c.Condition, key, 1, c.Last), expected.has_value());
    EXPECT_EQ(KeyOf(table), *expected);
  }
  // A range over the first column, both ends included, and a prefix of equal keys.
  TVEVTableCursor::TKeyBound from{scGreaterEqual, table.NewKeyBuffer(), 1};
  TVEVTableCursor::TKeyBound to{scLowerEqual, table.NewKeyBuffer(), 1};
  const int64_t low = 10, high = 12;
  table.SetKeyField(from.KeyBuffer, Field(table, "N"), &low);
  table.SetKeyField(to.KeyBuffer, Field(table, "N"), &high);
  for (const bool forward : {true, false}) {
    std::vector<TKey> expected;
    for (const TKey& k : all) {
      if (std::get<0>(k) >= low && std::get<0>(k) <= high) expected.push_back(k);
    }
    if (!forward) std::reverse(expected.begin(), expected.end());
    // Backwards, the scan starts at the upper bound and ends at the lower one. That is why from
    // and to are swapped and expected is reversed.
    TVEVTableCursor::TIndexScan scan(table, forward ? &from : &to, forward ? &to : &from, forward);
    std::vector<TKey> got;
    while (scan.Next()) got.push_back(KeyOf(table));
    EXPECT_EQ(got, expected) << (forward ? "forward" : "backward");
  }
  TVEVTableCursor::TKeyBound equal{scEqual, key, 1};
  // An equal bound with no end stops where N changes. The scan must yield exactly the rows whose N
  // is 17, as the count below checks.
  TVEVTableCursor::TIndexScan scan(table, &equal, nullptr);
  int64_t count = 0;
  while (scan.Next()) {
    EXPECT_EQ(GetInt(table, "N"), n);
    ++count;
  }
  EXPECT_EQ(count, std::count_if(all.begin(), all.end(),
                                 [&](const TKey& k) { return std::get<0>(k) == n; }));
}

TEST_F(IndexTest, AWalkGoesOnAfterAnotherSessionInsertedRows) {
  CreateTable(u"T", "K INTEGER, N INTEGER, S VARCHAR(20)");
  {
    TVEVTableSession session(Params());
    session.AddIndex(u"T", *Index(u"ByK", {TVEVIndexColumn(u"K")}));
    TVEVTableCursor table(session, u"T");
    // 100 rows with K 0, 10, ..., 990.
    for (int k = 0; k < 1000; k += 10) Insert(table, k, 0);
  }
  TVEVTableSession reader(Params());
  TVEVTableSession writer(Params());
  TVEVTableCursor walk(reader, u"T");
  TVEVTableCursor change(writer, u"T");
  walk.SetIndex(u"ByK");
  std::vector<int64_t> seen;
  walk.First();
  while (walk.Next()) {
    seen.push_back(GetInt(walk, "K"));
    // Halfway, rows before and after the walker's record come in through the other session.
    if (seen.back() == 500) {
      // 5 and 495 sort before the walker's record, so it never sees them. 505, 995 and 2000 lie
      // ahead and must appear in order, as the expected list below shows.
      for (int k : {5, 495, 505, 995, 2000}) Insert(change, k, 0);
    }
  }
  std::vector<int64_t> expected;
  for (int k = 0; k <= 500; k += 10) expected.push_back(k);
  for (int k : {505, 510}) expected.push_back(k);
  for (int k = 520; k < 1000; k += 10) {
    expected.push_back(k);
    if (k == 990) expected.push_back(995);
  }
  expected.push_back(2000);
  EXPECT_EQ(seen, expected);
}

TEST_F(IndexTest, AnotherProcessKeepsAnIndexAddedWhileItHasTheTableOpen) {
  CreateTable(u"T", "K INTEGER, N INTEGER, S VARCHAR(20)");
  // ready tells the parent that the child has opened the table and inserted its rows. go tells the
  // child that the index now exists.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its table is open before the index exists; its rows must still reach the index.
    int status = 1;
    try {
      TVEVTableSession session(Params());
      TVEVTableCursor table(session, u"T");
      for (int k = 0; k < 50; ++k) Insert(table, k, 0);
      char byte = 0;
      if (write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 1) {
        for (int k = 50; k < 100; ++k) Insert(table, k, 0);
        table.SetIndex(u"ByK");
        int64_t expected = 0;
        bool ordered = true;
        for (table.First(); table.Next(); ++expected) ordered &= GetInt(table, "K") == expected;
        // Exit status: 0 for the right order and count, 1 when a pipe step fails, 2 for wrong
        // rows, 3 for an exception.
        status = ordered && expected == 100 ? 0 : 2;
      }
    } catch (...) {
      status = 3;
    }
    // _exit ends the child without running exit handlers, which belong to the parent's test
    // process.
    _exit(status);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  {
    TVEVTableSession session(Params());
    // The session closes at the end of this scope, before the child is told to go on.
    session.AddIndex(u"T", *Index(u"ByK", {TVEVIndexColumn(u"K")}));
  }
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  TVEVTableSession session(Params());
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

TEST_F(IndexTest, UniqueIndexesRefuseDuplicateKeysAndChangeNothing) {
  CreateTable(u"T", "K INTEGER, N INTEGER, S VARCHAR(20)");
  TVEVTableSession session(Params());
  // The third TVEVIndexColumn argument makes S compare without letter case. ByS therefore treats
  // "abc" and "ABC" as one key.
  session.AddIndex(u"T", *Index(u"ByS", {TVEVIndexColumn(u"S", false, true)}, true));
  session.AddIndex(u"T", *Index(u"PK", {TVEVIndexColumn(u"K")}, true, true));
  TVEVTableCursor table(session, u"T");
  auto put = [&](int64_t k, const char* s) {
    table.ClearBuffer();
    SetInt(table, "K", k);
    if (s) SetText(table, "S", s);
    table.Insert();
  };
  put(1, "abc");
  put(2, "xyz");
  put(3, nullptr);
  auto snapshot = [&] {
    std::vector<std::string> rows;
    table.SetIndex(u"PK");
    for (table.First(); table.Next();) {
      rows.push_back(std::to_string(GetInt(table, "K")) + GetText(table, "S"));
    }
    return rows;
  };
  const std::vector<std::string> before = snapshot();
  const int64_t freeBefore = session.Storage().GetFreePageCount();
  // Each refusal is tried twice, alone and inside a transaction. Both times the rows must end
  // exactly as before.
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
    if (inTransaction) session.StartTransaction();
    // K 4 is new, so only ByS refuses this row: "ABC" equals the stored "abc" when case is
    // ignored.
    EXPECT_EQ(CodeOf([&] { put(4, "ABC"); }), err::UniqueKeyDuplicate.Code);
    EXPECT_EQ(CodeOf([&] { put(5, nullptr); }), err::UniqueKeyDuplicate.Code);  // NULL = NULL
    // S "new" is free, so here only the primary index on K refuses.
    EXPECT_EQ(CodeOf([&] { put(2, "new"); }), err::PrimaryKeyDuplicate.Code);
    table.SetIndex(u"PK");
    table.First();
    // In PK order the first row is K 1, "abc". Setting "XYZ" collides with row 2's "xyz".
    ASSERT_TRUE(table.Next());
    table.Edit();
    SetText(table, "S", "XYZ");
    EXPECT_EQ(CodeOf([&] { table.Post(); }), err::UniqueKeyDuplicate.Code);
    table.Cancel();
    // Changing only the letter case of its own key is no duplicate.
    table.Edit();
    // CanUpdateRecord compares against the row's own old key. Going "abc" to "ABC" and back is
    // accepted, and the row ends as it began.
    SetText(table, "S", "ABC");
    table.Post();
    table.Edit();
    SetText(table, "S", "abc");
    table.Post();
    if (inTransaction) session.Commit();
    EXPECT_EQ(snapshot(), before);
  }
  // Refused inserts and updates must leave no page taken.
  EXPECT_EQ(session.Storage().GetFreePageCount(), freeBefore);
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

TEST_F(IndexTest, AnIndexBuiltOverStoredRowsEqualsOneKeptRowByRowAndDropsCleanly) {
  const char* env = std::getenv("VEV_INDEX_BUILD_ROWS");
  // The row count can be lowered through the environment. The default is 100000.
  const int rows = env ? std::atoi(env) : 100000;
  SCOPED_TRACE(std::to_string(rows) + " rows");
  const auto byText =
      Index(u"ByText", {TVEVIndexColumn(u"S", false, true), TVEVIndexColumn(u"K", true)});
  // The same rows into two tables: one has its index from the start, the other gets it after.
  CreateTable(u"Kept", "K INTEGER, N INTEGER, S VARCHAR(20)");
  CreateTable(u"Built", "K INTEGER, N INTEGER, S VARCHAR(20)");
  TVEVTableSession session(Params());
  session.AddIndex(u"Kept", *byText);
  for (const char16_t* name : {u"Kept", u"Built"}) {
    TVEVTableCursor table(session, name);
    std::mt19937 random(5);
    session.StartTransaction();
    for (int k = 0; k < rows; ++k) {
      table.ClearBuffer();
      SetInt(table, "K", k);
      // Texts of 1 to 12 characters from 9 symbols collide often when case is ignored. The
      // descending K column is what orders those ties.
      std::string text(1 + random() % 12, ' ');
      for (char& c : text) c = "aAbBcC-z "[random() % 9];
      SetText(table, "S", text);
      table.Insert();
    }
    session.Commit();
  }
  // Measured before the build, so dropping the built index must return exactly the pages the build
  // took.
  const int64_t freeBefore = session.Storage().GetFreePageCount();
  session.AddIndex(u"Built", *byText);
  // The keys in index order (each holds K, so it names its row; record IDs differ between the
  // tables, whose index pages were taken at other moments).
  auto entries = [&](std::u16string_view name) {
    TVEVTableCursor table(session, name);  // keeps the table open
    // Each table has just one index here, so front() is ByText.
    TVEVIndex& index = *Indexes(session, name).Indexes().front();
    // Every entry is copied at the length MakeKey gives for the cursor's buffer. The comparison
    // relies on all keys of this index having that length.
    const size_t keySize = index.MakeKey(table.Buffer()).size();
    std::vector<std::vector<uint8_t>> keys;
    index.ForEachEntry(session.SessionID(), [&](const uint8_t* key, TVEVRecordID) {
      keys.emplace_back(key, key + keySize);
    });
    return keys;
  };
  const auto kept = entries(u"Kept");
  EXPECT_EQ(kept.size(), static_cast<size_t>(rows));
  EXPECT_TRUE(kept == entries(u"Built"));
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
  // Dropped by its lower-case name, which matches ByText.
  session.DropIndex(u"Built", u"bytext");
  EXPECT_EQ(session.Storage().GetFreePageCount(), freeBefore);
  {
    TVEVTableCursor table(session, u"Built");
    EXPECT_EQ(table.Indexes().Count(), 0);
    EXPECT_EQ(CodeOf([&] { table.SetIndex(u"ByText"); }), err::IndexNotFound.Code);
  }
  // A unique index over stored duplicates is refused and leaves nothing behind.
  EXPECT_EQ(
      CodeOf([&] { session.AddIndex(u"Built", *Index(u"U", {TVEVIndexColumn(u"N")}, true)); }),
      err::UniqueKeyDuplicate.Code);
  EXPECT_EQ(session.Storage().GetFreePageCount(), freeBefore);
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

TEST_F(IndexTest, IndexDefinitionsThatCannotWorkAreRefused) {
  // S VARCHAR(3000) is wide enough that its key is refused as too large. BLOB and MEMO columns
  // have no comparison for a key.
  CreateTable(u"T", "K INTEGER, S VARCHAR(3000), B BLOB, M MEMO");
  TVEVTableSession session(Params());
  struct TCase {
    std::shared_ptr<TVEVIndexDef> Definition;
    const TVEVErrorDef& Error;
  };
  const TCase cases[] = {
      {Index(u"Big", {TVEVIndexColumn(u"S")}), err::IndexKeyTooLarge},
      {Index(u"Blob", {TVEVIndexColumn(u"B")}), err::CompareTypeUnknown},
      {Index(u"Memo", {TVEVIndexColumn(u"M")}), err::CompareTypeUnknown},
      {Index(u"Nowhere", {TVEVIndexColumn(u"X")}), err::IndexFieldNotFound},
      {Index(u"", {TVEVIndexColumn(u"K")}), err::CreateTableUnnamedIndex},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(CodeOf([&] { session.AddIndex(u"T", *c.Definition); }), c.Error.Code);
  }
  session.AddIndex(u"T", *Index(u"P", {TVEVIndexColumn(u"K")}, false, true));
  // "p" differs from "P" only in case, so it counts as the same name.
  EXPECT_EQ(CodeOf([&] { session.AddIndex(u"T", *Index(u"p", {TVEVIndexColumn(u"S")})); }),
            err::AddIndexDuplicateName.Code);
  EXPECT_EQ(
      CodeOf([&] { session.AddIndex(u"T", *Index(u"Q", {TVEVIndexColumn(u"K")}, false, true)); }),
      err::AddIndexSecondPrimary.Code);
  // Q was refused above, so there is nothing to drop.
  EXPECT_EQ(CodeOf([&] { session.DropIndex(u"T", u"Q"); }), err::DropIndexMissing.Code);
  {
    TVEVTableCursor open(session, u"T");
    // Dropping an index is refused while a cursor holds the table open.
    EXPECT_EQ(CodeOf([&] { session.DropIndex(u"T", u"P"); }), err::IndexChangeInUse.Code);
  }
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

TEST_F(IndexTest, ADamagedIndexPageGivesTheEnginesErrorAndTheCheckReportsIt) {
  MakeTable(3000, 9);
  int32_t root = -1;
  int64_t offset = 0;
  {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    // The root page of the first index definition, which is ByNK.
    root = table.Indexes().GetDef(0)->FRootPageNo;
    offset = session.Storage().PageManager()->GetPageOffset(root);
  }
  // The root is a node after 3000 rows; its entry count now claims far more than the page holds.
  {
    std::fstream file(FPath, std::ios::in | std::ios::out | std::ios::binary);
    // The file is changed directly, outside the engine, once every session on it is closed.
    file.seekp(offset + 14);
    const char count[2] = {'\xFF', '\x7F'};
    file.write(count, 2);
  }
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  table.SetIndex(u"ByNK");
  // Walking ByNK reaches the damaged root, and the walk raises the engine's damaged-page error.
  EXPECT_EQ(CodeOf([&] {
              for (table.First(); table.Next();) {
              }
            }),
            err::IndexPageDamaged.Code);
  TVEVReachablePages reached(session.Storage().GetTotalPageCount());
  CollectReachablePages(session.Storage(), reached, CollectTableDataPages);
  // The reachability check reports exactly one problem, naming both the table and the index.
  ASSERT_EQ(reached.Problems().size(), 1u);
  EXPECT_NE(reached.Problems()[0].find("table T: index ByNK: Index page"), std::string::npos)
      << reached.Problems()[0];
}

}  // namespace
}  // namespace vev
