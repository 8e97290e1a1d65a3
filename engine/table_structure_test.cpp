// Creating, renaming, emptying and dropping tables, seen again by another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/base/exception.h"
#include "engine/disk_table_data.h"
#include "tests/native_error.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// Tests for renaming, emptying and dropping tables and for refusing bad table definitions. Each
// helper opens its own short-lived session and closes it on return, so a step sees only what
// reached the file. InAnotherProcess then rereads the outcome in a forked child, so no cached
// object of this process can answer. Failures are checked by their native error code through
// CodeOf. Page counts from the storage show that emptying and dropping give their pages back and
// that a refused definition writes nothing.
class TableStructureTest : public test::TableTest {
 protected:
  // Runs `check` in a child process on its own sessions; its answer is the child's exit status.
  // Called while this process has no session open.
  static bool InAnotherProcess(const std::function<bool()>& check) {
    // The caller holds no session, so the child gets no open database object from the parent and
    // must read the file itself.
    const pid_t child = fork();
    if (child == 0) {
      bool ok = false;
      try {
        ok = check();
      } catch (...) {
        ok = false;
      }
      // _exit skips the child's static destructors and test teardown. An exception counts as
      // false, and exit status 0 means true.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal is not WIFEXITED and so counts as a failed check.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  int64_t Rows(std::u16string_view name) {
    TVEVTableSession session(Params());
    return TVEVTableCursor(session, name).RecordCount();
  }
  void AddRows(std::u16string_view name, int count) {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, name);
    for (int i = 0; i < count; ++i) {
      table.ClearBuffer();
      // The 300 padding characters make each row big enough that a few hundred rows take many
      // pages.
      SetText(table, "Title", "row " + std::to_string(i) + std::string(300, 'x'));
      table.Insert();
    }
  }
  TVEVTableListItem Item(std::u16string_view name) {
    TVEVTableSession session(Params());
    TVEVTableListItem item;
    // Reads the stored list entry directly, found by name checksum and name; the expectation fails
    // when the table is not listed.
    session.Storage().ReadTablesList([&](TVEVTableListFile& list) {
      EXPECT_TRUE(list.GetTableItemIfExists(NameChecksum(name), name, item));
    });
    return item;
  }
  int32_t FreePages() {
    TVEVTableSession session(Params());
    return session.Storage().GetFreePageCount();
  }
  int32_t TotalPages() {
    TVEVTableSession session(Params());
    return session.Storage().GetTotalPageCount();
  }
};

TEST_F(TableStructureTest, RenameKeepsTheTableAndRefusesATakenName) {
  CreateCollections();
  CreateTable(u"Other", "A INTEGER");
  AddRows(u"Collections", 40);
  const TVEVTableListItem before = Item(u"Collections");
  {
    TVEVTableSession session(Params());
    // "OTHER" differs from "Other" only in case, yet counts as taken, so table names compare
    // ignoring case.
    EXPECT_EQ(CodeOf([&] { session.RenameTable(u"Collections", u"OTHER"); }),
              err::RenameTableNameExists.Code);
    {
      // A cursor open in the same session blocks the rename until it is closed at the end of this
      // scope.
      TVEVTableCursor open(session, u"Collections");
      EXPECT_EQ(CodeOf([&] { session.RenameTable(u"Collections", u"Renamed"); }),
                err::RenameTableInUse.Code);
    }
    session.RenameTable(u"Collections", u"Renamed");
    EXPECT_FALSE(session.TableExists(u"Collections"));
  }
  const TVEVTableListItem after = Item(u"Renamed");
  // Only the name changes: the ID, creation date and metadata page stay, so the table is not
  // rebuilt.
  EXPECT_EQ(after.TableID, before.TableID);
  EXPECT_EQ(after.CreationDate, before.CreationDate);
  EXPECT_EQ(after.MetaDataFilePageNo, before.MetaDataFilePageNo);
  EXPECT_TRUE(InAnotherProcess([&] {
    TVEVTableSession session(Params());
    // Opening by the lower-case name still reports the stored spelling "Renamed".
    TVEVTableCursor table(session, u"renamed");
    return table.TableName() == u"Renamed" && table.RecordCount() == 40 &&
           !session.TableExists(u"Collections");
  }));
}

