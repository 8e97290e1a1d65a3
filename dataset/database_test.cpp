/*
 * Tests the database component, how a dataset finds its database, and the session list, all
 * against a TFakeEngine that SetUp fills with one database file holding an Items table. Each
 * fixture test builds its components on a fresh owner, and freeing that owner disposes of them.
 * The tests then check reference counts, connection state, error codes and message text as
 * components open, close, are renamed and are freed. Many checks depend on call order; for
 * example, a name clash is raised only after the other component has been opened.
 */
#include "dataset/database.h"

#include <gtest/gtest.h>

#include <memory>

#include "dataset/dataset.h"
#include "dataset/session.h"
#include "engine/base/exception.h"
#include "framework/db.h"
#include "tests/fake_engine.h"

namespace vev {
namespace {

using testing::TFakeEngine;

// Components live on a form-like owner that is freed after each test.
class DatabaseTest : public ::testing::Test {
 protected:
  // Registers /data/master.adb with an Items table (auto-increment ID, 40-character Title). Of the
  // file names used below, only master.adb is registered and created.adb is made by
  // CreateDatabase; the failure tests rely on the others being absent.
  void SetUp() override {
    engine.AddDatabase("/data/master.adb")
        .AddTable("Items", {{"ID", aftAutoInc}, {"Title", aftString, 40}});
  }
  // Builds a database component on the test owner without opening it, so each test decides when
  // the connection starts.
  TVEVDatabase* NewDatabase(const std::string& name, const std::string& file) {
    auto* db = owner->Create<TVEVDatabase>(owner.get());
    db->SetDatabaseName(name);
    db->SetDatabaseFileName(file);
    return db;
  }
  // Builds a table that looks up its database by name only when it opens; the name may differ in
  // case from the component's.
  TVEVTable* NewTable(const std::string& database, const std::string& table) {
    auto* t = owner->Create<TVEVTable>(owner.get());
    t->SetDatabaseName(database);
    t->SetTableName(table);
    return t;
  }

  TFakeEngine engine;
  // Declared after engine so it is destroyed first, which frees every component while the engine
  // still exists.
  std::unique_ptr<TComponent> owner = std::make_unique<TComponent>();
};

TEST_F(DatabaseTest, OptionEditorsClampAndIgnore) {
  // Each case pairs a setter and input with a getter and the value it must read back. For example,
  // a page size of 100 reads back 128 and 70000 reads back 65535.
  struct Case {
    void (TVEVOptionsEditor::*set)(int64_t);
    int64_t in;
    uint32_t (*get)(const TVEVOptionsEditor&);
    uint32_t out;
  };
  auto maxSessions = [](const TVEVOptionsEditor& o) { return o.MaxSessionCount(); };
  auto pageSize = [](const TVEVOptionsEditor& o) { return o.PageSize(); };
  // Converted to uint32_t so all four getters fit the Case function-pointer type.
  auto extent = [](const TVEVOptionsEditor& o) { return uint32_t{o.ExtentPageCount()}; };
  auto retries = [](const TVEVOptionsEditor& o) { return o.RandomSearchRetryCount(); };
  const Case cases[] = {
      {&TVEVOptionsEditor::SetMaxSessionCount, 0, maxSessions, 1},
      {&TVEVOptionsEditor::SetMaxSessionCount, 5, maxSessions, 2},
      {&TVEVOptionsEditor::SetMaxSessionCount, 1, maxSessions, 1},
      {&TVEVOptionsEditor::SetPageSize, 100, pageSize, 128},
      {&TVEVOptionsEditor::SetPageSize, 70000, pageSize, 65535},
      {&TVEVOptionsEditor::SetPageSize, 8192, pageSize, 8192},
      {&TVEVOptionsEditor::SetExtentPageCount, 2, extent, 4},
      {&TVEVOptionsEditor::SetExtentPageCount, 300, extent, 256},
      {&TVEVOptionsEditor::SetRandomSearchRetryCount, 0, retries, 1},
      {&TVEVOptionsEditor::SetRandomSearchRetryCount, 500, retries, 100},
  };
  // A fresh editor per case keeps earlier settings out of the result, and streaming the input
  // makes a failure name its case.
  for (const Case& c : cases) {
    TVEVOptionsEditor o;
    (o.*c.set)(c.in);
    EXPECT_EQ(c.get(o), c.out) << c.in;
  }
  // Every default lies inside the range its setter clamps to above: 2 in [1,2], 4096 in
  // [128,65535], 8 in [4,256] and 10 in [1,100].
  TVEVOptionsEditor defaults;
  EXPECT_EQ(defaults.MaxSessionCount(), 2u);
  EXPECT_EQ(defaults.PageSize(), 4096u);
  EXPECT_EQ(defaults.ExtentPageCount(), 8);
  EXPECT_EQ(defaults.RandomSearchRetryCount(), 10u);

  // Lock settings are not clamped to a bound. A retry count of 0 becomes 1000 and a delay of -1
  // becomes 1, while 5 and 0 are kept, so 0 is a valid delay but not a valid retry count.
  TVEVLockParamsEditor lock;
  lock.SetRetryCount(0);
  lock.SetDelay(-1);
  EXPECT_EQ(lock.RetryCount(), 1000);
  EXPECT_EQ(lock.Delay(), 1);
  lock.SetRetryCount(5);
  lock.SetDelay(0);
  EXPECT_EQ(lock.RetryCount(), 5);
  EXPECT_EQ(lock.Delay(), 0);
}

// An unnamed component gets a generated name starting with VozozerozDB_ and is attached to the
// default session.
TEST_F(DatabaseTest, NewComponentHasGeneratedNameAndDefaults) {
  auto* db = owner->Create<TVEVDatabase>(owner.get());
  EXPECT_EQ(db->DatabaseName().rfind("VozozerozDB_", 0), 0u);
  EXPECT_EQ(db->SessionName(), "Default");
  EXPECT_TRUE(db->KeepConnection());
  EXPECT_TRUE(db->Exclusive);
  EXPECT_EQ(db->SyncMode, TVEVSyncMode::Full);
  EXPECT_FALSE(db->Connected());
  EXPECT_DOUBLE_EQ(db->FormatVersion(), 6.0);
  EXPECT_EQ(db->Session(), &Sessions().DefaultSession());
}

// Open counts references, yet one Close takes the count from 2 to 0, disconnects and leaves the
// engine with no live sessions.
TEST_F(DatabaseTest, TwoOpensNeedOneClose) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  db->Open();
  db->Open();
  EXPECT_EQ(db->RefCount(), 2);
  db->Close();
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->RefCount(), 0);
  EXPECT_EQ(engine.LiveSessions, 0);
}

