/*
 * Exercises the database object through minimal doubles. There is a session with a fixed ID, a
 * table data object that counts its destructions and records the sessions whose locks it was told
 * to drop, and a database whose CreateTableData counts its calls and registers a new test table.
 * The cases cover session ID allocation, the object identifier sequence (uniqueness across
 * threads, raising by loaded metadata, the stop at INT32_MAX), case-insensitive registry look-up
 * and ownership, names with equal checksums, freeing everything at once and the absent views.
 */
#include "engine/database_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/types/table_metadata.h"
#include "engine/types/view_defs.h"

namespace vev {
namespace {

class TTestSession : public TVEVDatabaseSession {
 public:
  explicit TTestSession(int32_t id) : FID(id) {}
  int32_t SessionID() const override { return FID; }

 private:
  int32_t FID;
};

class TTestTableData : public TVEVTableDataBase {
 public:
  // `destroyed` may be null; `state` is what GetTableState and GetTablesInfo later report for this
  // table.
  TTestTableData(std::u16string_view name, int* destroyed, uint32_t state = 0)
      : TVEVTableDataBase(name), FDestroyed(destroyed) {
    FTableState.TableState = state;
  }
  ~TTestTableData() override {
    // Bumps a counter the test owns, so a test can see exactly when the registry or a caller frees
    // the object.
    if (FDestroyed) ++*FDestroyed;
  }
  // Records the session ID instead of dropping locks, so the fan-out of RemoveAllLocks can be
  // checked.
  void RemoveAllLocks(int32_t sessionID) override { FDroppedFor.push_back(sessionID); }
  std::vector<int32_t> FDroppedFor;

