// Constraints: every kind of record check with its code and message, and foreign keys with
// their match types, actions, structure changes and reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "engine/constraint_manager.h"
#include "engine/table_check.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// A primary (else unique) index.
std::unique_ptr<TVEVIndexDef> PrimaryIndex(std::u16string_view name,
                                           std::initializer_list<TVEVIndexColumn> columns,
                                           bool primary = true) {
  auto index = std::make_unique<TVEVIndexDef>();
  index->SetName(name);
  index->FIndexColumns = columns;
  // FUnique is set for both kinds, so an index made with primary=false still refuses equal keys;
  // the UQ and ByV cases depend on that.
  index->FUnique = true;
  index->FPrimary = primary;
  return index;
}

// Builds a foreign key from the child's columns, in the given order, to the table `parent`. The
// tests use the defaults, cfkaDefault and cfkmtDefault, for a key that refuses changes to
// referenced parent rows (the Restrict child) and for the default match type.
std::shared_ptr<TVEVConstraintDefForeignKey> ForeignKey(
    std::u16string_view name, std::initializer_list<std::u16string_view> columns,
    std::u16string_view parent, TVEVConstraintForeignKeyAction onDelete = cfkaDefault,
    TVEVConstraintForeignKeyAction onUpdate = cfkaDefault,
    TVEVConstraintForeignKeyMatchType match = cfkmtDefault) {
  auto fk = std::make_shared<TVEVConstraintDefForeignKey>();
  fk->SetName(name);
  for (std::u16string_view column : columns) fk->Columns.push_back({std::u16string(column), -1});
  fk->FReferencedTableName = parent;
  fk->FDeleteAction = onDelete;
  fk->FUpdateAction = onUpdate;
  fk->FMatchType = match;
  return fk;
}

// The error of `work`: its code and message (0 and "" when it succeeds).
std::pair<int, std::string> Outcome(const std::function<void()>& work) {
  // Only EVEVException is turned into a result; any other exception leaves `work` and fails the
  // test.
  try {
    work();
    return {0, ""};
  } catch (const EVEVException& e) {
    return {e.NativeError(), e.Message()};
  }
}

// Helpers shared by the constraint tests. Each test builds its tables through TableTest and opens
// fresh sessions to see what earlier sessions stored.
class ConstraintTest : public test::TableTest {
 protected:
  // Reads one column of every row and sorts the values, so the expected lists do not depend on
  // index or storage order. The tests write a NULL as kNull (INT64_MIN), which sorts first, as in
  // {kNull, kNull, 2, 2}.
  static std::vector<int64_t> Column(TVEVTableCursor& table, std::string_view name) {
    std::vector<int64_t> values;
    for (table.First(); table.Next();) values.push_back(GetInt(table, name));
    std::sort(values.begin(), values.end());
    return values;
  }
  // A value of INT64_MIN (kNull) stores NULL, so that number itself cannot be inserted through
  // this helper. Columns not named keep what NewRecord put there, such as a column default.
  static void InsertInts(TVEVTableCursor& table,
                         std::initializer_list<std::pair<std::string_view, int64_t>> values) {
    table.NewRecord();
    for (const auto& [name, value] : values) {
      if (value == INT64_MIN) {
        table.SetField(Field(table, name), nullptr);
      } else {
        SetInt(table, name, value);
      }
    }
    table.Insert();
  }
  // Moves to the row whose column holds the value.
  static bool Seek(TVEVTableCursor& table, std::string_view name, int64_t value) {
    // A linear scan, so it works under any active index. On a match the cursor stays on that row
    // for a following Update or Delete.
    for (table.First(); table.Next();) {
      if (GetInt(table, name) == value) return true;
    }
    return false;
  }
  // Every page of the file where it belongs.
  void ExpectClean() {
    // A separate session checks the stored file, so only what the test's sessions have written
    // counts.
    TVEVTableSession session(Params());
    test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
  }
};

// Stands for NULL both in the values given to the helpers and in the expected column lists.
constexpr int64_t kNull = INT64_MIN;