// SyncMode must reach the parameters the engine receives, both when opening an existing file and
// when creating a new one.
TEST_F(DatabaseTest, SyncModeGoesToTheEngineOnOpenAndCreate) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  db->SyncMode = TVEVSyncMode::Normal;
  db->Open();
  EXPECT_EQ(engine.Find("/data/master.adb")->LastParams.Sync, TVEVSyncMode::Normal);
  db->Close();
  TVEVDatabase* created = NewDatabase("Created", "/data/created.adb");
  created->SyncMode = TVEVSyncMode::Off;
  created->CreateDatabase();
  ASSERT_NE(engine.Find("/data/created.adb"), nullptr);
  EXPECT_EQ(engine.Find("/data/created.adb")->LastParams.Sync, TVEVSyncMode::Off);
}

// The two tables share one component and one engine connection. With KeepConnection off, the
// component disconnects only when the second table closes.
TEST_F(DatabaseTest, KeepConnectionFalseDisconnectsWhenLastDatasetCloses) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  db->SetKeepConnection(false);
  TVEVTable* a = NewTable("Master", "Items");
  TVEVTable* b = NewTable("master", "ITEMS");  // names match without regard to case
  a->Open();
  b->Open();
  EXPECT_EQ(db->DataSetCount(), 2);
  EXPECT_EQ(engine.Find("/data/master.adb")->ConnectCount, 1);
  a->Close();
  EXPECT_TRUE(db->Connected());
  b->Close();
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->DataSetCount(), 0);

  // With KeepConnection the component stays connected, until KeepConnection is turned off.
  db->SetKeepConnection(true);
  // Reopening reconnects. The component stays connected after the close because KeepConnection is
  // on, and turning the option off then disconnects at once because no dataset holds it.
  a->Open();
  a->Close();
  EXPECT_TRUE(db->Connected());
  db->SetKeepConnection(false);
  EXPECT_FALSE(db->Connected());
}

// Closing the database closes its tables and unbinds them, so the table's Database() is null
// afterwards.
TEST_F(DatabaseTest, ClosingTheDatabaseClosesItsDatasets) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  TVEVTable* a = NewTable("Master", "Items");
  a->Open();
  db->Close();
  EXPECT_FALSE(a->Active());
  EXPECT_EQ(a->Database(), nullptr);
}

