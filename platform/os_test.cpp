/*
 * Exercises the helpers of platform/os.h against a temporary folder and the running system. The
 * wildcard cases check case folding, the exact length '?' demands and backtracking over '*'. The
 * scan test builds two directories, a file and a link to a directory, then checks matching, order,
 * filtering and the path helpers; the random and time tests check ranges and rough timing.
 */
#include "platform/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "tests/test_files.h"

namespace vev {
namespace {

TEST(Wildcard, MatchesLikeTheDirectoryScan) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // "Ünï?" against "üNÏx" checks that folding reaches letters beyond ASCII.
  const Case cases[] = {
      {"Col?????", "Col00012", true},
      {"Col?????", "col00012", true},
      {"Col?????", "COL1234x", true},
      {"Col?????", "Col0001", false},
      {"Col?????", "Col000123", false},
      {"Col?????", "Xol00012", false},
      {"*.adb", "Col00012.ADB", true},
      {"*.adb", "adb", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"Ünï?", "üNÏx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(FileSystem, ScanTestsAndPaths) {
  const test::TempFolder folder("os-test");
  const std::string& dir = folder.Path();
  ::mkdir((dir + "/Col00001").c_str(), 0755);
  ::mkdir((dir + "/col00002").c_str(), 0755);
  std::ofstream(dir + "/Col00003") << "a file";
  ::symlink((dir + "/Col00001").c_str(), (dir + "/Col00004").c_str());

  std::vector<std::string> names;
  for (const TSearchRec& e : FindEntries(dir, "Col?????", true)) names.push_back(e.Name);
  // The link Col00004 counts as a directory and the file Col00003 is left out; byte order puts
  // both upper-case names before "col00002".
  EXPECT_EQ(names, (std::vector<std::string>{"Col00001", "Col00004", "col00002"}));
  // Without the filter the file joins the three directory entries.
  EXPECT_EQ(FindEntries(dir, "Col?????", false).size(), 4u);
  EXPECT_TRUE(FindEntries(dir + "/missing", "*", false).empty());

  EXPECT_TRUE(FileExists(dir + "/Col00003"));
  EXPECT_FALSE(FileExists(dir + "/Col00001"));
  EXPECT_TRUE(DirectoryExists(dir + "/Col00001"));
  EXPECT_FALSE(DirectoryExists(dir + "/Col00003"));
  EXPECT_FALSE(FileExists(""));

  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(IncludeTrailingSlash("x"), "x/");
  EXPECT_EQ(IncludeTrailingSlash("x/"), "x/");

  // The mount point is an ancestor of the folder and the root of its file system.
  const std::string mount = MountPointOf(dir);
  // The mount is compared without its trailing '/', so a mount point of "/" becomes an empty
  // prefix, which matches any folder.
  EXPECT_EQ(dir.rfind(mount.substr(0, mount.size() - 1), 0), 0u) << mount;
  EXPECT_EQ(mount.back(), '/');
  EXPECT_EQ(MountPointOf("/"), "/");
  EXPECT_THROW(MountPointOf(dir + "/missing"), std::runtime_error);
  EXPECT_EQ(ProgramFolder().back(), '/');
}

TEST(Random, StaysInRangeAndVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = RandomBelow(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 5u);
  EXPECT_EQ(RandomBelow(0), 0u);
  uint8_t a[16] = {}, b[16] = {};
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Time, TickCountAdvancesWithSleep) {
  const uint32_t start = GetTickCount();
  SleepMs(20);
  const uint32_t elapsed = GetTickCount() - start;
  // 19 rather than 20, because cutting each stamp to whole milliseconds can lose up to one.
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_GT(CurrentThreadId(), 0u);
}

}  // namespace
}  // namespace vev
