/*
 * Tests the ini file, registry and shell helpers against real files in a temporary folder supplied
 * by the fixture. The helpers read and write files byte for byte, so CRLF endings and code-page
 * bytes reach the code under test unchanged. The tests cover reading rules (case-insensitive
 * names, the first of two same-named sections wins, trimming, quotes, integer parsing with
 * defaults), writes that keep every other line, keys refused because they would corrupt the file,
 * registry keys kept as sections, and moves, renames and deletes that never replace anything or
 * follow links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/ini_file.h"
#include "framework/registry.h"
#include "framework/shell.h"
#include "tests/test_files.h"

namespace vev {
namespace {

namespace fs = std::filesystem;

class TempDir : public test::TempFolderTest {
 protected:
  // Some tests leave folders without write permission; given back here so that the folder can
  // be removed with the fixture.
  void TearDown() override {
    std::error_code ec;
    // Errors go into ec and are ignored, so teardown never fails; the top folder regains its
    // rights first so that the iterator can enter it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each folder gets its rights back as it is visited, before the iterator descends into it, so
    // read-only folders deeper down (0555 in the delete test) become removable.
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.is_directory())
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // Binary mode keeps CRLF pairs, so the expected texts can compare line endings exactly.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& text) {
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the next call reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir = Dir();
};

using IniFileTest = TempDir;

TEST_F(IniFileTest, ReadsWithProfileSemantics) {
  const std::string file = Path("c.ini");
  Write(file,
        "; a comment\r\n"
        "[Collection]\r\n"
        "  Name = Birds of the Coast  \r\n"
        "Quoted=\"  padded  \"\r\n"
        "CollectionType=7\r\n"
        "Hex=$1F\r\n"
        "Bad=12abc\r\n"
        "Empty=\r\n"
        "[collection]\r\n"
        "Name=second section of the same name is ignored\r\n"
        "[Other]\r\n"
        "Name=Other\r\n");
  const TIniFile ini(file);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case strings[] = {
      {"Collection", "Name", "Birds of the Coast"},
      {"COLLECTION", "name", "Birds of the Coast"},
      {"Collection", "Quoted", "  padded  "},
      {"Collection", "Empty", ""},
      {"Collection", "Missing", "default"},
      {"Missing", "Name", "default"},
      {"other", "NAME", "Other"},
  };
  for (const Case& c : strings) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.section << c.key;
  }
  struct IntCase {
    const char* key;
    int32_t expected;
  };
  // Worked values: "$1F" reads as 31, while "12abc", the empty value, the text of Name and a
  // missing key all fall back to the default 1.
  const IntCase ints[] = {{"CollectionType", 7}, {"Hex", 31}, {"Bad", 1},
                          {"Empty", 1},          {"Name", 1}, {"Missing", 1}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(ini.ReadInteger("Collection", c.key, 1), c.expected) << c.key;
  }
  // A file that does not exist gives the defaults rather than an error.
  EXPECT_EQ(TIniFile(Path("none.ini")).ReadString("a", "b", "dflt"), "dflt");
  EXPECT_EQ(TIniFile(Path("none.ini")).ReadInteger("a", "b", 5), 5);

  int32_t v = 0;
  for (const char* good : {"0", "-5", " 42 ", "0x10", "$FFFFFFFF", "2147483647"}) {
    EXPECT_TRUE(ParseIniInteger(good, v)) << good;
  }
  // "$FFFFFFFF" is taken as the 32-bit pattern and gives -1, whereas decimal 2147483648 is over
  // the int32 range and refused.
  EXPECT_TRUE(ParseIniInteger("$FFFFFFFF", v) && v == -1);
  for (const char* bad : {"", "-", "1.5", "2147483648", "x1", "0x", "99999999999"}) {
    EXPECT_FALSE(ParseIniInteger(bad, v)) << bad;
  }
}

TEST_F(IniFileTest, WritesKeepEveryOtherLine) {
  const std::string file = Path("groups.ini");
  // Creating file, section and key.
  TIniFile ini(file);
  // No file exists yet, so the first write creates it, with LF endings.
  ini.WriteInteger("Nature", "Birds", 3);
  ini.WriteInteger("Nature", "CompExp", 1);
  EXPECT_EQ(Read(file), "[Nature]\nBirds=3\nCompExp=1\n");

  // An existing file with CRLF endings, comments and a blank line.
  Write(file, "; groups\r\n[Nature]\r\nBirds=3\r\n\r\n[Art]\r\nPaint=4\r\n");
  ini.WriteInteger("nature", "Trees", 5);  // appended to the section, after its last line
  ini.WriteInteger("NATURE", "BIRDS", 6);  // replaced in place
  ini.WriteString("New", "Key", "value with = sign");
  // New lines follow the file's CRLF ending, the replaced key takes the written spelling BIRDS,
  // Trees comes before the blank line, and a new section goes at the end.
  EXPECT_EQ(Read(file),
            "; groups\r\n[Nature]\r\nBIRDS=6\r\nTrees=5\r\n\r\n[Art]\r\nPaint=4\r\n[New]\r\n"
            "Key=value with = sign\r\n");
  // Only the first '=' separates key and value, so the rest of the value reads back whole.
  EXPECT_EQ(ini.ReadString("new", "key", ""), "value with = sign");

  // A file written in the Windows code page reads as text.
  Write(file, "[Collection]\nName=Caf\xE9\n");
  // The byte 0xE9 is read as Windows-1252 and comes back as UTF-8 "é".
  EXPECT_EQ(ini.ReadString("Collection", "Name", ""), "Café");
}

TEST_F(IniFileTest, RefusesWhatWouldCorruptTheFile) {
  const std::string file = Path("g.ini");
  Write(file, "[A]\nx=1\n");
  TIniFile ini(file);
  // Each refused key is paired with a text the error message must contain.
  const std::pair<const char*, const char*> badKeys[] = {
      {"a=b", "'='"}, {";x", "';'"}, {"[x", "'['"}, {"a\nb", "line break"}};
  for (const auto& [key, why] : badKeys) {
    try {
      ini.WriteInteger("A", key, 1);
      FAIL() << key;
    } catch (const EIniFileError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ini.WriteInteger("A]B", "k", 1), EIniFileError);
  EXPECT_THROW(ini.WriteInteger("A\rB", "k", 1), EIniFileError);
  EXPECT_THROW(ini.WriteString("A", "k", "two\nlines"), EIniFileError);
  // Refused writes leave the file byte for byte as it was.
  EXPECT_EQ(Read(file), "[A]\nx=1\n");
  // What the format can hold is accepted.
  ini.WriteString("A;B [c x", "key ] with brackets", "v");
  EXPECT_EQ(ini.ReadString("A;B [c x", "key ] with brackets", ""), "v");
}

using RegistryTest = TempDir;

TEST_F(RegistryTest, OpenKeyCreatesWhenPermittedAndReadsValues) {
  const std::string file = Path("etc/quenmark/registry.ini");
  TRegistry reg(file);
  // Without permission to create, a missing key only gives false.
  EXPECT_FALSE(reg.OpenKey("\\Software\\Quenmark", false));
  EXPECT_TRUE(reg.OpenKey("\\Software\\Quenmark", true));
  EXPECT_FALSE(reg.ValueExists("InstallPath"));
  EXPECT_EQ(reg.ReadString("InstallPath"), "");
  reg.CloseKey();
  // The key path is stored as a section named without its leading backslash, and later lookups
  // ignore case.
  Write(file, "[Software\\Quenmark]\nInstallPath=/opt/quenmark\nEmpty=\n");
  EXPECT_TRUE(reg.OpenKey("\\software\\quenmark", false));
  EXPECT_TRUE(reg.ValueExists("installpath"));
  // A value that is present but empty still exists.
  EXPECT_TRUE(reg.ValueExists("Empty"));
  EXPECT_EQ(reg.ReadString("InstallPath"), "/opt/quenmark");

  // A place where nothing can be created: false, silently.
  TRegistry blocked(Path("afile/registry.ini"));
  // "afile" is a plain file, so the registry's folder cannot be created beneath it.
  Write(Path("afile"), "not a folder");
  EXPECT_FALSE(blocked.OpenKey("\\Software\\Quenmark", true));
}

using ShellTest = TempDir;

TEST_F(ShellTest, MoveNeverReplacesAndReportsWhy) {
  fs::create_directories(dir / "src/sub");
  Write(Path("src/sub/f"), "data");
  fs::create_directories(dir / "taken");
  // The target folder already exists, so the move is refused, its error names the target, and the
  // source stays untouched.
  const TShellResult blocked = MoveFolder(Path("src"), Path("taken"));
  EXPECT_FALSE(blocked);
  EXPECT_NE(blocked.Error.find("taken"), std::string::npos);
  EXPECT_EQ(Read(Path("src/sub/f")), "data");
  EXPECT_FALSE(MoveFolder(Path("missing"), Path("x")));

  EXPECT_TRUE(MoveFolder(Path("src"), Path("dst")));
  EXPECT_EQ(Read(Path("dst/sub/f")), "data");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

TEST_F(ShellTest, RenameFileNeverReplaces) {
  Write(Path("a"), "A");
  Write(Path("b"), "B");
  EXPECT_FALSE(RenameFileNoReplace(Path("a"), Path("b")));
  EXPECT_EQ(Read(Path("b")), "B");
  EXPECT_TRUE(RenameFileNoReplace(Path("a"), Path("c")));
  EXPECT_EQ(Read(Path("c")), "A");
  // "a" was renamed away above, so there is nothing left to rename.
  EXPECT_FALSE(RenameFileNoReplace(Path("a"), Path("d")));  // gone now
}

TEST_F(ShellTest, DeleteDoesNotFollowLinksAndClearsReadOnlyFolders) {
  fs::create_directories(dir / "outside");
  Write(Path("outside/precious"), "keep");
  fs::create_directories(dir / "victim/ro");
  Write(Path("victim/ro/f"), "x");
  // The link inside the folder points outside it; deleting must remove the link and leave its
  // target's contents.
  fs::create_directory_symlink(dir / "outside", dir / "victim/link");
  ::chmod(Path("victim/ro").c_str(), 0555);
  EXPECT_TRUE(DeleteFolder(Path("victim")));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(Read(Path("outside/precious")), "keep");
  // Deleting a folder that no longer exists reports false.
  EXPECT_FALSE(DeleteFolder(Path("victim")));

  fs::create_directories(dir / "best/a");
  // Nothing is returned, so the test can only check that the folder is gone.
  RemoveFolderBestEffort(Path("best"));
  EXPECT_FALSE(fs::exists(dir / "best"));
}

}  // namespace
}  // namespace vev
