// The dataset components on real database files, through the local engine session and cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dataset/database.h"
#include "dataset/dataset.h"
#include "engine/base/exception.h"
#include "engine/column_spec.h"
#include "engine/session.h"
#include "engine/table_check.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "engine/types/date_time.h"
#include "framework/db.h"
#include "platform/text.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// These are the columns of the Items table: an autoincrement key, one text column, each date and
// time type, and two floating types. MakeDatabase parses them.
constexpr std::string_view kColumns =
    "ID AUTOINC, Title VARCHAR(40), Day DATE, Clock TIME, Stamp DATETIME, Ratio SINGLE, "
    "Wide EXTENDED";

// Each test starts from a fresh database file at FPath, holding the Items table. File and Dir come
// from the TempFolderTest base.
class LocalTableTest : public test::TempFolderTest {
 protected:
  void SetUp() override { MakeDatabase(FPath); }

  // The lock parameters match the retry count of 200 and the delay of 1 that NewDatabase gives its
  // components. Sync is off.
  static TVEVDiskOpenParams Params(const std::string& path) {
    return {.DatabaseFileName = path, .LockParams = {200, 1}, .Sync = TVEVSyncMode::Off};
  }
  // The file is created first. A separate session then opens it and creates Items with the comment
  // "the items", which a later test reads back through Comment(). That session closes when the
  // function returns.
  static void MakeDatabase(const std::string& path) {
    TVEVTableSession::CreateDatabase(Params(path));
    TVEVTableSession session(Params(path));
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    ParseColumnSpec(kColumns, fields, constraints);
    session.CreateTable(u"Items", fields, {}, constraints, u"the items");
  }

  // Components are owned by `owner` and freed with it. Table components find this database through
  // the name given here, passed to SetDatabaseName.
  TVEVDatabase* NewDatabase(const std::string& name, const std::string& path) {
    auto* db = owner->Create<TVEVDatabase>(owner.get());
    db->SetDatabaseName(name);
    db->SetDatabaseFileName(path);
    db->LockParams.SetRetryCount(200);
    db->LockParams.SetDelay(1);
    return db;
  }
  TVEVTable* NewTable(const std::string& database, const std::string& tableName = "Items") {
    auto* table = owner->Create<TVEVTable>(owner.get());
    table->SetDatabaseName(database);
    table->SetTableName(tableName);
    return table;
  }
  // Each title becomes its own appended and posted record, so the table must already be open.
  static void AppendTitles(TVEVTable& table, std::initializer_list<const char*> titles) {
    for (const char* title : titles) {
      table.Append();
      table.FieldByName("Title").SetAsString(title);
      table.Post();
    }
  }
  // The backward walk stops at Bof and the forward walk at Eof. Either way the table is left past
  // the last record visited, not where it stood before.
  static std::vector<std::string> Walk(TVEVTable& table, bool backwards = false) {
    std::vector<std::string> seen;
    if (backwards) {
      for (table.Last(); !table.Bof(); table.Prior())
        seen.push_back(table.FieldByName("Title").AsString());
    } else {
      for (table.First(); !table.Eof(); table.Next())
        seen.push_back(table.FieldByName("Title").AsString());
    }
    return seen;
  }

  const std::string FPath = File("master.adb");
  // `owner` is declared last, so it is destroyed first. That frees every component before the
  // fixture's other members go.
  std::unique_ptr<TComponent> owner = std::make_unique<TComponent>();
};