// Each kind violated and satisfied, on insert and update, with the codes and messages; a refused
// row leaves the rows, the indexes and the sequence as they were, also inside a transaction.
TEST_F(ConstraintTest, RecordChecksInListOrderWithTheirCodesAndMessages) {
  // ID is a sequence, and K and U get their primary and unique indexes below. The other columns
  // carry the checks under test: NN NOT NULL, and MIN/MAX checks on integer, date, float, text and
  // largeint columns.
  CreateTable(u"T",
              "ID AUTOINC, K INTEGER, U VARCHAR(10), NN INTEGER NOT NULL, "
              "C INTEGER CHECK (MIN 1 MAX 10), D DATE CHECK (MIN 2020-01-01 MAX 2020-12-31), "
              "F FLOAT CHECK (MIN 0.5), S VARCHAR(10) CHECK (MIN 'b' MAX 'd'), "
              "L LARGEINT CHECK (MAX -5)");
  TVEVTableSession session(Params());
  session.AddIndex(u"T", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"K")}));
  session.AddIndex(u"T", *PrimaryIndex(u"UQ", {TVEVIndexColumn(u"U")}, false));
  TVEVTableCursor table(session, u"T");
  // The stored row the cases collide with: K=1 is the taken primary key, and its NULL U is met by
  // a new NULL U in the unique case.
  InsertInts(table, {{"K", 1}, {"NN", 1}});  // U NULL
  // A nullptr Message means only the code is compared.
  struct TCase {
    const char* Name;
    std::function<void()> Set;  // on a row K=100 NN=1 U='x'
    int Code;
    const char* Message;
  };
  // Each returned lambda copies the column name and value and holds the cursor by reference. It
  // runs later, inside the loop, while `table` is still alive.
  const auto set = [&](std::string_view name, int64_t value) {
    return [&table, name, value] {
      if (value == kNull) {
        table.SetField(table.FieldNo(Utf8ToUtf16(name)), nullptr);
      } else {
        SetInt(table, name, value);
      }
    };
  };
  const auto text = [&](std::string_view name, std::string value) {
    return [&table, name, value] { SetText(table, name, value); };
  };
  // A value given as text, converted to the column's type.
  const auto value = [&](std::string_view name, std::string text) {
    return [&table, name, text] {
      TVEVVariant v(bftVarchar);
      v.SetAsString(text);
      // ASSERT_TRUE is allowed here because the lambda returns void. A failed conversion ends only
      // this lambda, and the insert after it still runs.
      ASSERT_TRUE(WriteRecordFieldValue(table.Fields(), table.FieldNo(Utf8ToUtf16(name)),
                                        table.Buffer(), v));
    };
  };
  // Each case changes the base row (K=100, NN=1, U='x') in one way. In the list-order case both NN
  // and C break their rules, and the expected code is the NOT NULL one, 30026. The text cases
  // expect 'B' to fall between 'b' and 'c', so a plain byte comparison ('B' < 'b') would fail
  // them.
  const std::vector<TCase> cases = {
      {"everything met", [] {}, 0, ""},
      {"primary key NULL", set("K", kNull), 30330,
       "Constraint 'PK' violated. Value in field 'K' cannot be null"},
      {"primary key taken", set("K", 1), 30319,
       "Primary Key constraint 'PK' violated. Duplicate found."},
      {"unique NULL meets the stored NULL", set("U", kNull), 30320,
       "Constraint unique 'UQ' violated. Duplicate found."},
      {"not null", set("NN", kNull), 30026,
       "Constraint '$C_NotNull$NN' violated. Value in field 'NN' cannot be null"},
      {"not null comes before the later check (list order)",
       [&] { set("NN", kNull)(), set("C", 0)(); }, 30026, nullptr},
      {"check below", set("C", 0), 30029,
       "Constraint '$C_Check$C' violated. Value in field 'C' cannot be lower then '1'"},
      {"check above", set("C", 11), 30030,
       "Constraint '$C_Check$C' violated. Value in field 'C' cannot be greater then '10'"},
      {"check bounds included", [&] { set("C", 1)(), set("S", kNull)(); }, 0, ""},
      {"check upper bound included", set("C", 10), 0, ""},
      {"check NULL passes", set("C", kNull), 0, ""},
      {"date below", value("D", "2019-12-31"), 30029, nullptr},
      {"date inside", value("D", "2020-06-30"), 0, ""},
      {"date above", value("D", "2021-01-01"), 30030,
       "Constraint '$C_Check$D' violated. Value in field 'D' cannot be greater then "
       "'2020-12-31'"},
      {"float below", value("F", "0.4"), 30029,
       "Constraint '$C_Check$F' violated. Value in field 'F' cannot be lower then '0.5'"},
      {"float at the minimum", value("F", "0.5"), 0, ""},
      {"text below ('A' sorts before 'b')", text("S", "A"), 30029, nullptr},
      {"text inside ('B' sorts between 'b' and 'c')", text("S", "B"), 0, ""},
      {"text inside", text("S", "bz"), 0, ""},
      {"text above", text("S", "da"), 30030,
       "Constraint '$C_Check$S' violated. Value in field 'S' cannot be greater then 'd'"},
      {"largeint above a negative maximum", set("L", -4), 30030, nullptr},
      {"largeint at it", set("L", -5), 0, ""},
  };
  // The stored row took ID 1. Each accepted insert takes the next number and a refused one takes
  // none, so the count runs on unbroken through both passes.
  int64_t nextID = 2;
  // The second pass runs every case again, each inside its own transaction, to show that a refusal
  // there also leaves rows, indexes and sequence unchanged.
  for (const bool inTransaction : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (inTransaction ? " (in a transaction)" : ""));
      if (inTransaction) session.StartTransaction();
      const int64_t before = table.RecordCount();
      table.NewRecord();
      SetInt(table, "K", 100);
      SetInt(table, "NN", 1);
      SetText(table, "U", "x");
      // The case runs after the base values are set, so it overrides them.
      c.Set();
      const auto [code, message] = Outcome([&] { table.Insert(); });
      EXPECT_EQ(code, c.Code);
      if (c.Message) {
        EXPECT_EQ(message, c.Message);
      }
      if (code == 0) {
        EXPECT_EQ(GetInt(table, "ID"), nextID++);  // a refused row took no number
        // Accepted rows are deleted again, so each case meets only the base row and the count
        // check below holds for both outcomes.
        table.Delete();
      }
      // The transaction is committed even after a refused insert, so it must still be usable after
      // the refusal.
      if (inTransaction) session.Commit();
      EXPECT_EQ(table.RecordCount(), before);
    }
  }
  // Updates: the row's own key is no duplicate; another row's is.
  table.NewRecord();
  SetInt(table, "K", 2);
  SetInt(table, "NN", 2);
  SetText(table, "U", "u2");
  table.Insert();
  ASSERT_TRUE(Seek(table, "K", 2));
  SetInt(table, "C", 7);
  // Updating the row in place with its own K=2 is no duplicate of itself.
  EXPECT_EQ(Outcome([&] { table.Update(); }).first, 0);
  SetInt(table, "K", 1);
  EXPECT_EQ(Outcome([&] { table.Update(); }).first, 30319);
  // Seek reads the stored row again and leaves the refused K=1 edit behind. Setting U to NULL then
  // meets the base row's NULL U, which the unique index treats as equal.
  ASSERT_TRUE(Seek(table, "K", 2));
  table.SetField(table.FieldNo(u"U"), nullptr);
  EXPECT_EQ(Outcome([&] { table.Update(); }).first, 30320);
  table.SetIndex(u"PK");
  // Only the two stored rows remain, and the K=2 row still has U 'u2' and C 7, so the refused
  // updates changed nothing.
  EXPECT_EQ(Column(table, "K"), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(Seek(table, "K", 2));
  EXPECT_EQ(GetText(table, "U"), "u2");
  EXPECT_EQ(GetInt(table, "C"), 7);
}

