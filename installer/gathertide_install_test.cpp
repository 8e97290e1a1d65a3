// The installer on real database files: a drive in a temporary folder whose master database and
// collection databases are made and read back through the engine's table API, installed by the
// form as the program runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/types/date_time.h"
#include "framework/ini_file.h"
#include "installer/gathertide_form.h"
#include "platform/text.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so a file can be written into a folder that does not exist
// yet.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry under `folder` with its bytes ("/" for a folder): equal snapshots mean nothing in
// it was added, removed or changed.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // A missing folder and an empty one both give an empty map.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_directory()) {
      out[name] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      out[name] = bytes.str();
    }
  }
  return out;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted because the order of directory iteration is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

TVEVDiskOpenParams ParamsOf(const fs::path& file) {
  TVEVDiskOpenParams params;
  params.DatabaseFileName = file.string();
  params.LockParams = {200, 1};
  params.Sync = TVEVSyncMode::Off;
  return params;
}

// The local date and time as the engine stores it, to whole seconds.
TVEVDateTime LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Time is in milliseconds since midnight: 08:00:00 gives 28,800,000, the value expected for
  // BackupDate.
  return {*EncodeVEVDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000};
}

bool NotAfter(const TVEVDateTime& a, const TVEVDateTime& b) {
  // Date first, then time: any time on day d is not after time 0 on day d+1.
  return a.Date < b.Date || (a.Date == b.Date && a.Time <= b.Time);
}

// Holds a database file open for exclusive use in a child process for the object's life.
class TFileHolder {
 public:
  // The child opens the file exclusively and reports over the ready pipe, then blocks reading the
  // release pipe until the parent closes its end.
  explicit TFileHolder(const fs::path& file) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
    FChild = fork();
    if (FChild == 0) {
      close(ready[0]);
      // The child closes its copy of the release write end; otherwise its own descriptor would
      // keep the pipe open and the read below would never see end of file.
      close(release[1]);
      char answer = '0';
      try {
        TVEVDiskOpenParams params = ParamsOf(file);
        params.Exclusive = true;
        TVEVTableSession session(params);
        // '1' is set only once the exclusive session is open.
        answer = '1';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        char ignored;
        // Returns when the parent closes its end.
        if (read(release[0], &ignored, 1) < 0) _exit(2);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "holder: %s\n", e.what());
        // On failure '0' is sent, so the parent stops waiting with Held false.
        if (write(ready[1], &answer, 1) != 1) _exit(2);
      }
      // _exit skips the atexit handlers and static destructors that the child inherited from the
      // test process.
      _exit(0);
    }
    // Closing the parent's write end lets read return 0 if the child dies before writing, so Held
    // stays false instead of the parent blocking.
    close(ready[1]);
    close(release[0]);
    FRelease = release[1];
    char answer = '0';
    Held = read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
  }
  ~TFileHolder() {
    // Closing the release end ends the child's read, which closes its session. waitpid then waits
    // for the exit, so the file is free when the destructor returns.
    close(FRelease);
    int status = 0;
    waitpid(FChild, &status, 0);
  }
  TFileHolder(const TFileHolder&) = delete;
  TFileHolder& operator=(const TFileHolder&) = delete;

  bool Held = false;

 private:
  pid_t FChild = -1;
  int FRelease = -1;
};

// One record of table Collections.
struct TRegistration {
  int64_t ID = 0;
  std::string Title, Description, Author;
  int64_t Date = 0;
  int64_t ColType = 0;
  TVEVDateTime LastMod{}, BackupDate{};
  int64_t Size = 0;
};

class GathertideInstallTest : public test::TableTest {
 protected:
  void SetUp() override { NewDrive(); }

  // An empty drive with a master database holding table Collections.
  void NewDrive() {
    // Removes any earlier drive, so a test that calls NewDrive again starts from the same state.
    fs::remove_all(drive);
    fs::create_directories(base);
    TVEVTableSession::CreateDatabase(ParamsOf(master));
    TVEVTableSession session(ParamsOf(master));
    CreateTable(session, u"Collections", test::kCollectionsColumns);
  }

  // Records with these titles; they take IDs 1, 2, ...
  void Register(std::initializer_list<std::string> titles) {
    TVEVTableSession session(ParamsOf(master));
    TVEVTableCursor table(session, u"Collections");
    for (const std::string& title : titles) {
      table.ClearBuffer();
      SetText(table, "Title", title);
      table.Insert();
    }
  }