// Components on one file share its database object (one opening of the file, session IDs handed
// out by it); a file whose name differs only in letter case is another file with an object of its
// own. Closing one component keeps the file open for the other.
TEST_F(LocalTableTest, ComponentsOnOneFileShareOneDatabaseObject) {
  TVEVDatabase* a = NewDatabase("A", FPath);
  // The "/./" spells the same file differently. The checks below expect it to share component A's
  // database object.
  TVEVDatabase* b = NewDatabase("B", Dir() + "/./master.adb");
  TVEVTable* ta = NewTable("A");
  TVEVTable* tb = NewTable("B");
  ta->Open();
  tb->Open();
  // Session IDs come from the shared object in the order the tables opened.
  EXPECT_EQ(a->Handle()->SessionID(), 1);
  EXPECT_EQ(b->Handle()->SessionID(), 2);
  AppendTitles(*ta, {"one"});
  // tb only sees the row appended through ta after a refresh.
  tb->Refresh();
  EXPECT_EQ(Walk(*tb), std::vector<std::string>{"one"});
  ta->Close();
  a->Close();
  // Component A is closed, but tb still uses the file, so the file stays open.
  EXPECT_TRUE(IsDatabaseFileOpen(FPath));
  AppendTitles(*tb, {"two"});
  EXPECT_EQ(Walk(*tb), (std::vector<std::string>{"one", "two"}));
  tb->Close();
  b->Close();
  // The file closes only when the last component on it closes.
  EXPECT_FALSE(IsDatabaseFileOpen(FPath));

  std::filesystem::create_directory(File("a"));
  const std::string upper = File("a/DB.adb"), lower = File("a/db.adb");
  MakeDatabase(upper);
  // The test expects these two names to be two files. Each then gets its own database object,
  // which is why both hand out session ID 1 below.
  MakeDatabase(lower);
  TVEVDatabase* u = NewDatabase("Upper", upper);
  TVEVDatabase* l = NewDatabase("Lower", lower);
  TVEVTable* tu = NewTable("Upper");
  TVEVTable* tl = NewTable("Lower");
  tu->Open();
  tl->Open();
  EXPECT_EQ(u->Handle()->SessionID(), 1);
  EXPECT_EQ(l->Handle()->SessionID(), 1);
  AppendTitles(*tu, {"upper only"});
  // A row appended through one file does not show up in the other.
  EXPECT_EQ(tl->RecordCount(), 0);
  EXPECT_EQ(tu->RecordCount(), 1);
  // New record buffers start zeroed: no stale heap bytes can reach the file.
  TVEVMemPtr buffer = tu->Handle()->AllocateRecordBuffer();
  const uint8_t* bytes = buffer.get();
  // Equality means every byte of the new buffer is zero.
  EXPECT_EQ(std::count(bytes, bytes + tu->Handle()->Layout().RecordBufferSize, 0),
            tu->Handle()->Layout().RecordBufferSize);
}

// A connect that fails (a file that is no database, a file that is missing) leaves the component
// disconnected and no database object behind: the next attempt starts afresh.
TEST_F(LocalTableTest, FailedConnectLeavesNothingRegistered) {
  const std::string bad = File("bad.adb"), missing = File("missing.adb");
  // The file is a single repeated byte, so it exists but is not a database. `missing` is never
  // created.
  test::WriteFileBytes(bad, std::vector<uint8_t>(8192, 0x5A));
  for (const std::string& path : {bad, missing}) {
    SCOPED_TRACE(path);
    // The two paths differ in length, so each loop pass registers a distinct component name.
    TVEVDatabase* db = NewDatabase("Bad" + std::to_string(path.size()), path);
    EXPECT_ANY_THROW(db->Open());
    EXPECT_FALSE(db->Connected());
    // The failed open must not leave the file held open.
    EXPECT_FALSE(IsDatabaseFileOpen(path));
  }
  std::filesystem::remove(bad);
  // The same path, now made a real database, connects. This shows the failed attempt left nothing
  // registered behind.
  MakeDatabase(bad);
  TVEVDatabase* db = NewDatabase("Good", bad);
  db->Open();
  EXPECT_TRUE(IsDatabaseFileOpen(bad));
}