// A unique index's constraint goes with the index and on its own; the index stays then and
// takes equal keys. A table made with a unique index gets its constraint.
TEST_F(ConstraintTest, UniqueConstraintsFollowTheirIndexes) {
  {
    TVEVTableSession session(Params());
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    // The column spec holds no constraints, so the one counted below comes from the unique index
    // that CreateTable is given.
    ParseColumnSpec("K INTEGER, V INTEGER", fields, constraints);
    TVEVIndexDefs indexes;
    indexes.Add(PrimaryIndex(u"ByV", {TVEVIndexColumn(u"V")}, false));
    session.CreateTable(u"T", fields, indexes, constraints);
    TVEVTableCursor table(session, u"T");
    ASSERT_EQ(table.Constraints().Count(), 1);
    EXPECT_EQ(table.Constraints().GetDef(0)->ConstraintType(), ctUnique);
    InsertInts(table, {{"K", 1}, {"V", 5}});
    // The unique index refuses the second V=5 with the same code as a UQ index added to an
    // existing table.
    EXPECT_EQ(Outcome([&] { InsertInts(table, {{"K", 2}, {"V", 5}}); }).first, 30320);
  }
  TVEVTableSession session(Params());
  // The constraint is deleted by the index's name. The index stays, as the counts below show, but
  // it no longer refuses equal keys.
  session.DeleteConstraint(u"T", u"ByV");
  {
    TVEVTableCursor table(session, u"T");
    EXPECT_EQ(table.Constraints().Count(), 0);
    EXPECT_EQ(table.Indexes().Count(), 1);
    InsertInts(table, {{"K", 2}, {"V", 5}});
    EXPECT_EQ(table.RecordCount(), 2);
  }
  // A second delete finds no constraint of that name.
  EXPECT_EQ(Outcome([&] { session.DeleteConstraint(u"T", u"ByV"); }).first, 11482);
  ExpectClean();
}