TEST_F(TableStructureTest, EmptyAndDropGiveTheirPagesBack) {
  const int32_t freeBefore = FreePages();
  const int32_t totalBefore = TotalPages();
  CreateCollections();
  // This is the page count after creation but before any rows, which emptying must return to.
  const int32_t totalCreated = TotalPages();
  AddRows(u"Collections", 300);
  {
    TVEVTableSession session(Params());
    TVEVTableCursor open(session, u"Collections");
    EXPECT_EQ(CodeOf([&] { session.EmptyTable(u"Collections"); }), err::EmptyTableInUse.Code);
    EXPECT_EQ(CodeOf([&] { session.DropTable(u"Collections"); }), err::DropTableInUse.Code);
    // Structure changes are refused inside a transaction; the rollback ends it before the session
    // goes away.
    session.StartTransaction();
    EXPECT_EQ(CodeOf([&] { session.RenameTable(u"Collections", u"X"); }),
              err::TableStructureInTransaction.Code);
    session.Rollback();
  }
  {
    TVEVTableSession session(Params());
    session.EmptyTable(u"Collections");
  }
  EXPECT_TRUE(InAnotherProcess([&] {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"Collections");
    return table.RecordCount() == 0 && session.Storage().GetTotalPageCount() == totalCreated;
  }));
  AddRows(u"Collections", 5);
  EXPECT_EQ(Rows(u"Collections"), 5);
  {
    TVEVTableSession session(Params());
    session.DropTable(u"Collections");
    // A second drop in the same session finds the name gone.
    EXPECT_EQ(CodeOf([&] { session.DropTable(u"Collections"); }), err::DropTableMissing.Code);
  }
  // After the drop, both counts equal those from before the table was created.
  EXPECT_EQ(FreePages(), freeBefore);
  EXPECT_EQ(TotalPages(), totalBefore);
  EXPECT_TRUE(InAnotherProcess([&] {
    TVEVTableSession session(Params());
    try {
      TVEVTableCursor table(session, u"Collections");
      // A successful open means the drop did not reach the file.
      return false;
    } catch (const EVEVException& e) {
      return e.NativeError() == err::OpenTableMissing.Code;
    }
  }));
  // The name is free again.
  CreateCollections();
  AddRows(u"Collections", 2);
  EXPECT_EQ(Rows(u"Collections"), 2);
}

TEST_F(TableStructureTest, DefinitionsAreCheckedBeforeAnythingIsWritten) {
  struct TCase {
    const char* Columns;
    int Code;
  };
  // The first case repeats a name with a different case, so field names also compare ignoring
  // case. The second quotes an empty name.
  const TCase cases[] = {
      {"A INTEGER, a VARCHAR(5)", err::CreateTableDuplicateField.Code},
      {"\"\" INTEGER", err::CreateTableUnnamedField.Code},
  };
  const int32_t totalBefore = TotalPages();
  TVEVTableSession session(Params());
  for (const TCase& c : cases) {
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    try {
      ParseColumnSpec(c.Columns, fields, constraints);
    } catch (const EVEVException& e) {
      // The column list refuses what it can tell itself; the table checks the rest.
      EXPECT_EQ(e.NativeError(), err::ColumnSpecInvalid.Code) << c.Columns;
      continue;
    }
    EXPECT_EQ(CodeOf([&] { session.CreateTable(u"T", fields, {}, constraints); }), c.Code)
        << c.Columns;
  }
  TVEVFieldDefs none;
  EXPECT_EQ(CodeOf([&] { session.CreateTable(u"T", none); }), err::CreateTableNoFields.Code);
  EXPECT_FALSE(session.TableExists(u"T"));
  // An unchanged page count shows that the refused creates wrote no page.
  EXPECT_EQ(session.Storage().GetTotalPageCount(), totalBefore);
}

}  // namespace
}  // namespace vev