TEST_F(LocalTableTest, EditingWritesThroughToTheFile) {
  TVEVDatabase* db = NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  table->Open();
  EXPECT_EQ(table->Comment(), u"the items");
  for (int expected = 1; expected <= 3; ++expected) {
    table->Append();
    table->FieldByName("Title").SetAsString("row " + std::to_string(expected));
    table->Post();
    // The autoincrement IDs run 1, 2, 3 in append order.
    EXPECT_EQ(table->FieldByName("ID").AsInteger(), expected);
  }
  // Setting a field outside the insert and edit states is refused, and the check compares the
  // error's code.
  EXPECT_EQ(CodeOf([&] { table->FieldByName("Title").SetAsString("x"); }),
            err::DataSetNotEditing.Code);

  // Another session's transaction writes the table: this session's insert in its own
  // transaction is refused, and the dataset stays in insert state with its values.
  TVEVTableSession other(Params(FPath));
  // The other session's row stays uncommitted until its Commit below. It is counted in the ID that
  // the later "mine" row ends up with.
  other.StartTransaction();
  {
    TVEVTableCursor rows(other, u"Items");
    rows.SetField(rows.FieldNo(u"Title"), "theirs");
    rows.Insert();
  }
  db->StartTransaction();
  table->Append();
  table->FieldByName("Title").SetAsString("mine");
  try {
    table->Post();
    ADD_FAILURE() << "the insert went through beside another transaction's writer";
  } catch (const EDatabaseError& e) {
    // `rfind(prefix, 0) == 0` is a starts-with test. The message must begin with this text, CRLF
    // included, whatever follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Error adding record, table name = Items, InMemory = 0, "
                                          "Temporary = 0\r\n",
                                          0),
              0u)
        << e.what();
  }
  // The refused post leaves the dataset in insert state with its value kept, so the same Post can
  // succeed once the other transaction has committed.
  EXPECT_EQ(table->State(), dsInsert);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "mine");
  other.Commit();
  table->Post();
  db->Commit();
  EXPECT_EQ(table->FieldByName("ID").AsInteger(), 5);

  // Edit and delete, then the values of every date, time and floating type through the file.
  table->First();
  table->Edit();
  table->FieldByName("Title").SetAsString("first");
  // The engine's day number minus kDateDelta gives the framework's date value. The date is a leap
  // day.
  const double day = *EncodeVEVDate(2024, 2, 29) - kDateDelta;
  // 13:14:15.5 is 47655.5 seconds, taken as a fraction of a day.
  const double clock = (13.0 * 3600 + 14 * 60 + 15.5) / 86400.0;
  table->FieldByName("Day").SetAsDateTime(day);
  table->FieldByName("Clock").SetAsDateTime(clock);
  table->FieldByName("Stamp").SetAsDateTime(day + clock);
  table->FieldByName("Ratio").SetAsFloat(0.1);
  table->FieldByName("Wide").SetAsFloat(1.0 / 3.0);
  table->Post();
  table->Next();
  // Next moves to the second row, "row 2", and that is the row deleted. This is why the walk after
  // reopening lacks it.
  table->Delete();
  table->Close();
  db->Close();

  table->Open();
  EXPECT_EQ(Walk(*table), (std::vector<std::string>{"first", "row 3", "theirs", "mine"}));
  table->First();
  EXPECT_DOUBLE_EQ(table->FieldByName("Day").AsDateTime(), day);
  // The tolerance is half a millisecond, because times are kept to whole milliseconds.
  EXPECT_NEAR(table->FieldByName("Clock").AsDateTime(), clock, 0.5 / 86400000.0);
  EXPECT_NEAR(table->FieldByName("Stamp").AsDateTime(), day + clock, 0.5 / 86400000.0);
  // Ratio is SINGLE, so 0.1 comes back as the float nearest 0.1, widened to double, not as the
  // double 0.1.
  EXPECT_EQ(table->FieldByName("Ratio").AsFloat(), static_cast<double>(0.1f));
  EXPECT_DOUBLE_EQ(table->FieldByName("Wide").AsFloat(), 1.0 / 3.0);
  EXPECT_TRUE(table->FieldByName("Day").IsNull() == false);
  table->Next();
  // The second row never had Day set, so it reads as null.
  EXPECT_TRUE(table->FieldByName("Day").IsNull());
  table->Close();
  table->SetReadOnly(true);
  table->Open();
  // On a read-only dataset CanModify is false, so both entering the insert state and entering the
  // edit state raise errors.
  EXPECT_THROW(table->Append(), EDatabaseError);
  EXPECT_THROW(table->Edit(), EDatabaseError);
}

