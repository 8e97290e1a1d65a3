// Processes and threads changing and reading one table list at once.
//
// Four forked processes share the database; in each, two writer threads create, rename and drop
// tables of their own and a reader thread lists them, for a few seconds, at the default lock
// parameters. Every failure counts: a lock that cannot be had within the timeout is one. Each
// writer knows which tables it left; afterwards the parent checks the catalogue against them and
// checks that no page serves two owners and that the allocation maps agree with the pages in use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/exception.h"
#include "platform/text.h"
#include "storage/allocation_repair.h"
#include "storage/cache.h"
#include "storage/disk_database_data.h"
#include "storage/free_space_manager.h"
#include "storage/internal_file.h"
#include "storage/page.h"
#include "tests/storage_checks.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr int kProcesses = 4;
constexpr int kWriters = 2;
constexpr auto kRunFor = std::chrono::milliseconds(3500);
constexpr uint32_t kSeed = 0x5eed2026;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// What one process saw, written by the child and read back by the parent, one item a line:
// "ops N", "reads N", "error TEXT", "table NAME".
struct TReport {
  int Ops = 0;
  int Reads = 0;
  std::vector<std::string> Errors;
  std::vector<std::string> Tables;
};

void WriteReport(const std::string& path, const TReport& report) {
  std::ofstream out(path);
  out << "ops " << report.Ops << "\nreads " << report.Reads << "\n";
  for (const auto& error : report.Errors) out << "error " << error << "\n";
  for (const auto& table : report.Tables) out << "table " << table << "\n";
}

TReport ReadReport(const std::string& path) {
  TReport report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "ops") report.Ops = std::stoi(value);
    if (key == "reads") report.Reads = std::stoi(value);
    if (key == "error") report.Errors.push_back(value);
    if (key == "table") report.Tables.push_back(value);
  }
  return report;
}

class TableListProcessTest : public test::TempFolderTest {
 protected:
  // The child's work; everything it finds wrong goes into the report.
  TReport RunChild(int process, int startFd) {
    TReport report;
    std::mutex reportSync;
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(reportSync);
      report.Errors.push_back(what);
    };
    TVEVDiskDatabaseStorage db;
    TVEVDiskOpenParams params{.DatabaseFileName = FPath};  // the default lock parameters
    db.OpenDatabase(params);
    char go = 0;
    if (read(startFd, &go, 1) != 1) fail("no start signal");
    const auto stopAt = std::chrono::steady_clock::now() + kRunFor;
    std::atomic<bool> writersDone{false};
    std::atomic<int> ops{0}, reads{0};
    std::vector<std::set<std::string>> mine(kWriters);

    auto writer = [&](int w) {
      std::mt19937 random(kSeed + uint32_t(process * 16 + w));
      const std::string prefix = "P" + std::to_string(process) + "W" + std::to_string(w);
      std::set<std::string>& live = mine[size_t(w)];
      int counter = 0;
      while (std::chrono::steady_clock::now() < stopAt) {
        const int roll = int(random() % 100);
        std::string done;  // the operation, for the report
        try {
          if (live.empty() || (roll < 45 && live.size() < 12)) {
            const std::string name = prefix + "T" + std::to_string(counter++);
            done = "create";
            db.CreateTableEntry(Utf8ToUtf16(name), u"");
            live.insert(name);
          } else {
            auto it = std::next(live.begin(), long(random() % live.size()));
            const std::string name = *it;
            if (roll < 75) {
              const std::string renamed = prefix + "R" + std::to_string(counter++);
              done = "rename";
              db.RenameTableEntry(Utf8ToUtf16(name), Utf8ToUtf16(renamed));
              live.erase(name);
              live.insert(renamed);
            } else {
              done = "drop";
              db.DeleteTableEntry(Utf8ToUtf16(name));
              live.erase(name);
            }
          }
          ++ops;
        } catch (const EVEVException& e) {
          fail(done + ": " + std::to_string(e.NativeError()) + " " + e.Message());
        }
      }
    };
    auto reader = [&] {
      while (!writersDone) {
        try {
          std::vector<std::u16string> list;
          db.GetTablesList(list);
          std::set<std::string> seen;
          for (const auto& name : list) {
            if (!seen.insert(Upper(Utf16ToUtf8(name))).second)
              fail("listed twice: " + Utf16ToUtf8(name));
          }
          ++reads;
        } catch (const EVEVException& e) {
          fail("list: " + std::to_string(e.NativeError()) + " " + e.Message());
        }
      }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
    std::thread readerThread(reader);
    for (auto& thread : threads) thread.join();
    writersDone = true;
    readerThread.join();

    // Each writer's own tables, as the catalogue has them now; others may still be changing
    // theirs.
    for (const auto& tables : mine)
      report.Tables.insert(report.Tables.end(), tables.begin(), tables.end());
    try {
      std::vector<std::u16string> list;
      db.GetTablesList(list);
      for (int w = 0; w < kWriters; ++w) {
        const std::string prefix = "P" + std::to_string(process) + "W" + std::to_string(w);
        std::set<std::string> listed;
        for (const auto& name : list) {
          const std::string utf8 = Utf16ToUtf8(name);
          if (utf8.starts_with(prefix + "T") || utf8.starts_with(prefix + "R")) listed.insert(utf8);
        }
        for (const auto& name : mine[size_t(w)])
          if (!listed.contains(name)) fail("lost: " + name);
        for (const auto& name : listed)
          if (!mine[size_t(w)].contains(name)) fail("not dropped or renamed: " + name);
      }
    } catch (const EVEVException& e) {
      fail("final list: " + std::to_string(e.NativeError()) + " " + e.Message());
    }
    db.CloseDatabase();
    report.Ops = ops;
    report.Reads = reads;
    return report;
  }