// The NULL patterns of the three match types against a parent with the key (1, 1).
TEST_F(ConstraintTest, MatchTypesDecideByTheirNullPatterns) {
  CreateTable(u"P", "A INTEGER, B INTEGER");
  {
    TVEVTableSession session(Params());
    // Two-column parent key, and the single parent row (1, 1) that every pattern is matched
    // against.
    session.AddIndex(u"P", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"A"), TVEVIndexColumn(u"B")}));
    TVEVTableCursor parent(session, u"P");
    InsertInts(parent, {{"A", 1}, {"B", 1}});
  }
  struct TPattern {
    int64_t A, B;
    bool Default, Full, Partial;  // accepted
  };
  // The default type accepts any row with a NULL, and a full row only when it matches. Full
  // accepts only all-NULL or a complete match. Partial compares only the non-NULL columns: (1,
  // NULL) matches the parent's A, while (2, NULL) finds no parent with A=2 and is refused.
  const std::vector<TPattern> patterns = {
      {kNull, kNull, true, true, true}, {1, kNull, true, false, true},
      {kNull, 1, true, false, true},    {2, kNull, true, false, false},
      {1, 1, true, true, true},         {1, 2, false, false, false},
      {2, 2, false, false, false},
  };
  const std::vector<std::pair<TVEVConstraintForeignKeyMatchType, const char*>> types = {
      {cfkmtDefault, "default"}, {cfkmtFull, "full"}, {cfkmtPartial, "partial"}};
  for (const auto& [type, name] : types) {
    // Each match type gets its own child table, so rows accepted under one type cannot affect
    // another.
    const std::u16string child = u"C_" + Utf8ToUtf16(name);
    CreateTable(child, "X INTEGER, Y INTEGER");
    TVEVTableSession session(Params());
    session.AddForeignKey(child, *ForeignKey(u"FK_" + Utf8ToUtf16(name), {u"X", u"Y"}, u"P",
                                             cfkaDefault, cfkaDefault, type));
    TVEVTableCursor table(session, child);
    for (const TPattern& p : patterns) {
      SCOPED_TRACE(std::string(name) + " (" + std::to_string(p.A) + ", " + std::to_string(p.B) +
                   ")");
      const bool accepted = type == cfkmtDefault ? p.Default
                            : type == cfkmtFull  ? p.Full
                                                 : p.Partial;
      const auto [code, message] = Outcome([&] { InsertInts(table, {{"X", p.A}, {"Y", p.B}}); });
      // Every refusal, whatever the match type, uses code 11420 and a message that names the key
      // and the child table.
      EXPECT_EQ(code, accepted ? 0 : 11420);
      if (!accepted) {
        EXPECT_EQ(message, "Constraint foreign key 'FK_" + std::string(name) +
                               "' violated in table 'C_" + name + "'");
      }
    }
  }
}