// Navigation, record numbers and bookmarks over real rows, and the fall-backs of a refresh when
// another dataset deleted the row this one stands on.
TEST_F(LocalTableTest, NavigationBookmarksAndRefreshAfterAnotherDatasetDeleted) {
  NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  // Two table components share one database component. `other` must refresh to see the rows
  // appended through `table`.
  TVEVTable* other = NewTable("Master");
  table->Open();
  other->Open();
  AppendTitles(*table, {"a", "b", "c", "d", "e"});
  const std::vector<std::string> all{"a", "b", "c", "d", "e"};
  EXPECT_EQ(Walk(*table), all);
  EXPECT_EQ(Walk(*table, true), std::vector<std::string>(all.rbegin(), all.rend()));
  EXPECT_EQ(table->RecordCount(), 5);
  int64_t expected = 1;
  // Record numbers start at 1 and follow walk order.
  for (table->First(); !table->Eof(); table->Next()) EXPECT_EQ(table->RecNo(), expected++);
  table->SetRecNo(3);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "c");
  // The bookmark still finds "c" after moving to the last record.
  const TBookmark c = table->GetBookmark();
  table->Last();
  table->GotoBookmark(c);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "c");

  struct TCase {
    const char* Delete;      // the row both stand on, deleted by the other dataset
    const char* Afterwards;  // where a refresh leaves this one
  };
  // In the first case "c" is deleted, and the refresh moves on to the next row, "d". Then "e", now
  // the last row, is deleted; with no next row, the refresh falls back to the previous one, "d"
  // again.
  for (const TCase& step : {TCase{"c", "d"}, TCase{"e", "d"}}) {
    SCOPED_TRACE(step.Delete);
    table->First();
    while (table->FieldByName("Title").AsString() != step.Delete) table->Next();
    // The refresh lets `other` see the current rows, including the previous pass's deletion,
    // before it looks for the row.
    other->Refresh();
    other->First();
    while (other->FieldByName("Title").AsString() != step.Delete) other->Next();
    other->Delete();
    table->Refresh();
    EXPECT_EQ(table->FieldByName("Title").AsString(), step.Afterwards);
  }
  EXPECT_EQ(Walk(*table), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(table->RecordCount(), 3);
}

// A table component with an index name walks, numbers and finds its rows in that index's order.
TEST_F(LocalTableTest, ATableComponentFollowsItsIndex) {
  {
    // The index is added in its own session, which is closed before any component opens the file.
    TVEVTableSession session(Params(FPath));
    TVEVIndexDef index;
    index.SetName(u"ByTitle");
    index.FIndexColumns.emplace_back(u"Title", true, true);
    session.AddIndex(u"Items", index);
  }
  NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  table->IndexName = u"ByTitle";
  table->Open();
  AppendTitles(*table, {"b", "D", "a", "c", "E"});
  // In the expected order, letters run descending and letter case is ignored.
  const std::vector<std::string> ordered{"E", "D", "c", "b", "a"};
  EXPECT_EQ(Walk(*table), ordered);
  EXPECT_EQ(Walk(*table, true), std::vector<std::string>(ordered.rbegin(), ordered.rend()));
  // Record numbers count in index order, so record 2 is "D".
  table->SetRecNo(2);
  EXPECT_EQ(table->FieldByName("Title").AsString(), "D");
  EXPECT_EQ(table->RecNo(), 2);
  table->Next();
  EXPECT_EQ(table->FieldByName("Title").AsString(), "c");
}

