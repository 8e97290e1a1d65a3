/*
 * Exercises the dataset-level table component against a fake engine. Each test gets a fresh fake
 * engine holding one database file with an eight-field "Items" table and a one-column "Other"
 * table. It also gets a database component that maps the alias "Master" to that file without
 * keeping its connection, and a table component bound to Items through that alias. Tests open the
 * table, change records with Append, Edit, Post, Cancel and Delete, and move through them. They
 * check field types, converted values, error codes, and whether the database connection is given
 * back after each use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "dataset/database.h"
#include "dataset/dataset.h"
#include "dataset/session.h"
#include "engine/base/exception.h"
#include "engine/types/date_time.h"
#include "framework/db.h"
#include "tests/fake_engine.h"
#include "tests/native_error.h"

namespace vev {
namespace {

using testing::TFakeEngine;
using testing::TFakeTable;

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& db = engine.AddDatabase("/data/master.adb");
    // The fake table is kept so a test can read the engine-side state directly, as the rename test
    // does with its Name.
    items = &db.AddTable("Items", {{"ID", aftAutoInc},
                                   {"Title", aftString, 20},
                                   {"Day", aftDate},
                                   {"Stamp", aftDateTime},
                                   {"Ratio", aftSingle},
                                   {"Big", aftAutoIncLargeint},
                                   {"Flag", aftBoolean},
                                   {"When", aftTimeStamp}});
    db.AddTable("Other", {{"ID", aftInteger}});
    database = owner->Create<TVEVDatabase>(owner.get());
    database->SetDatabaseName("Master");
    database->SetDatabaseFileName("/data/master.adb");
    // With KeepConnection off, the database disconnects once no table uses it, which several tests
    // assert after a close, a failed open or a rename.
    database->SetKeepConnection(false);
    table = owner->Create<TVEVTable>(owner.get());
    table->SetName("ItemsTbl");
    table->SetDatabaseName("Master");
    table->SetTableName(std::string("Items"));
  }

  // Each title becomes its own posted record, so auto-increment IDs run 1, 2, 3 in order; closing
  // at the end leaves tests to reopen at the first record.
  void AppendTitles(std::initializer_list<const char*> titles) {
    table->Open();
    for (const char* t : titles) {
      table->Append();
      table->FieldByName("Title").SetAsString(t);
      table->Post();
    }
    table->Close();
  }

  // Forwards runs from First until Eof, backwards from Last until Bof; either way the cursor is
  // left past an end, with the last visited record still current.
  std::vector<std::string> Walk(bool backwards = false) {
    std::vector<std::string> seen;
    if (backwards) {
      for (table->Last(); !table->Bof(); table->Prior()) {
        seen.push_back(table->FieldByName("Title").AsString());
      }
    } else {
      for (table->First(); !table->Eof(); table->Next()) {
        seen.push_back(table->FieldByName("Title").AsString());
      }
    }
    return seen;
  }

  TFakeEngine engine;
  TFakeTable* items = nullptr;
  // Members are destroyed in reverse order, so the components owned here go before the fake engine
  // they were opened against; database and table are raw pointers into this owner.
  std::unique_ptr<TComponent> owner = std::make_unique<TComponent>();
  TVEVDatabase* database = nullptr;
  TVEVTable* table = nullptr;
};

// The eight fields match SetUp's definitions; the "id" lookup shows names match regardless of
// case, and aftSingle surfaces as ftFloat.
TEST_F(TableTest, FieldDefinitionsFollowTheTypeTable) {
  table->Open();
  ASSERT_EQ(table->FieldCount(), 8);
  EXPECT_EQ(table->FieldByName("When").DataType(), ftTimeStamp);
  EXPECT_EQ(table->FieldByName("id").DataType(), ftAutoInc);
  EXPECT_EQ(table->FieldByName("Title").DataType(), ftString);
  EXPECT_EQ(table->FieldByName("Title").Size(), 20);
  EXPECT_EQ(table->FieldByName("Day").DataType(), ftDate);
  EXPECT_EQ(table->FieldByName("Ratio").DataType(), ftFloat);
  // A large auto-increment field is a large-integer field, not an auto-increment one.
  EXPECT_EQ(table->FieldByName("Big").DataType(), ftLargeint);
  EXPECT_THROW(table->FieldByName("Missing"), EDatabaseError);
}

// In insert state RecNo is -1; Post assigns the next auto-increment value (1, then 2) and returns
// to browse on the posted record.
TEST_F(TableTest, AppendPostReadsTheAssignedAutoIncrement) {
  table->Open();
  EXPECT_TRUE(table->IsEmpty());
  for (int expected = 1; expected <= 2; ++expected) {
    table->Append();
    EXPECT_EQ(table->RecNo(), -1);  // insert state
    table->FieldByName("Title").SetAsString("Gulls");
    table->Post();
    EXPECT_EQ(table->FieldByName("ID").AsInteger(), expected);
    EXPECT_EQ(table->FieldByName("Title").AsString(), "Gulls");
    EXPECT_EQ(table->State(), dsBrowse);
  }
  EXPECT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(table->LastAutoincValue("ID"), 2);
  table->Close();
  EXPECT_EQ(table->RecordCount(), 0);  // closed
  // LastAutoincValue takes a field name or an index (0 is ID here); -1 comes back once the table
  // is closed.
  EXPECT_EQ(table->LastAutoincValue(0), -1);
}

// Record numbers start at 1, so SetRecNo(0) is refused with DataSetRecNoInvalid; the bookmark
// taken on "b" returns there from the first record.
TEST_F(TableTest, NavigationBothWaysAndAtTheEnds) {
  AppendTitles({"a", "b", "c"});
  table->Open();
  EXPECT_EQ(Walk(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(table->FieldByName("Title").AsString(), "c");  // the last record stays shown
  table->Prior();
  EXPECT_EQ(table->FieldByName("Title").AsString(), "b");
  EXPECT_EQ(Walk(true), (std::vector<std::string>{"c", "b", "a"}));
  table->SetRecNo(2);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "b");
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(CodeOf([&] { table->SetRecNo(0); }), err::DataSetRecNoInvalid.Code);
  const TBookmark mark = table->GetBookmark();
  table->First();
  table->GotoBookmark(mark);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "b");
}

TEST_F(TableTest, FieldValuesRoundTripThroughEngineFormats) {
  table->Open();
  table->Append();
  // The engine's encoded date is shifted by kDateDelta to get the value SetAsDateTime takes.
  const double day = *EncodeVEVDate(2000, 1, 1) - kDateDelta;
  table->FieldByName("Day").SetAsDateTime(day);
  // Eight hours and half a second past midnight; it reads back within half a millisecond.
  table->FieldByName("Stamp").SetAsDateTime(day + 8.0 / 24.0 + 0.5 / 86400.0);
  table->FieldByName("Ratio").SetAsFloat(0.1);
  table->FieldByName("Flag").SetAsBoolean(true);
  table->FieldByName("When").SetAsString("1999-12-31 23:59:58");
  table->FieldByName("Title").SetAsString("A title longer than twenty characters");
  table->Post();
  EXPECT_DOUBLE_EQ(table->FieldByName("Day").AsDateTime(), day);
  EXPECT_NEAR(table->FieldByName("Stamp").AsDateTime(), day + 8.0 / 24.0 + 0.5 / 86400.0,
              0.5 / 86400000.0);
  // Ratio is stored in single precision, so 0.1 reads back as 0.1f widened to double.
  EXPECT_EQ(table->FieldByName("Ratio").AsFloat(), static_cast<double>(0.1f));
  EXPECT_TRUE(table->FieldByName("Flag").AsBoolean());
  EXPECT_EQ(table->FieldByName("When").AsString(), "1999-12-31 23:59:58");
  // Two seconds as a fraction of a day is 2 / 86400.
  EXPECT_DOUBLE_EQ(table->FieldByName("When").AsDateTime(),
                   day - 2.0 / 86400.0);  // two seconds before 1 January 2000
  EXPECT_EQ(table->FieldByName("Title").AsString(), "A title longer than ");  // cut to 20
  // The large auto-increment field is filled on insert with the same value as ID.
  EXPECT_EQ(table->FieldByName("Big").AsLargeInt(), table->FieldByName("ID").AsInteger());
  EXPECT_FALSE(table->FieldByName("Big").IsNull());
}

// Assigning a field in browse state fails with DataSetNotEditing. Cancel discards the appended
// record and leaves the edited "A" current. Next then moves to "b", which Delete removes.
TEST_F(TableTest, EditingRules) {
  AppendTitles({"a", "b"});
  table->Open();
  // Assigning in the browse state is refused.
  EXPECT_EQ(CodeOf([&] { table->FieldByName("Title").SetAsString("x"); }),
            err::DataSetNotEditing.Code);
  table->Edit();
  table->FieldByName("Title").SetAsString("A");
  table->Post();
  table->Append();
  table->FieldByName("Title").SetAsString("dropped");
  table->Cancel();
  EXPECT_EQ(table->FieldByName("Title").AsString(), "A");
  table->Next();
  table->Delete();
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(Walk(), std::vector<std::string>{"A"});
  table->SetReadOnly(true);
  // Read-only is switched on while the table is open, and Append is then refused.
  EXPECT_THROW(table->Append(), EDatabaseError);
}

// The error text is prefixed with the component name "ItemsTbl". Both failed opens leave the table
// inactive and release the database use that opening took.
TEST_F(TableTest, MissingTableNameAndUnknownTable) {
  table->SetTableName(std::string());
  try {
    table->Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "ItemsTbl: Missing TableName property");
  }
  EXPECT_FALSE(database->Connected());  // the use was given back
  table->SetTableName(std::string("Nope"));
  EXPECT_EQ(CodeOf([&] { table->Open(); }), err::CursorOpenTableNotFound.Code);
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(database->Connected());
}

// Renaming needs a closed table. A taken target name surfaces the engine's
// CursorRenameTargetExists even though the case differs from "Other".
TEST_F(TableTest, RenameTable) {
  // Refused on an open table; nothing changes.
  table->Open();
  EXPECT_THROW(table->RenameTable(std::string("Renamed")), EDatabaseError);
  EXPECT_EQ(table->TableName(), u"Items");
  table->Close();

  // The engine's error passes through when the new name is taken; the name stays.
  EXPECT_EQ(CodeOf([&] { table->RenameTable(std::string("OTHER")); }),
            err::CursorRenameTargetExists.Code);
  EXPECT_EQ(table->TableName(), u"Items");
  EXPECT_FALSE(database->Connected());

  table->RenameTable(std::string("Renamed"));
  EXPECT_EQ(table->TableName(), u"Renamed");
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(database->Connected());  // KeepConnection off: given back and disconnected
  EXPECT_EQ(items->Name, u"Renamed");
  table->Open();
  EXPECT_TRUE(table->Active());
  EXPECT_TRUE(table->Exists());

  // A table whose database cannot be found.
  auto* lost = owner->Create<TVEVTable>(owner.get());
  lost->SetDatabaseName("Nowhere");
  lost->SetTableName(std::string("T"));
  // With no database named "Nowhere", the rename fails with DatabaseCannotOpen.
  EXPECT_EQ(CodeOf([&] { lost->RenameTable(std::string("U")); }), err::DatabaseCannotOpen.Code);
  EXPECT_FALSE(lost->Exists());
}

// Exclusive is set before Open and reaches the cursor's options. An open cursor or session refuses
// new options or params with logic_error and keeps the ones it opened with.
TEST_F(TableTest, OpenCursorAndSessionKeepTheParametersTheyWereOpenedWith) {
  table->Exclusive = true;
  table->Open();
  TVEVCursor& cursor = *table->Handle();
  EXPECT_TRUE(cursor.Options().Exclusive);
  EXPECT_FALSE(cursor.Options().ReadOnly);
  // No calculated fields: the record buffer ends with the bookmark.
  EXPECT_EQ(cursor.Layout().RecordBufferSize, cursor.Layout().CalculatedFieldsOffset);
  // A record is laid out as data, then the bookmark, then calculated fields, so RecordSize equals
  // BookmarkOffset plus kBookmarkSize.
  EXPECT_EQ(cursor.Layout().RecordSize, cursor.Layout().BookmarkOffset + TVEVCursor::kBookmarkSize);
  EXPECT_THROW(cursor.SetOptions({}), std::logic_error);
  EXPECT_TRUE(cursor.Options().Exclusive);

  TVEVBaseSession& session = *database->Handle();
  EXPECT_EQ(session.FileNameForOS(), "/data/master.adb");
  EXPECT_THROW(session.SetParams({}), std::logic_error);
  EXPECT_EQ(session.Params().DatabaseName, "Master");
}

// The database name is fixed while the table is open and can be changed again once it is closed.
TEST_F(TableTest, DatabaseNameCannotChangeWhileInUse) {
  table->Open();
  EXPECT_THROW(table->SetDatabaseName("Else"), EDatabaseError);
  table->Close();
  table->SetDatabaseName("Else");
  EXPECT_EQ(table->DatabaseName(), "Else");
}

}  // namespace
}  // namespace vev