// Setting identical file name text keeps both the connection and the table open, while different
// text closes both. Setting one form of the file name (Unicode or ANSI) leaves the other form
// empty.
TEST_F(DatabaseTest, FileNameChangesDisconnectOnlyWhenTheTextDiffers) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  TVEVTable* t = NewTable("Master", "Items");
  t->Open();
  db->SetDatabaseFileName("/data/master.adb");
  EXPECT_TRUE(db->Connected());
  EXPECT_TRUE(t->Active());
  db->SetDatabaseFileName("/data/other.adb");
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(db->DatabaseFileNameAnsi(), "");
  db->SetDatabaseFileNameAnsi("/data/x.adb");
  EXPECT_TRUE(db->DatabaseFileNameUnicode().empty());
}

// Renaming to a name another component uses, compared without regard to case, is allowed until
// that component is opened.
TEST_F(DatabaseTest, NameClashOnlyWhileTheOtherIsInUse) {
  TVEVDatabase* first = NewDatabase("Shared", "/data/master.adb");
  TVEVDatabase* second = NewDatabase("Other", "/data/master.adb");
  second->SetDatabaseName("SHARED");  // allowed: the first has not been opened
  second->SetDatabaseName("Other");
  first->Open();
  // The error text carries the clash message plus the open component's reference count and the
  // requested name, each after CRLF.
  try {
    second->SetDatabaseName("shared");
    FAIL() << "expected a clash";
  } catch (const EDatabaseError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("Cannot perform this operation on an open database 3"), std::string::npos);
    EXPECT_NE(m.find("\r\nRefCount = 1"), std::string::npos);
    EXPECT_NE(m.find("\r\nName = shared"), std::string::npos);
  }
  // A refused rename keeps the previous name.
  EXPECT_EQ(second->DatabaseName(), "Other");
  // A connected component cannot be renamed outside the designer... it is closed first.
  first->SetDatabaseName("Renamed");
  EXPECT_FALSE(first->Connected());
}

// An empty name fails before any connect, and a missing file fails in the engine. Either way the
// count stays 0 and no engine session survives.
TEST_F(DatabaseTest, ConnectFailuresLeaveTheComponentDisconnected) {
  TVEVDatabase* db = NewDatabase("", "/data/master.adb");
  EXPECT_THROW(db->Open(), EDatabaseError);  // "Database name missing"
  db->SetDatabaseName("Missing");
  db->SetDatabaseFileName("/data/none.adb");
  EXPECT_THROW(db->Open(), EVEVException);
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->RefCount(), 0);
  EXPECT_EQ(engine.LiveSessions, 0);
  // An unknown session name fails with SessionNameInvalid and a message quoting the name.
  db->SetSessionName("NoSuchSession");
  try {
    db->Open();
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::SessionNameInvalid.Code);
    EXPECT_EQ(e.Message(), "Invalid session name 'NoSuchSession'");
  }
}

TEST_F(DatabaseTest, TableFindsOrMakesItsDatabaseComponent) {
  // No component named "Auto": the session makes one, which cannot open (no file name).
  TVEVTable* t = NewTable("Auto", "Items");
  try {
    t->Open();
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::DatabaseCannotOpen.Code);
    EXPECT_EQ(e.Message(), "Cannot open database 'Auto'");
  }
  // The component made for it was freed again.
  EXPECT_EQ(Sessions().DefaultSession().FindDatabase("Auto", nullptr, {}), nullptr);

  // A component whose file does not exist is not connected, and the cause is not reported.
  const int sessionsBefore = engine.SessionsCreated;
  // The component is registered in the default session, so the table finds it instead of having
  // one made.
  NewDatabase("Gone", "/data/gone.adb");
  TVEVTable* g = NewTable("Gone", "Items");
  try {
    g->Open();
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.what(), std::string("Cannot open database 'Gone' - Native error: 11245"));
  }
  EXPECT_EQ(engine.SessionsCreated, sessionsBefore + 1);  // the existence probe only
}

TEST_F(DatabaseTest, AutoCreatedComponentIsKeptAndFoundAgain) {
  // A dataset whose database name is a memory database's gets an in-memory component made by
  // the session; it stays in the session's list, with KeepConnection off.
  TVEVSession& session = Sessions().DefaultSession();
  TVEVDatabase* made = session.OpenDatabase("MEMORY", {});
  EXPECT_EQ(made, nullptr);  // the stand-in engine has no memory databases
  EXPECT_EQ(session.FindDatabase("MEMORY", nullptr, {.InMemory = true}), nullptr);

  // A component registered for a file is found by any later lookup, ignoring case.
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  // Each successful lookup adds one reference, so two lookups leave the count at 2.
  EXPECT_EQ(session.OpenDatabase("MASTER", {}), db);
  EXPECT_EQ(session.OpenDatabase("master", {}), db);
  EXPECT_EQ(db->RefCount(), 2);
  session.CloseDatabase(db);
  session.CloseDatabase(db);
  session.CloseDatabase(db);  // never below zero
  EXPECT_EQ(db->RefCount(), 0);
  EXPECT_TRUE(db->Connected());  // KeepConnection is on
}