 private:
  int* FDestroyed;
};

class TTestDatabase : public TVEVDatabaseData {
 public:
  TVEVTableDataBase* CreateTableData(TVEVCursor*, std::u16string_view tableName) override {
    ++FCreated;
    // Registers through AddTableData so the new object is found and freed like any other; with a
    // null counter its destruction goes uncounted.
    return AddTableData(std::make_unique<TTestTableData>(tableName, nullptr));
  }
  int FCreated = 0;
};

TEST(DatabaseObject, SessionIdIsSmallestFree) {
  TTestDatabase db;
  // With no session connected, the smallest free ID is 1.
  EXPECT_EQ(db.GetNewSessionID(), 1);
  TTestSession s1(1), s2(2), s3(3), s5(5);
  for (auto* s : {&s3, &s1, &s5, &s2}) db.ConnectSession(s);  // connect order does not matter
  // IDs 1, 2, 3 and 5 are taken, so 4 is the first gap.
  EXPECT_EQ(db.GetNewSessionID(), 4);
  EXPECT_EQ(db.SessionsCount(), 4);
  db.DisconnectSession(&s2);
  // Disconnecting session 2 reopens a gap below 4.
  EXPECT_EQ(db.GetNewSessionID(), 2);
  db.DisconnectSession(&s1);
  EXPECT_EQ(db.GetNewSessionID(), 1);
  EXPECT_EQ(db.SessionsCount(), 2);
}

TEST(DatabaseObject, ObjectIdsCountFromOneAndAreUniqueAcrossThreads) {
  TTestDatabase db;
  EXPECT_EQ(db.GetNewObjectId(), 1);
  EXPECT_EQ(db.GetNewObjectId(), 2);
  std::vector<int32_t> a, b;
  auto take = [&db](std::vector<int32_t>& out) {
    for (int i = 0; i < 5000; ++i) out.push_back(db.GetNewObjectId());
  };
  std::thread t1(take, std::ref(a)), t2(take, std::ref(b));
  t1.join();
  t2.join();
  std::set<int32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Two threads taking 5000 each yield 10000 distinct values, so no identifier was handed out
  // twice.
  EXPECT_EQ(all.size(), 10000u);
  // IDs 1 and 2 were taken first, so the threads share exactly 3 through 10002.
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 10002);
}

TEST(DatabaseObject, LoadedIdentifiersRaiseTheSequence) {
  // Definitions made by one database object, stored, and loaded into a fresh one.
  TTestDatabase first;
  TVEVFieldDefs fields;
  TVEVIndexDefs indexes;
  TVEVConstraintDefs constraints;
  fields.AddCreated().SetFieldDefDataType(aftInteger, 0);
  fields.GetDef(0)->SetName(u"A");
  indexes.AddCreated().SetName(u"IX");
  constraints.AddNotNull().FColumnName = u"A";
  // Forty IDs are used up first, so the three definitions receive IDs above 40 and the constraint
  // gets 43.
  for (int i = 0; i < 40; ++i) first.GetNewObjectId();  // the stored ids are large
  AssignNewObjectIds(fields, indexes, constraints, first.ObjectIds());
  EXPECT_EQ(constraints.GetDef(0)->ObjectID(), 43);
  const auto stream = SaveTableMetadata(fields, indexes, constraints, 6.0);

  TTestDatabase second;
  TVEVFieldDefs f2;
  TVEVIndexDefs i2;
  TVEVConstraintDefs c2;
  LoadTableMetadata(stream, 6.0, f2, i2, c2, &second.ObjectIds());
  // Loading saw 43 as the largest stored ID, so the fresh sequence continues at 44 rather than 1.
  EXPECT_EQ(second.GetNewObjectId(), 44);

  // Loading smaller identifiers never lowers the sequence.
  second.RaiseObjectIdSequence(3);
  // 3 is below the current position, so the next ID is still the following one, 45.
  EXPECT_EQ(second.GetNewObjectId(), 45);

  // Sequences loaded from their stream count too.
  TVEVSequenceDefs sequences;
  // The stored sequence's ID, 90, is larger than any seen so far.
  sequences.AddCreated().SetObjectID(90);
  TVEVFieldDefs autoinc;
  auto& id = autoinc.AddCreated();
  id.SetFieldDefDataType(aftAutoInc, 0);
  id.FSequenceDefObjectId = 90;
  TVEVMetaWriter w;
  SaveSequences(w, autoinc, sequences);
  TVEVMetaReader r(w.Data());
  TVEVSequenceDefs loaded;
  LoadSequences(r, loaded, &second.ObjectIds());
  // Loading the sequence stream raised the sequence to 90, so 91 comes next.
  EXPECT_EQ(second.GetNewObjectId(), 91);
}

TEST(DatabaseObject, ObjectIdsStopAtInt32Max) {
  TTestDatabase db;
  // Raising to INT32_MAX - 1 leaves exactly one identifier to hand out.
  db.RaiseObjectIdSequence(INT32_MAX - 1);
  EXPECT_EQ(db.GetNewObjectId(), INT32_MAX);
  try {
    // The call past INT32_MAX must raise SequenceOverflow rather than wrap.
    db.GetNewObjectId();
    FAIL() << "an identifier past Int32 was handed out";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::SequenceOverflow.Code) << e.what();
  }
}