// Adding a foreign key: its definition is checked against the parent, stored rows that break it
// refuse it and nothing changes; the parent gets the companion.
TEST_F(ConstraintTest, AddingAForeignKeyChecksTheDefinitionAndTheStoredRows) {
  CreateTable(u"P", "ID INTEGER, Name VARCHAR(20)");
  // NoKey has no primary key. C has a MEMO column for the type case, and rows with PID 1
  // (matching) and PID 2 (no parent).
  CreateTable(u"NoKey", "ID INTEGER");
  CreateTable(u"C", "PID INTEGER, Memo MEMO, Name VARCHAR(20)");
  TVEVTableSession session(Params());
  session.AddIndex(u"P", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"ID")}));
  {
    TVEVTableCursor parent(session, u"P");
    InsertInts(parent, {{"ID", 1}});
    TVEVTableCursor child(session, u"C");
    InsertInts(child, {{"PID", 1}});
    InsertInts(child, {{"PID", 2}});
  }
  // Each entry is refused with its own code: a parent without a primary key, a column count
  // different from the parent key's, an unknown column, a MEMO column, a missing parent table, and
  // finally a valid definition refused by the stored PID 2 row.
  const std::vector<std::pair<std::shared_ptr<TVEVConstraintDefForeignKey>, int>> refused = {
      {ForeignKey(u"F", {u"PID"}, u"NoKey"), 11442},
      {ForeignKey(u"F", {u"PID", u"Name"}, u"P"), 11443},
      {ForeignKey(u"F", {u"Nothing"}, u"P"), 11587},
      {ForeignKey(u"F", {u"Memo"}, u"P"), 11446},
      {ForeignKey(u"F", {u"PID"}, u"Missing"), 10797},
      {ForeignKey(u"F", {u"PID"}, u"P"), 11586},  // the row with PID 2
  };
  for (const auto& [fk, code] : refused) {
    EXPECT_EQ(Outcome([&] { session.AddForeignKey(u"C", *fk); }).first, code);
  }
  {
    TVEVTableCursor parent(session, u"P");
    // After all the refusals, neither table has gained a constraint.
    EXPECT_EQ(parent.Constraints().Count(), 1);  // the primary key only
    TVEVTableCursor child(session, u"C");
    EXPECT_EQ(child.Constraints().Count(), 0);
    ASSERT_TRUE(Seek(child, "PID", 2));
    // With the orphan row gone, the same definition is accepted below.
    child.Delete();
  }
  session.AddForeignKey(u"C", *ForeignKey(u"F", {u"PID"}, u"P"));
  // A second key with the same name is refused.
  EXPECT_EQ(Outcome([&] { session.AddForeignKey(u"C", *ForeignKey(u"F", {u"PID"}, u"P")); }).first,
            11588);
  TVEVTableCursor parent(session, u"P");
  // The parent's second constraint is the companion added with the key. It names the child table
  // and the key, so the parent can find its children.
  ASSERT_EQ(parent.Constraints().Count(), 2);
  const auto& action =
      static_cast<const TVEVConstraintDefForeignKeyAction&>(*parent.Constraints().GetDef(1));
  EXPECT_EQ(action.ConstraintType(), ctFKAction);
  EXPECT_EQ(action.FReferencedTableName, u"C");
  EXPECT_EQ(action.FReferencedFKName, u"F");
}

// Fixtures for the foreign key actions: one parent and any number of children, each with its own
// delete and update actions.
class ForeignKeyActionTest : public ConstraintTest {
 protected:
  // P(ID, Name) with rows 1, 2, 3; each child (ID, PID, Tag) gets rows 10*p+i referencing p.
  void MakeFamily(
      const std::vector<std::pair<std::u16string, std::pair<TVEVConstraintForeignKeyAction,
                                                            TVEVConstraintForeignKeyAction>>>&
          children) {
    CreateTable(u"P", "ID INTEGER, Name VARCHAR(20)");
    TVEVTableSession session(Params());
    session.AddIndex(u"P", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"ID")}));
    {
      TVEVTableCursor parent(session, u"P");
      // ID 7 is also inserted so that the children's PID default, 7, points at a parent row. IDs 3
      // and 7 have no children.
      for (int64_t id : {1, 2, 3, 7}) InsertInts(parent, {{"ID", id}});
    }
    for (const auto& [name, actions] : children) {
      // Each child has PID DEFAULT 7 for the set-default action. Rows 10 and 11 reference parent
      // 1, and rows 20 and 21 reference parent 2.
      CreateTable(session, name, "ID INTEGER, PID INTEGER DEFAULT 7, Tag INTEGER");
      session.AddForeignKey(
          name, *ForeignKey(u"FK_" + name, {u"PID"}, u"P", actions.first, actions.second));
      TVEVTableCursor child(session, name);
      for (int64_t p : {1, 2})
        for (int64_t i : {0, 1}) InsertInts(child, {{"ID", 10 * p + i}, {"PID", p}});
    }
  }
  std::vector<int64_t> Values(std::u16string_view table, std::string_view column) {
    // A fresh session on every call, so the values are those already stored by earlier sessions.
    TVEVTableSession session(Params());
    TVEVTableCursor cursor(session, table);
    return Column(cursor, column);
  }
};