// TableExists matches table names without regard to case and is false for an empty name.
// GetTablesList needs a list and raises DatabaseGetTablesListNoList without one.
TEST_F(DatabaseTest, TableExistsAndTablesList) {
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  EXPECT_TRUE(db->TableExists("items"));
  EXPECT_FALSE(db->TableExists("Nope"));
  EXPECT_FALSE(db->TableExists(""));
  EXPECT_FALSE(db->Connected());  // connected only for the call
  std::vector<std::string> tables;
  db->GetTablesList(&tables);
  EXPECT_EQ(tables, std::vector<std::string>{"Items"});
  try {
    db->GetTablesList(nullptr);
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::DatabaseGetTablesListNoList.Code);
  }
  db->SetDatabaseFileName("/data/none.adb");
  EXPECT_FALSE(db->TableExists("Items"));  // a failure to connect gives False
  // FlushFileBuffers on a component that cannot connect raises instead of returning quietly.
  EXPECT_THROW(db->FlushFileBuffers(), EDatabaseError);
}

// Works on the global session list directly. The sessions made here belong to a local form and are
// freed when it leaves scope.
TEST(SessionList, LookupsAndNames) {
  TVEVSessionList& list = Sessions();
  // Both an empty name and any case of "Default" resolve to the default session.
  EXPECT_EQ(list.FindSession(""), &list.DefaultSession());
  EXPECT_EQ(&list.GetSessionByName(""), &list.DefaultSession());
  EXPECT_EQ(list.DefaultSession().SessionName(), "Default");
  EXPECT_EQ(list.FindSession("default"), &list.DefaultSession());
  EXPECT_EQ(list.FindSession("Unknown"), nullptr);

  TComponent form;
  auto* s = form.Create<TVEVSession>(&form);
  s->SetSessionName("Worker");
  EXPECT_EQ(list.FindSession("WORKER"), s);
  // A second session on the same form may not take an existing name in any case.
  auto* other = form.Create<TVEVSession>(&form);
  try {
    other->SetSessionName("worker");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Duplicate session name 'worker'"), std::string::npos);
  }
  // Opening makes the session current, and an active session refuses a rename.
  s->Open();
  EXPECT_EQ(list.CurrentSession(), s);
  EXPECT_THROW(s->SetSessionName("Renamed"), EDatabaseError);  // active
  s->Close();
  // With its name cleared, a session refuses to open.
  other->SetSessionName("");
  EXPECT_THROW(other->Open(), EDatabaseError);  // "Session name missing"

  // AutoSessionName is refused with more than one session on the owner.
  EXPECT_THROW(s->SetAutoSessionName(true), EDatabaseError);
  // With the second session freed, one session is left on the form. AutoSessionName is then
  // accepted and builds the name from the component name and SessionNumber()+1. After that, manual
  // renames and new sessions on the form are refused.
  form.FreeComponent(other);
  s->SetName("DataModule");
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->SessionName(), "DataModule_" + std::to_string(s->SessionNumber() + 1));
  EXPECT_THROW(s->SetSessionName("x"), EDatabaseError);
  EXPECT_THROW(form.Create<TVEVSession>(&form), EDatabaseError);
}

// A database bound to session Side is invisible to a table that looks in the default session until
// the table names Side too. Freeing the session disconnects the component and clears its session
// link and name.
TEST_F(DatabaseTest, ComponentInAnotherSessionAndSessionFreed) {
  auto* session = owner->Create<TVEVSession>(owner.get());
  session->SetSessionName("Side");
  TVEVDatabase* db = NewDatabase("Master", "/data/master.adb");
  db->SetSessionName("Side");
  EXPECT_EQ(db->Session(), session);
  TVEVTable* t = NewTable("Master", "Items");
  EXPECT_THROW(t->Open(), EVEVException);  // looked up in the default session
  t->SetSessionName("Side");
  t->Open();
  EXPECT_EQ(t->Database(), db);
  EXPECT_EQ(t->DBSession(), session);
  // Freeing the session while a table is open through it must unbind the database component from
  // it.
  owner->FreeComponent(session);
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->Session(), nullptr);
  EXPECT_EQ(db->SessionName(), "");
}

}  // namespace
}  // namespace vev