TEST(DatabaseObject, RegistryFindsTablesIgnoringCaseAndOwnsThem) {
  int destroyed = 0;
  {
    TTestDatabase db;
    auto* orders = db.AddTableData(std::make_unique<TTestTableData>(u"Orders", &destroyed, 7));
    db.AddTableData(std::make_unique<TTestTableData>(u"customers", &destroyed, 9));
    // Look-ups ignore case: "ORDERS" finds "Orders", while "Order" is a different name and finds
    // nothing.
    EXPECT_EQ(db.FindTableData(u"ORDERS"), orders);
    EXPECT_TRUE(db.TableExists(nullptr, u"Customers"));
    EXPECT_FALSE(db.TableExists(nullptr, u"Order"));
    EXPECT_EQ(db.GetTableState(u"orders").TableState, 7u);
    EXPECT_EQ(db.GetTableState(u"missing"), TVEVTableState{});
    EXPECT_EQ(db.GetTableState(u""), TVEVTableState{});

    std::vector<std::u16string> names;
    db.GetTablesList(nullptr, names);
    // GetTablesList keeps registration order.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Orders", u"customers"}));
    const auto info = db.GetTablesInfo(true);
    ASSERT_EQ(info.size(), 2u);
    // Sorted ignoring case, "customers" precedes "Orders"; unsorted, registration order stays.
    EXPECT_EQ(info[0].TableName, u"customers");
    EXPECT_EQ(info[0].TableState.TableState, 9u);
    EXPECT_EQ(db.GetTablesInfo(false)[0].TableName, u"Orders");

    // Found tables are not created again.
    EXPECT_EQ(db.FindOrCreateTableData(nullptr, u"orders"), orders);
    auto* created = db.FindOrCreateTableData(nullptr, u"Items");
    // Only "Items" was missing, so CreateTableData ran once.
    EXPECT_EQ(db.FCreated, 1);
    EXPECT_EQ(db.FindTableData(u"items"), created);

    db.RemoveAllLocks(4);
    EXPECT_EQ(static_cast<TTestTableData*>(orders)->FDroppedFor, std::vector<int32_t>{4});

    auto removed = db.RemoveTableData(orders);
    EXPECT_EQ(removed.get(), orders);
    EXPECT_EQ(db.FindTableData(u"Orders"), nullptr);
    // Removing the same pointer a second time finds nothing.
    EXPECT_EQ(db.RemoveTableData(orders), nullptr);
    removed.reset();
    // The removed object is freed by its new owner, not by the registry.
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2) << "the database object frees what is still registered";
}

TEST(DatabaseObject, NamesWithEqualChecksumAreDifferentTables) {
  // Two names whose upper-cased UTF-16LE forms have the same engine CRC-32.
  const std::u16string a = u"PIBSKZJ", b = u"MKSGDFV";
  // Guards the premise: if the two names stopped sharing a checksum, the test would fail here
  // instead of passing trivially.
  ASSERT_EQ(NameChecksum(a), NameChecksum(b));
  TTestDatabase db;
  auto* ta = db.AddTableData(std::make_unique<TTestTableData>(a, nullptr));
  // An equal checksum alone does not match; `b` is not found while only `a` is registered.
  EXPECT_EQ(db.FindTableData(b), nullptr);
  EXPECT_FALSE(db.TableExists(nullptr, b));
  auto* tb = db.AddTableData(std::make_unique<TTestTableData>(b, nullptr));
  EXPECT_EQ(db.FindTableData(a), ta);
  EXPECT_EQ(db.FindTableData(b), tb);
}

TEST(DatabaseObject, FreeAllTableDataMarksAndFreesEveryEntry) {
  int destroyed = 0;
  TTestDatabase db;
  db.AddTableData(std::make_unique<TTestTableData>(u"A", &destroyed));
  db.AddTableData(std::make_unique<TTestTableData>(u"B", &destroyed));
  db.FreeAllTableData();
  // Both objects are destroyed by the call itself, and the registry is left empty.
  EXPECT_EQ(destroyed, 2);
  std::vector<std::u16string> names;
  db.GetTablesList(nullptr, names);
  EXPECT_TRUE(names.empty());
}

TEST(DatabaseObject, BaseHasNoViews) {
  TTestDatabase db;
  const TVEVViewDef view(u"V", u"SELECT 1", TVEVObjectNameArray(), std::nullopt, false, u"");
  struct Case {
    std::function<void()> call;
    const TVEVErrorDef& error;
  };
  for (const auto& c : std::vector<Case>{
           {[&] { db.CreateView(view); }, err::DatabaseObjectCreateViewUnsupported},
           {[&] { db.DropView(u"V", false); }, err::DatabaseObjectDropViewUnsupported}}) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.error.Name;
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), c.error.Code);
      // Both refusals carry the same message text.
      EXPECT_EQ(e.Message(), "Error - operation is not supported");
    }
  }
  EXPECT_EQ(db.FindView(u"V"), nullptr);
  // The base answers its defaults: format version 0 and not encrypted.
  EXPECT_EQ(db.GetFormatVersion(), 0);
  EXPECT_FALSE(db.IsDatabaseEncrypted());
}

}  // namespace
}  // namespace vev