  const std::string FPath = File("db.adb");
};

TEST_F(TableListProcessTest, WritersAndReadersOfFourProcessesNeitherFailNorLoseTables) {
  std::printf("seed %#x\n", kSeed);
  {
    TVEVDiskDatabaseStorage db;
    TVEVOptions options;
    options.PageSize = 1024;  // small pages: the list spans several and state pages come and go
    db.CreateDatabase({.DatabaseFileName = FPath, .Options = options});
  }
  // No background thread may hold a lock while the children are forked.
  TVEVCacheManagerThread::Shutdown();
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      int status = 1;
      try {
        WriteReport(File("report" + std::to_string(p)), RunChild(p, start[0]));
        status = 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", p, e.what());
      }
      _exit(status);
    }
    children.push_back(child);
  }
  close(start[0]);
  const std::string go(kProcesses, 'g');
  ASSERT_EQ(write(start[1], go.data(), go.size()), ssize_t(go.size()));
  close(start[1]);

  std::set<std::string> expected;
  int ops = 0, reads = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(children[size_t(p)], &status, 0), children[size_t(p)]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << p;
    const TReport report = ReadReport(File("report" + std::to_string(p)));
    std::filesystem::remove(File("report" + std::to_string(p)));
    // The same failure repeats many times: each kind is reported once, with its count.
    std::map<std::string, int> kinds;
    for (const auto& error : report.Errors) ++kinds[error];
    for (const auto& [error, count] : kinds)
      ADD_FAILURE() << "process " << p << ", " << count << " x " << error;
    expected.insert(report.Tables.begin(), report.Tables.end());
    ops += report.Ops;
    reads += report.Reads;
    std::printf("process %d: %d changes, %d listings\n", p, report.Ops, report.Reads);
  }
  EXPECT_GT(ops, 0);
  EXPECT_GT(reads, 0);

  // The list reloads in a fresh opener and holds exactly the tables the writers left.
  TVEVDiskDatabaseStorage db;
  TVEVDiskOpenParams params{.DatabaseFileName = FPath, .Exclusive = true};
  db.OpenDatabase(params);
  std::vector<std::u16string> list;
  db.GetTablesList(list);
  std::set<std::string> listed;
  for (const auto& name : list) listed.insert(Utf16ToUtf8(name));
  EXPECT_EQ(listed.size(), list.size()) << "a table is listed twice";
  EXPECT_EQ(listed, expected);

  // No page has two owners, and the pages in use are the maps' pages and the owned ones; the
  // walk `adbtool check` makes agrees.
  test::ExpectDatabaseConsistent(db);
  db.CloseDatabase();
}

}  // namespace
}  // namespace vev