TEST_F(ForeignKeyActionTest, DeleteAndUpdateActionsAgainstTheirChildren) {
  using TV = std::vector<int64_t>;
  // One child per action, with the same action on delete and on update.
  MakeFamily({{u"Cascade", {cfkaCascade, cfkaCascade}},
              {u"SetNull", {cfkaSetNull, cfkaSetNull}},
              {u"SetDefault", {cfkaSetDefault, cfkaSetDefault}},
              {u"None", {cfkaNoAction, cfkaNoAction}}});
  {
    // The children of a parent row are found through an index on their key where there is one.
    TVEVTableSession session(Params());
    auto byParent = std::make_unique<TVEVIndexDef>();
    byParent->SetName(u"ByPID");
    byParent->FIndexColumns = {TVEVIndexColumn(u"PID")};
    // Only SetNull and Cascade get the index, so the children are found both with and without one.
    session.AddIndex(u"SetNull", *byParent);
    session.AddIndex(u"Cascade", *byParent);
  }
  {
    TVEVTableSession session(Params());
    TVEVTableCursor parent(session, u"P");
    ASSERT_TRUE(Seek(parent, "ID", 1));
    // Deleting parent 1 removes Cascade's rows 10 and 11, turns SetNull's PIDs to NULL and
    // SetDefault's to 7, and leaves None's rows at 1.
    parent.Delete();
    // An update that keeps the key runs no action.
    ASSERT_TRUE(Seek(parent, "ID", 2));
    SetText(parent, "Name", "two");
    parent.Update();
  }
  EXPECT_EQ(Values(u"Cascade", "PID"), (TV{2, 2}));
  EXPECT_EQ(Values(u"SetNull", "PID"), (TV{kNull, kNull, 2, 2}));
  EXPECT_EQ(Values(u"SetDefault", "PID"), (TV{2, 2, 7, 7}));
  EXPECT_EQ(Values(u"None", "PID"), (TV{1, 1, 2, 2}));
  {
    TVEVTableSession session(Params());
    TVEVTableCursor parent(session, u"P");
    ASSERT_TRUE(Seek(parent, "ID", 2));
    // Changing key 2 to 5: Cascade follows to 5, SetNull turns NULL and SetDefault takes 7. P's
    // IDs become 3, 5 and 7.
    SetInt(parent, "ID", 5);
    parent.Update();
  }
  EXPECT_EQ(Values(u"Cascade", "PID"), (TV{5, 5}));
  EXPECT_EQ(Values(u"SetNull", "PID"), (TV{kNull, kNull, kNull, kNull}));
  EXPECT_EQ(Values(u"SetDefault", "PID"), (TV{7, 7, 7, 7}));
  EXPECT_EQ(Values(u"P", "ID"), (TV{3, 5, 7}));
  // The default the children took is a parent too: deleting it now sets them to 7 again, which
  // is gone, so the whole delete is refused.
  {
    TVEVTableSession session(Params());
    TVEVTableCursor parent(session, u"P");
    ASSERT_TRUE(Seek(parent, "ID", 7));
    // Removing parent 7 would reset the SetDefault children to 7, a key that no longer exists, so
    // the whole delete is refused and the checks below find P and every child as they were.
    EXPECT_EQ(Outcome([&] { parent.Delete(); }).first, 11420);
  }
  EXPECT_EQ(Values(u"P", "ID"), (TV{3, 5, 7}));
  EXPECT_EQ(Values(u"SetDefault", "PID"), (TV{7, 7, 7, 7}));
  EXPECT_EQ(Values(u"Cascade", "PID"), (TV{5, 5}));
  ExpectClean();
}