// Memo, BLOB and wide memo values through streams: written in the insert and edit states, read
// back after reopening; an empty value is NULL; one writer per field, readers beside it; nothing
// is written through a read-only dataset or outside the editing states.
TEST_F(LocalTableTest, BlobAndMemoFieldsThroughStreams) {
  {
    // The Media table is created in a session of its own, closed at the end of the block.
    TVEVTableSession session(Params(FPath));
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    ParseColumnSpec("ID AUTOINC, Notes MEMO, Photo BLOB, Text WIDEMEMO", fields, constraints);
    session.CreateTable(u"Media", fields, {}, constraints);
  }
  TVEVDatabase* db = NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master", "Media");
  table->Open();
  // The stream is destroyed when the lambda returns. That closes the field's value and, for a
  // writer, writes it back into the record buffer.
  auto write = [&](const char* field, const std::string& bytes) {
    auto stream = table->CreateBlobStream(table->FieldByName(field), TBlobStreamMode::bmWrite);
    stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  };
  // The buffer is sized from the stream. A short read fails the check.
  auto read = [&](const char* field) {
    auto stream = table->CreateBlobStream(table->FieldByName(field), TBlobStreamMode::bmRead);
    std::string bytes(static_cast<size_t>(stream->Size()), '\0');
    EXPECT_EQ(stream->Read(bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
    return bytes;
  };
  std::string photo(70000, '\0');
  // A varying byte pattern makes the read-back compare content, not only length.
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7 % 251);

  // No record is being inserted or edited yet, so opening a writer is refused.
  EXPECT_EQ(CodeOf([&] { write("Notes", "x"); }), err::DataSetBlobNotEditing.Code);
  table->Append();
  write("Notes", "first notes");
  write("Photo", photo);
  table->SetWideMemoField(table->FieldByName("Text"), u"Grüße, 世界");
  {
    // The writer stays open for the whole block. A second writer on the same field is refused,
    // while readers may still open beside it.
    auto writer =
        table->CreateBlobStream(table->FieldByName("Notes"), TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(CodeOf([&] {
                table->CreateBlobStream(table->FieldByName("Notes"), TBlobStreamMode::bmWrite);
              }),
              err::CursorBlobAlreadyOpen.Code);
    auto r1 = table->CreateBlobStream(table->FieldByName("Notes"), TBlobStreamMode::bmRead);
    auto r2 = table->CreateBlobStream(table->FieldByName("Notes"), TBlobStreamMode::bmRead);
    // The writer has written nothing, so readers still see the 11 bytes of "first notes".
    EXPECT_EQ(r1->Size(), 11);
    // A read-mode stream refuses both writes and size changes.
    EXPECT_EQ(CodeOf([&] { r2->Write("y", 1); }), err::BlobStreamReadOnlyWrite.Code);
    EXPECT_EQ(CodeOf([&] { r2->SetSize(0); }), err::BlobStreamReadOnlySize.Code);
  }
  // Every stream of the block has been destroyed before Post.
  table->Post();
  table->Append();
  // An empty value is posted as NULL.
  write("Notes", "");
  table->Post();
  EXPECT_TRUE(table->FieldByName("Notes").IsNull());
  table->Close();
  db->Close();

  table->Open();
  table->First();
  EXPECT_EQ(read("Notes"), "first notes");
  EXPECT_EQ(read("Photo"), photo);
  EXPECT_EQ(table->GetWideMemoField(table->FieldByName("Text")), u"Grüße, 世界");
  table->Edit();
  write("Notes", "changed");
  // Empty wide-memo text stores NULL, and that is checked after reopening.
  table->SetWideMemoField(table->FieldByName("Text"), u"");
  table->Post();
  table->Next();
  EXPECT_TRUE(table->FieldByName("Notes").IsNull());
  // A NULL field reads as an empty stream.
  EXPECT_EQ(read("Notes"), "");
  table->Close();
  table->Open();
  EXPECT_EQ(read("Notes"), "changed");
  EXPECT_EQ(read("Photo"), photo);
  EXPECT_TRUE(table->FieldByName("Text").IsNull());
  table->Close();
  table->SetReadOnly(true);
  table->Open();
  // A read-only dataset refuses to open a writer, but reading still works.
  EXPECT_EQ(CodeOf([&] {
              table->CreateBlobStream(table->FieldByName("Notes"), TBlobStreamMode::bmWrite);
            }),
            err::DataSetBlobWriteReadOnly.Code);
  EXPECT_EQ(read("Notes"), "changed");
  table->Close();
  db->Close();
  // Values replaced and cleared gave their pages back.
  TVEVTableSession session(Params(FPath));
  // Data pages must be consistent after the values were replaced and cleared.
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

// Field values as engine values (cast to the field's type on the way in), and a saved cursor
// position that brings the cursor back to its record.
TEST_F(LocalTableTest, FieldValuesAsEngineValuesAndSavedPositions) {
  NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  table->Open();
  AppendTitles(*table, {"a", "b"});
  table->Append();
  // `none` is never set, so assigning it makes Stamp null.
  TVEVVariant title, day, ratio, none;
  title.SetAsString("via value");
  day.SetAsTDate(*EncodeVEVDate(2001, 9, 11) - kDateDelta);
  ratio.SetAsInteger(3);  // cast to the single field
  table->SetFieldValue(table->FieldByName("Title"), title);
  table->SetFieldValue(table->FieldByName("Day"), day);
  table->SetFieldValue(table->FieldByName("Ratio"), ratio);
  table->SetFieldValue(table->FieldByName("Stamp"), none);
  table->Post();
  EXPECT_EQ(table->GetFieldValue(table->FieldByName("Title")).AsString(), "via value");
  EXPECT_DOUBLE_EQ(table->GetFieldValue(table->FieldByName("Day")).AsTDate(), day.AsTDate());
  EXPECT_DOUBLE_EQ(table->GetFieldValue(table->FieldByName("Ratio")).AsDouble(), 3.0);
  EXPECT_TRUE(table->GetFieldValue(table->FieldByName("Stamp")).IsNull());
  EXPECT_EQ(table->FieldByName("Title").AsString(), "via value");
  // After Post the dataset has left the editing state, so engine values are refused too.
  EXPECT_EQ(CodeOf([&] { table->SetFieldValue(table->FieldByName("Title"), title); }),
            err::DataSetNotEditing.Code);

  table->First();
  table->Next();
  TVEVCursor& cursor = *table->Handle();
  // The saved position brings the cursor back to "b" after it moves to the last record.
  const TVEVCursor::TSavedPosition saved = cursor.SavePosition();
  cursor.InternalLast();
  cursor.RestorePosition(saved);
  // The cursor is given a buffer of its own to read into. GetFieldData takes a zero-based field
  // index, hence FieldNo() - 1.
  TVEVMemPtr buffer = cursor.AllocateRecordBuffer();
  cursor.UseRecordBuffer(buffer.get());
  ASSERT_EQ(cursor.GetRecordBuffer(grmCurrent), grrOK);
  // 41 bytes hold VARCHAR(40) plus a terminator.
  char text[41] = {};
  ASSERT_TRUE(cursor.GetFieldData(table->FieldByName("Title").FieldNo() - 1, text, buffer.get()));
  EXPECT_STREQ(text, "b");
  // The cursor lets go of the local buffer before that buffer is freed at the end of the scope.
  cursor.UseRecordBuffer(nullptr);
}

// Renaming, emptying, dropping and asking for a table through a closed table component; renaming
// and dropping are refused inside a transaction and change nothing.
TEST_F(LocalTableTest, TableOperationsOnDisk) {
  TVEVDatabase* db = NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  table->Open();
  AppendTitles(*table, {"kept"});
  table->Close();
  db->Open();
  // Inside a transaction, rename and drop are both refused with their own codes. After the
  // rollback the table is unchanged.
  db->StartTransaction();
  EXPECT_EQ(CodeOf([&] { table->RenameTable(std::string("Renamed")); }),
            err::CursorRenameTableInTransaction.Code);
  EXPECT_EQ(CodeOf([&] { table->DeleteTable(); }), err::CursorDeleteTableInTransaction.Code);
  db->Rollback();
  EXPECT_TRUE(table->Exists());
  // Renaming also changes the component's TableName.
  table->RenameTable(std::string("Renamed"));
  EXPECT_EQ(Utf16ToUtf8(table->TableName()), "Renamed");
  EXPECT_TRUE(table->Exists());
  TVEVTable* old = NewTable("Master", "Items");
  // A component still naming the old table finds nothing, and emptying it is refused as not found.
  EXPECT_FALSE(old->Exists());
  EXPECT_EQ(CodeOf([&] { old->EmptyTable(); }), err::CursorEmptyTableNotFound.Code);
  table->Open();
  EXPECT_EQ(Walk(*table), std::vector<std::string>{"kept"});
  table->Close();
  // The table is emptied through the closed component, and its row is gone after reopening.
  table->EmptyTable();
  table->Open();
  EXPECT_EQ(table->RecordCount(), 0);
  table->Close();
  // The registered table object sees the other dataset's cursor: no drop under it.
  TVEVTable* reader = NewTable("Master", "Renamed");
  reader->Open();
  // Another dataset holds the table open, so the drop and the rename raise the engine exception,
  // not the component's database error.
  EXPECT_THROW(table->DeleteTable(), EVEVException);
  EXPECT_THROW(table->RenameTable(std::string("Again")), EVEVException);
  reader->Close();
  EXPECT_TRUE(table->Exists());
  table->DeleteTable();
  EXPECT_FALSE(table->Exists());
  // Dropping the same table again is refused as not found.
  EXPECT_EQ(CodeOf([&] { table->DeleteTable(); }), err::CursorDeleteTableNotFound.Code);
}

// The component's backup operations: a backup of its closed file with progress, what the
// backup says, a restore over the file, and the refusals (open database, empty names, memory
// databases, a wrong password as the component's database error).
TEST_F(LocalTableTest, ComponentBacksUpAndRestoresItsFile) {
  TVEVDatabase* db = NewDatabase("Master", FPath);
  TVEVTable* table = NewTable("Master");
  table->Open();
  AppendTitles(*table, {"kept"});
  const std::string backup = File("master.vbk");
  // A backup is refused while the database is open.
  EXPECT_THROW(db->Backup(backup), EDatabaseError);  // open
  table->Close();
  db->Close();
  // The file's bytes are kept so they can be compared after the restore.
  const std::vector<uint8_t> before = test::ReadFileBytes(FPath);
  db->BackupParams.CompressionAlgorithm = 1;
  db->BackupParams.CompressionMode = 9;
  db->BackupParams.Description = "before the change";
  db->BackupParams.CryptoParams.CryptoAlgorithm = craBlowfish;
  db->BackupParams.CryptoParams.Password = "pw";
  std::vector<TVEVDatabaseOperation> seen;
  // Every reported operation is recorded. The last one tells which operation ran.
  db->OnProgress = [&](TVEVDatabase&, double, TVEVDatabaseOperation operation, bool&) {
    seen.push_back(operation);
  };
  db->Backup(backup);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), dbopBackup);
  EXPECT_TRUE(db->IsVozozerozBackupFile(backup));
  // The backup file is recognised as one, and the database file is not.
  EXPECT_FALSE(db->IsVozozerozBackupFile(FPath));
  EXPECT_TRUE(db->IsVozozerozBackupFileCryptoParamsValid(backup));
  std::vector<std::string> tables;
  const TVEVBackupInfo info = db->GetBackupInfo(backup, &tables);
  EXPECT_EQ(tables, std::vector<std::string>{"Items"});
  EXPECT_EQ(info.Description, u"before the change");
  EXPECT_TRUE(info.EncryptedByPassword);

  table->Open();
  AppendTitles(*table, {"after the backup"});
  table->Close();
  db->Close();
  db->Restore("", u"" + Utf8ToUtf16(backup));
  EXPECT_EQ(seen.back(), dbopRestore);
  // The restore brings back the exact bytes from before the backup, dropping the row appended
  // after it.
  EXPECT_EQ(test::ReadFileBytes(FPath), before);
  table->Open();
  EXPECT_EQ(Walk(*table), std::vector<std::string>{"kept"});
  table->Close();
  db->Close();

  db->BackupParams.CryptoParams.Password = "wrong";
  // With the wrong password the backup's crypto check fails and the restore is refused.
  EXPECT_FALSE(db->IsVozozerozBackupFileCryptoParamsValid(backup));
  EXPECT_THROW(db->Restore(backup), EDatabaseError);
  // Each empty file name has its own error code.
  EXPECT_EQ(CodeOf([&] { db->Backup(""); }), err::BackupFileNameEmpty.Code);
  EXPECT_EQ(CodeOf([&] { db->Restore(""); }), err::RestoreFileNameEmpty.Code);
  EXPECT_EQ(CodeOf([&] { db->GetBackupInfo("", nullptr); }), err::BackupInfoFileNameEmpty.Code);
  TVEVDatabase* memory = NewDatabase("Mem", "");
  memory->SetInMemory(true);
  // A memory database has no file, and its backup is refused.
  EXPECT_THROW(memory->Backup(backup), EDatabaseError);
}

}  // namespace
}  // namespace vev