  // A prepared collection: its folder with Collection.ini, and its database ColNNNNN.adb with
  // table ColNNNNN holding two rows whose captions name the number.
  fs::path AddCollection(int32_t number, const std::string& ini) {
    const std::string name = CollectionFolderName(number);
    const fs::path folder = temp / name;
    WriteFile(folder / "Collection.ini", ini);
    const fs::path file = folder / (name + ".adb");
    TVEVTableSession::CreateDatabase(ParamsOf(file));
    TVEVTableSession session(ParamsOf(file));
    // The table carries the collection's folder name, which the installer renames when the ID
    // differs.
    CreateTable(session, Utf8ToUtf16(name), "Item INTEGER, Caption VARCHAR(100)");
    TVEVTableCursor table(session, Utf8ToUtf16(name));
    for (int item = 1; item <= 2; ++item) {
      table.ClearBuffer();
      SetInt(table, "Item", item);
      // Captions keep the original number, so after a rename the rows show where they came from:
      // Col00009's rows in table Col00004.
      SetText(table, "Caption", name + " item " + std::to_string(item));
      table.Insert();
    }
    return folder;
  }

  // What a collection database holds: "TABLE: caption caption" for each table, in its order.
  static std::string Contents(const fs::path& file) {
    if (!fs::exists(file)) return "<no file>";
    TVEVTableSession session(ParamsOf(file));
    std::string out;
    for (const TVEVTableInfo& info : session.Tables()) {
      TVEVTableCursor table(session, info.TableName);
      out += (out.empty() ? "" : "; ") + Utf16ToUtf8(info.TableName) + ":";
      for (table.First(); table.Next();) out += " " + GetText(table, "Caption");
    }
    return out;
  }

  std::vector<TRegistration> Registrations() const {
    TVEVTableSession session(ParamsOf(master));
    TVEVTableCursor table(session, u"Collections");
    std::vector<TRegistration> out;
    for (table.First(); table.Next();) {
      TRegistration r;
      r.ID = GetInt(table, "ID");
      r.Title = GetText(table, "Title");
      r.Description = GetText(table, "Description");
      r.Author = GetText(table, "Author");
      r.Date = GetInt(table, "Date");
      r.ColType = GetInt(table, "ColType");
      // A date that cannot be read is kept as all zeros.
      if (!table.GetField(Field(table, "LastMod"), &r.LastMod)) r.LastMod = {};
      if (!table.GetField(Field(table, "BackupDate"), &r.BackupDate)) r.BackupDate = {};
      r.Size = GetInt(table, "Size");
      out.push_back(r);
    }
    return out;
  }
  // "ID Title" of every record.
  std::vector<std::string> Registered() const {
    std::vector<std::string> out;
    for (const TRegistration& r : Registrations()) {
      out.push_back(std::to_string(r.ID) + " " + r.Title);
    }
    return out;
  }

  int Run() {
    // A fresh interface for each run, so Messages and Errors hold only this run's output.
    ui = {};
    // The registry file lives in the test folder, so the run reads only what the test provides.
    TGathertideForm form(ui, "/opt/gathertide/", drive.string(), File("registry.ini"));
    TApplication app(ui);
    // The exit code is 0 after a clean run and 1 after an error, as the tests below expect.
    return app.Run(form);
  }

  TRecordingInterface ui;
  fs::path drive = File("drive"), temp = drive / "QM Temp", base = drive / "QM Base";
  fs::path master = base / "Collections.adb";
};

