// Several processes change one table, or tables of their own, at once; nothing any of them kept
// is lost or mixed up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/table_check.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// The number of writer processes, and whether each has a table of its own.
class TableProcessTest : public test::TableTest,
                         public ::testing::WithParamInterface<std::pair<int, bool>> {
 protected:
  // One writer process: `operations` inserts, updates and deletes of its own rows, each a commit
  // of its own; what it kept goes to `report` as "key text" lines.
  void Writer(int id, const std::u16string& tableName, int operations, const std::string& report) {
    TVEVDiskOpenParams params = Params();
    params.LockParams = {20000, 1};
    TVEVTableSession session(params);
    TVEVTableCursor table(session, tableName);
    std::mt19937 random(1000 + id);
    std::map<int64_t, std::pair<TVEVRecordID, std::string>> mine;
    int64_t next = int64_t{id} * 1000000;
    for (int op = 0; op < operations; ++op) {
      const uint32_t kind = random() % 10;
      if (kind < 6 || mine.empty()) {
        const std::string text(20 + random() % 600, static_cast<char>('a' + random() % 26));
        table.ClearBuffer();
        SetInt(table, "K", next);
        SetText(table, "S", text);
        table.Insert();
        mine[next++] = {table.RecordID(), text};
        continue;
      }
      auto it = mine.begin();
      std::advance(it, random() % mine.size());
      table.GotoRecord(it->second.first);
      // The row must still be reachable by its record ID and carry its key. Exit code 3 marks this
      // apart from status 1, which is used for an exception, and `_exit` leaves the child without
      // running the test framework's exit handlers.
      if (!table.Refresh() || GetInt(table, "K") != it->first) _exit(3);
      if (kind < 8) {
        // The updated text is 1 to 900 uppercase letters, which fits VARCHAR(1000).
        const std::string text(1 + random() % 900, static_cast<char>('A' + random() % 26));
        table.Edit();
        SetText(table, "S", text);
        table.Post();
        it->second.second = text;
      } else {
        table.Delete();
        mine.erase(it);
      }
    }
    // The report is written only after every operation succeeded. A writer that failed leaves no
    // file, and the parent then reads nothing from it.
    std::ofstream out(report);
    for (const auto& [key, row] : mine) out << key << ' ' << row.second << '\n';
  }
};

TEST_P(TableProcessTest, WritersInSeveralProcessesKeepEveryChange) {
  const auto [processes, separate] = GetParam();
  // Roughly 10000 operations are split over the writers: 5000 each for 2 processes, 2500 each for
  // 4.
  const int operations = 10000 / processes;
  // With separate tables, writer n uses table "T" followed by n; otherwise every writer shares
  // "T".
  auto tableOf = [&](int id) { return separate ? u"T" + Utf8ToUtf16(std::to_string(id)) : u"T"; };
  for (int id = 1; id <= (separate ? processes : 1); ++id) {
    CreateTable(tableOf(id), "K LARGEINT, S VARCHAR(1000)");
  }
  std::vector<pid_t> children;
  for (int id = 1; id <= processes; ++id) {
    const pid_t child = fork();
    // The child runs one writer and always ends with `_exit`, so it never returns into the
    // parent's test loop. Its exit status reports the outcome: 0 for success, 1 for an exception.
    if (child == 0) {
      int status = 0;
      try {
        Writer(id, tableOf(id), operations, File("report" + std::to_string(id)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d: %s\n", id, e.what());
        status = 1;
      }
      _exit(status);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    // Every child is reaped. Each must have exited normally with status 0.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::map<int64_t, std::string> expected;
  for (int id = 1; id <= processes; ++id) {
    std::ifstream in(File("report" + std::to_string(id)));
    int64_t key = 0;
    std::string text;
    while (in >> key >> text) expected[key] = text;
  }
  // This is a fresh session in the parent, opened after all children ended. It sees only what the
  // writers committed.
  TVEVTableSession session(Params());
  std::map<int64_t, std::string> found;
  for (int id = 1; id <= (separate ? processes : 1); ++id) {
    TVEVTableCursor table(session, tableOf(id));
    for (table.First(); table.Next();) found[GetInt(table, "K")] = GetText(table, "S");
  }
  // Sizes are compared on their own so that a failure shows the counts before the full map
  // comparison.
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected);
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
}

// The three cases are 2 and 4 writers on one shared table, and 4 writers on tables of their own.
INSTANTIATE_TEST_SUITE_P(Processes, TableProcessTest,
                         ::testing::Values(std::pair{2, false}, std::pair{4, false},
                                           std::pair{4, true}));

}  // namespace
}  // namespace vev