// A refusing child keeps the parent and every child, also the one that would cascade; inside a
// transaction the refused delete goes and the transaction's earlier work stays.
TEST_F(ForeignKeyActionTest, ARefusingChildStopsTheCascadesOfTheSameChange) {
  using TV = std::vector<int64_t>;
  // Restrict keeps the default actions, which refuse while rows reference the parent.
  MakeFamily({{u"Cascade", {cfkaCascade, cfkaCascade}}, {u"Restrict", {cfkaDefault, cfkaDefault}}});
  TVEVTableSession session(Params());
  // In the second pass the parent row 9 is inserted first inside the transaction. It survives the
  // refusals and the commit, and shows up in the IDs below.
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
    TVEVTableCursor parent(session, u"P");
    if (inTransaction) {
      session.StartTransaction();
      InsertInts(parent, {{"ID", 9}});
    }
    ASSERT_TRUE(Seek(parent, "ID", 1));
    const auto [code, message] = Outcome([&] { parent.Delete(); });
    // Restrict's rows with PID 1 refuse the delete, and Cascade's rows for parent 1 stay as well,
    // as checked below.
    EXPECT_EQ(code, 11455);
    EXPECT_EQ(message,
              "Cannot delete record(s) in table 'P' - constraint foreign key 'FK_Restrict' in "
              "table 'Restrict' violated");
    ASSERT_TRUE(Seek(parent, "ID", 2));
    SetInt(parent, "ID", 8);
    // A key change that referencing rows would follow is refused with its own code.
    EXPECT_EQ(Outcome([&] { parent.Update(); }).first, 11454);
    if (inTransaction) session.Commit();
  }
  EXPECT_EQ(Values(u"P", "ID"), (TV{1, 2, 3, 7, 9}));
  EXPECT_EQ(Values(u"Cascade", "PID"), (TV{1, 1, 2, 2}));
  EXPECT_EQ(Values(u"Restrict", "PID"), (TV{1, 1, 2, 2}));
  // Without referencing rows the delete goes through.
  TVEVTableCursor parent(session, u"P");
  ASSERT_TRUE(Seek(parent, "ID", 3));
  // Parent 3 has no children, so the delete goes through.
  parent.Delete();
  EXPECT_EQ(Values(u"P", "ID"), (TV{1, 2, 7, 9}));
}

// Emptying a parent would orphan its children: refused while a child row has a key, unless the
// key's delete action is "no action".
TEST_F(ForeignKeyActionTest, EmptyingAReferencedTableIsRefusedWhileChildrenHaveKeys) {
  MakeFamily({{u"Cascade", {cfkaCascade, cfkaCascade}}, {u"None", {cfkaNoAction, cfkaNoAction}}});
  TVEVTableSession session(Params());
  // Emptying does not run the cascade. The Cascade child's keyed rows refuse it, while the None
  // child does not.
  const auto [code, message] = Outcome([&] { session.EmptyTable(u"P"); });
  EXPECT_EQ(code, 11455);
  EXPECT_EQ(message,
            "Cannot delete record(s) in table 'P' - constraint foreign key 'FK_Cascade' in table "
            "'Cascade' violated");
  EXPECT_EQ(Values(u"P", "ID").size(), 4u);
  session.EmptyTable(u"Cascade");
  // Once Cascade is empty the parent empties. None keeps its four rows, whose PIDs now point at no
  // parent.
  session.EmptyTable(u"P");
  EXPECT_TRUE(Values(u"P", "ID").empty());
  EXPECT_EQ(Values(u"None", "PID").size(), 4u);
}

// A self-referencing table and a chain over three tables cascade all the way.
TEST_F(ConstraintTest, CascadesFollowSelfReferencesAndChains) {
  using TV = std::vector<int64_t>;
  CreateTable(u"Emp", "ID INTEGER, Boss INTEGER");
  CreateTable(u"A", "ID INTEGER");
  CreateTable(u"B", "ID INTEGER, AID INTEGER");
  CreateTable(u"C", "ID INTEGER, BID INTEGER");
  {
    TVEVTableSession session(Params());
    for (const char16_t* table : {u"Emp", u"A", u"B"}) {
      // C needs no primary key because no table references it.
      session.AddIndex(table, *PrimaryIndex(u"PK", {TVEVIndexColumn(u"ID")}));
    }
    session.AddForeignKey(u"Emp", *ForeignKey(u"FK_Boss", {u"Boss"}, u"Emp", cfkaCascade));
    session.AddForeignKey(u"B", *ForeignKey(u"FK_A", {u"AID"}, u"A", cfkaCascade));
    session.AddForeignKey(u"C", *ForeignKey(u"FK_B", {u"BID"}, u"B", cfkaCascade));
    TVEVTableCursor emp(session, u"Emp");
    // 1 leads 2 and 3; 2 leads 4; 5 stands alone.
    for (auto [id, boss] :
         std::vector<std::pair<int64_t, int64_t>>{{1, kNull}, {2, 1}, {3, 1}, {4, 2}, {5, kNull}}) {
      InsertInts(emp, {{"ID", id}, {"Boss", boss}});
    }
    // Boss 9 is not an employee, so the self-reference refuses the row.
    EXPECT_EQ(Outcome([&] { InsertInts(emp, {{"ID", 6}, {"Boss", 9}}); }).first, 11420);
    TVEVTableCursor a(session, u"A"), b(session, u"B"), c(session, u"C");
    for (int64_t id : {1, 2}) InsertInts(a, {{"ID", id}});
    for (auto [id, aid] : std::vector<std::pair<int64_t, int64_t>>{{10, 1}, {11, 1}, {20, 2}})
      InsertInts(b, {{"ID", id}, {"AID", aid}});
    for (auto [id, bid] : std::vector<std::pair<int64_t, int64_t>>{{100, 10}, {110, 11}, {200, 20}})
      InsertInts(c, {{"ID", id}, {"BID", bid}});
    ASSERT_TRUE(Seek(emp, "ID", 1));
    // Deleting 1 cascades to 2 and 3, and through 2 to 4, leaving only 5.
    emp.Delete();
    ASSERT_TRUE(Seek(a, "ID", 1));
    // Deleting A's row 1 removes B's 10 and 11, and those remove C's 100 and 110.
    a.Delete();
  }
  TVEVTableSession session(Params());
  TVEVTableCursor emp(session, u"Emp"), b(session, u"B"), c(session, u"C");
  EXPECT_EQ(Column(emp, "ID"), (TV{5}));
  EXPECT_EQ(Column(b, "ID"), (TV{20}));
  EXPECT_EQ(Column(c, "ID"), (TV{200}));
}