TEST_F(GathertideInstallTest, InstallsNewCollectionsAndRejectsATitleInOtherCase) {
  // IDs 1 and 2 are taken, so the next two collections get 3 and 4.
  Register({"Harbour Lights", "Alpine Flowers"});
  // Matches "Harbour Lights" except in case, so it is rejected and its folder deleted.
  AddCollection(2, "[Collection]\nName=harbour LIGHTS\nGroup=Coast\n");
  AddCollection(3,
                "[Collection]\nName=Birds of the Coast\nDescription=Sea birds\nAuthor=A. Lindqvist"
                "\nDate=1999-01-01\nGroup=Nature\nCollectionType=2\n");
  AddCollection(9, "[Collection]\nName=Old Maps\nAuthor=J. Smith\nGroup=History\n");
  WriteFile(temp / "unpack.log", "not a collection");

  const TVEVDateTime before = LocalNow();
  EXPECT_EQ(Run(), 0);
  const TVEVDateTime after = LocalNow();
  // ui.Errors[0] is streamed only when the expectation fails, that is when the vector is not
  // empty.
  EXPECT_TRUE(ui.Errors.empty()) << ui.Errors[0];
  EXPECT_EQ(ui.Messages, std::vector<std::string>{
                             "Collection <harbour LIGHTS> is in the QM database and cannot be "
                             "imported"});

  // Col00003 gets ID 3, its own number; Col00009 gets ID 4.
  const std::vector<TRegistration> rows = Registrations();
  EXPECT_EQ(Registered(), (std::vector<std::string>{"1 Harbour Lights", "2 Alpine Flowers",
                                                    "3 Birds of the Coast", "4 Old Maps"}));
  ASSERT_EQ(rows.size(), 4u);
  const TRegistration& birds = rows[2];
  EXPECT_EQ(birds.Description, "Sea birds");
  EXPECT_EQ(birds.Author, "A. Lindqvist");
  EXPECT_EQ(birds.ColType, 2);
  EXPECT_EQ(rows[3].ColType, 1);  // no CollectionType: the default
  // The collection has no Description; the installer writes an empty one, which reads back as
  // "<NULL>".
  EXPECT_EQ(rows[3].Description, "<NULL>");
  for (const TRegistration* r : {&rows[2], &rows[3]}) {
    // Installed today, whatever Collection.ini says.
    EXPECT_TRUE(r->Date == before.Date || r->Date == after.Date) << r->Date;
    EXPECT_TRUE(NotAfter(before, r->LastMod) && NotAfter(r->LastMod, after))
        << r->LastMod.Date << " " << r->LastMod.Time;
    EXPECT_EQ(r->BackupDate, (TVEVDateTime{*EncodeVEVDate(2000, 1, 1), 8 * 3600 * 1000}));
    EXPECT_EQ(r->Size, 0);
  }

  // The temp folder is removed at the end, taking the rejected folder and unpack.log with it.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Names(base),
            (std::vector<std::string>{"Col00003", "Col00004", "Collections.adb", "Groups.ini"}));
  // A number equal to the ID: database and table as they were. Another: both renamed, rows kept.
  EXPECT_EQ(Names(base / "Col00003"), (std::vector<std::string>{"Col00003.adb", "Collection.ini"}));
  EXPECT_EQ(Contents(base / "Col00003" / "Col00003.adb"),
            "Col00003: Col00003 item 1 Col00003 item 2");
  EXPECT_EQ(Names(base / "Col00004"), (std::vector<std::string>{"Col00004.adb", "Collection.ini"}));
  EXPECT_EQ(Contents(base / "Col00004" / "Col00004.adb"),
            "Col00004: Col00009 item 1 Col00009 item 2");

  const TIniFile maps((base / "Col00004" / "Collection.ini").string());
  EXPECT_EQ(maps.ReadInteger("Collection", "ID", 0), 4);
  EXPECT_EQ(maps.ReadString("Collection", "Name", ""), "Old Maps");
  EXPECT_EQ(maps.ReadString("Collection", "Author", ""), "J. Smith");
  EXPECT_EQ(
      TIniFile((base / "Col00003" / "Collection.ini").string()).ReadInteger("Collection", "ID", 0),
      3);
  const TIniFile groups((base / "Groups.ini").string());
  EXPECT_EQ(groups.ReadInteger("Nature", "Birds of the Coast", 0), 3);
  EXPECT_EQ(groups.ReadInteger("Nature", "CompExp", 0), 1);
  EXPECT_EQ(groups.ReadInteger("History", "Old Maps", 0), 4);
  EXPECT_EQ(groups.ReadInteger("History", "CompExp", 0), 1);
  // The rejected collection writes nothing to Groups.ini.
  EXPECT_FALSE(groups.SectionExists("Coast"));
}

TEST_F(GathertideInstallTest, NoPreparedCollectionLeavesTheDriveAlone) {
  Register({"Harbour Lights"});
  // A collection folder without Collection.ini and a file named like a collection folder are both
  // skipped.
  WriteFile(temp / "Col00001" / "readme.txt", "unpacked without a description");
  WriteFile(temp / "Col00002", "[Collection]\nName=A file, not a folder\n");
  const auto before = Snapshot(drive);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"No collections were imported."});
  EXPECT_TRUE(ui.Errors.empty());
  // Nothing found means nothing changes, not even the removal of the temp folder.
  EXPECT_EQ(Snapshot(drive), before);
}

// A failure while installing the second of two collections: the first stays installed, the
// second is back in "QM Temp" as it was, without a registration, and the run ends with the error.
TEST_F(GathertideInstallTest, AFailedInstallationKeepsTheCollectionAndTakesItsRegistrationBack) {
  struct Case {
    const char* name;
    // Makes the installation of Col00008 (which gets ID 3) fail; may return a process holding a
    // file open during the run.
    std::function<std::unique_ptr<TFileHolder>()> arrange;
    const char* error;
  };
  // Each case breaks one step: the folder move, the rename of the database file, or the rename of
  // the table.
  const Case cases[] = {
      {"the target folder exists",
       [this]() -> std::unique_ptr<TFileHolder> {
         // An existing target folder makes the move fail before anything else changes, and its
         // content must stay.
         WriteFile(base / "Col00003" / "keep.txt", "someone else's");
         return nullptr;
       },
       "Col00003"},
      {"the new database name is taken in the collection's folder",
       [this]() -> std::unique_ptr<TFileHolder> {
         // A file with the new database name makes the no-replace rename fail after the folder was
         // moved, so undo moves the folder back.
         WriteFile(temp / "Col00008" / "Col00003.adb", "not a database");
         return nullptr;
       },
       "its database cannot be renamed"},
      {"another process holds the collection's database",
       [this]() -> std::unique_ptr<TFileHolder> {
         // The held file makes the table rename fail after the move and the file rename; undo
         // renames the file back and then moves the folder.
         return std::make_unique<TFileHolder>(temp / "Col00008" / "Col00008.adb");
       },
       "its table Col00008 cannot be renamed: Cannot open database 'ResourcesDB'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh drive: Birds (Col00005) gets ID 2 and installs, and Maps
    // (Col00008) gets ID 3 and fails.
    NewDrive();
    Register({"Harbour Lights"});
    AddCollection(5, "[Collection]\nName=Birds\nGroup=Nature\n");
    AddCollection(8, "[Collection]\nName=Maps\nGroup=History\n");
    std::unique_ptr<TFileHolder> holder = c.arrange();
    // If the holder could not open the file, the third case would not reach the failure it is
    // meant to test.
    ASSERT_TRUE(!holder || holder->Held);
    // Taken before the run, to prove that the folder comes back byte for byte and the existing
    // target is untouched.
    const auto kept = Snapshot(temp / "Col00008");
    const auto elsewhere = Snapshot(base / "Col00003");

    EXPECT_EQ(Run(), 1);
    // The holder lets go before the checks open the database files.
    holder.reset();
    ASSERT_EQ(ui.Errors.size(), 1u);
    const std::string& error = ui.Errors[0];
    // rfind from position 0 returns 0 only when the error starts with this text.
    EXPECT_EQ(error.rfind("Collection <Maps> cannot be installed: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("the collection stays in '" + (temp / "Col00008").string() +
                         "' and its registration was taken back"),
              std::string::npos)
        << error;

    EXPECT_EQ(Snapshot(temp / "Col00008"), kept);
    EXPECT_EQ(Snapshot(base / "Col00003"), elsewhere);
    EXPECT_EQ(Registered(), (std::vector<std::string>{"1 Harbour Lights", "2 Birds"}));
    EXPECT_EQ(Contents(base / "Col00002" / "Col00002.adb"),
              "Col00002: Col00005 item 1 Col00005 item 2");
    EXPECT_FALSE(fs::exists(temp / "Col00005"));
    const TIniFile groups((base / "Groups.ini").string());
    EXPECT_EQ(groups.ReadInteger("Nature", "Birds", 0), 2);
    // The failure comes before RecordInstallation, so Maps gets no Groups.ini entry.
    EXPECT_FALSE(groups.SectionExists("History"));
  }
}

TEST_F(GathertideInstallTest, AMasterDatabaseHeldByAnotherProcessEndsTheRunBeforeAnyChange) {
  Register({"Harbour Lights"});
  AddCollection(5, "[Collection]\nName=Birds\nGroup=Nature\n");
  AddCollection(8, "[Collection]\nName=Maps\nGroup=History\n");
  const auto before = Snapshot(drive);
  {
    // With the master held, opening Collections in the first duplicate check fails before any
    // collection changes.
    TFileHolder holder(master);
    ASSERT_TRUE(holder.Held);
    EXPECT_EQ(Run(), 1);
  }
  ASSERT_EQ(ui.Errors.size(), 1u);
  EXPECT_NE(ui.Errors[0].find("Cannot open database 'CollectionsDB'"), std::string::npos)
      << ui.Errors[0];
  // Even the temp folder stays, since its removal never runs.
  EXPECT_EQ(Snapshot(drive), before);
  EXPECT_EQ(Registered(), std::vector<std::string>{"1 Harbour Lights"});

  // Once the other process lets go, the same drive installs.
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(ui.Errors.empty()) << ui.Errors[0];
  // The second run registers both collections with the next IDs, 2 and 3.
  EXPECT_EQ(Registered(), (std::vector<std::string>{"1 Harbour Lights", "2 Birds", "3 Maps"}));
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace vev