// Renaming and dropping reach the other side; dropping a referenced table needs cascade; all of
// it is in the file for the next opening.
TEST_F(ConstraintTest, RenameAndDropReachTheOtherSide) {
  CreateTable(u"P", "ID INTEGER");
  CreateTable(u"C", "PID INTEGER");
  {
    TVEVTableSession session(Params());
    session.AddIndex(u"P", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"ID")}));
    session.AddForeignKey(u"C", *ForeignKey(u"F", {u"PID"}, u"P", cfkaCascade));
    // Renamed while the key refers to it. The reopened child's key below names the new table.
    session.RenameTable(u"P", u"Parent");
    // Without cascade, neither side of the key can be dropped, and the referenced primary key can
    // be removed neither as a constraint nor as an index.
    EXPECT_EQ(Outcome([&] { session.DropTable(u"Parent"); }).first, 11481);
    EXPECT_EQ(Outcome([&] { session.DropTable(u"C"); }).first, 11481);
    EXPECT_EQ(Outcome([&] { session.DeleteConstraint(u"Parent", u"PK"); }).first, 11483);
    EXPECT_EQ(Outcome([&] { session.DropIndex(u"Parent", u"PK"); }).first, 11483);
  }
  {
    TVEVTableSession session(Params());
    TVEVTableCursor child(session, u"C");
    const auto& fk =
        static_cast<const TVEVConstraintDefForeignKey&>(*child.Constraints().GetDef(0));
    EXPECT_EQ(fk.FReferencedTableName, u"Parent");
    // The key still holds after reopening. No parent row with ID 1 exists yet.
    EXPECT_EQ(Outcome([&] { InsertInts(child, {{"PID", 1}}); }).first, 11420);
    TVEVTableCursor parent(session, u"Parent");
    InsertInts(parent, {{"ID", 1}});
    InsertInts(child, {{"PID", 1}});
  }
  {
    TVEVTableSession session(Params());
    // Dropping with cascade removes the child's key too, so any PID is accepted afterwards.
    session.DropTable(u"Parent", true);
    TVEVTableCursor child(session, u"C");
    EXPECT_EQ(child.Constraints().Count(), 0);
    InsertInts(child, {{"PID", 42}});
  }
  // The other way round: a child dropped with cascade takes the companion from its parent, and
  // deleting a foreign key takes its companion.
  CreateTable(u"P2", "ID INTEGER");
  CreateTable(u"C2", "PID INTEGER");
  CreateTable(u"C3", "PID INTEGER");
  {
    TVEVTableSession session(Params());
    session.AddIndex(u"P2", *PrimaryIndex(u"PK", {TVEVIndexColumn(u"ID")}));
    session.AddForeignKey(u"C2", *ForeignKey(u"F2", {u"PID"}, u"P2"));
    session.AddForeignKey(u"C3", *ForeignKey(u"F3", {u"PID"}, u"P2"));
    // Dropping C2 removes F2's companion from P2, and deleting F3 removes F3's, leaving P2 with
    // only its primary key.
    session.DropTable(u"C2", true);
    session.DeleteConstraint(u"C3", u"F3");
  }
  TVEVTableSession session(Params());
  TVEVTableCursor parent(session, u"P2");
  EXPECT_EQ(parent.Constraints().Count(), 1);
  ExpectClean();
}

}  // namespace
}  // namespace vev
