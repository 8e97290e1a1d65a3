/*
 * Tests run TGathertideForm end to end on a temporary drive, backed by the fake engine instead of
 * real database files. The fixture registers the master Collections table, and its Resolver opens
 * any other existing .adb file as a database. That database has one table, named after the file's
 * text. AddCollection writes the folder name into each .adb, so a table rename shows up in the
 * engine. Run builds the form and application the way main does. Each test then checks the exit
 * status, the recorded messages and errors, the master rows (read raw by Titles) and the files
 * left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dataset/session.h"
#include "engine/base/exception.h"
#include "engine/types/date_time.h"
#include "framework/ini_file.h"
#include "installer/gathertide_form.h"
#include "platform/os.h"
#include "platform/text.h"
#include "tests/fake_engine.h"
#include "tests/test_files.h"

namespace vev {
namespace {

namespace fs = std::filesystem;
using testing::TFakeDatabase;
using testing::TFakeEngine;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a collection file can be written into a folder that does
// not exist yet.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A drive with "QM Temp" and "QM Base" in a temporary folder, a master database in the
// stand-in engine, and collection databases whose file holds the name of their one table.
class GathertideTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    drive = Dir();
    temp = drive / "QM Temp";
    base = drive / "QM Base";
    fs::create_directories(base);
    // The master is registered under its real path before the resolver is ever asked. The file
    // written below only makes the path exist on disk.
    master = &engine.AddDatabase((base / "Collections.adb").string());
    master->AddTable("Collections", {{"ID", aftAutoInc},
                                     {"Title", aftString, 60},
                                     {"Description", aftString, 200},
                                     {"Author", aftString, 60},
                                     {"Date", aftDate},
                                     {"ColType", aftInteger},
                                     {"LastMod", aftDateTime},
                                     {"BackupDate", aftDateTime},
                                     {"Size", aftInteger}});
    WriteFile(base / "Collections.adb", "master");
    // A missing file yields nullptr, so the open fails. For "Col00007.adb" holding "Col00007", the
    // table is named Col00007.
    engine.Resolver = [](TFakeEngine& e, const std::string& file) -> TFakeDatabase* {
      if (!FileExists(file)) return nullptr;
      TFakeDatabase& db = e.AddDatabase(file);
      db.AddTable(ReadFile(file), {{"Data", aftInteger}});
      return &db;
    };
  }

  // The number is turned into a folder name, for example 7 becomes "Col00007". The database file
  // and its contents use that same name.
  void AddCollection(int number, const std::string& ini, bool withDatabase = true) {
    const fs::path folder = temp / CollectionFolderName(number);
    WriteFile(folder / "Collection.ini", ini);
    if (withDatabase)
      WriteFile(folder / (CollectionFolderName(number) + ".adb"), CollectionFolderName(number));
  }

  // Runs the form as the program does; returns its exit status.
  int Run() {
    // The registry file sits inside the drive, so any key the form creates stays in the temporary
    // folder.
    TGathertideForm form(ui, "/opt/gathertide/", drive.string(), (drive / "registry.ini").string());
    TApplication app(ui);
    return app.Run(form);
  }

  // Appends through the dataset layer under the "Setup" alias, so the auto-increment ID is
  // assigned as for real records. The owner frees the database and table when the function
  // returns.
  void AddMasterRecord(const std::string& title) {
    TComponent owner;
    auto* db = owner.Create<TVEVDatabase>(&owner);
    db->SetDatabaseName("Setup");
    db->SetDatabaseFileName((base / "Collections.adb").string());
    auto* t = owner.Create<TVEVTable>(&owner);
    t->SetDatabaseName("Setup");
    t->SetTableName(std::string("Collections"));
    t->Open();
    t->Append();
    t->FieldByName("Title").SetAsString(title);
    t->Post();
    t->Close();
  }

  // Reads each row's Title as a NUL-terminated string from a fixed offset, in row order, which is
  // insertion order.
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& row : master->Tables[0]->Rows) {
      out.emplace_back(reinterpret_cast<const char*>(row.data() + 2 + 4));
    }
    return out;
  }

  TFakeEngine engine;
  TRecordingInterface ui;
  fs::path drive, temp, base;
  TFakeDatabase* master = nullptr;
};

// The first run has no "QM Temp" folder at all, yet it still exits with 0 and reports nothing
// imported.
TEST_F(GathertideTest, NothingToImport) {
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"No collections were imported."});
  // Folders without Collection.ini, and a plain file, are not collections; nothing is removed.
  fs::create_directories(temp / "Col00001");
  fs::create_directories(temp / "col00002");
  WriteFile(temp / "Col00003", "[Collection]\n");
  ui.Messages.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"No collections were imported."});
  EXPECT_TRUE(fs::exists(temp / "Col00001"));
  EXPECT_TRUE(fs::exists(temp / "Col00003"));
  EXPECT_TRUE(Titles().empty());
  // The registry key was created; no path comes from it.
  EXPECT_TRUE(TIniFile((drive / "registry.ini").string()).SectionExists("Software\\Quenmark"));
}

// The scan takes Col00004 before Col0x001, because '0' sorts before 'x'. The titles stay empty, so
// a parse failure in a later folder stops the run before any earlier collection is registered.
TEST_F(GathertideTest, BadDigitsEndTheRunAndRemoveNothing) {
  AddCollection(4, "[Collection]\nName=Good\n");
  WriteFile(temp / "Col0x001" / "Collection.ini", "[Collection]\nName=Bad\n");
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(ui.Errors.size(), 1u);
  EXPECT_NE(ui.Errors[0].find("'0x001' is not a valid integer value"), std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "Col00004"));
  EXPECT_TRUE(fs::exists(temp / "Col0x001"));
  EXPECT_TRUE(Titles().empty());
}

TEST_F(GathertideTest, InstallsTwoCollectionsWithConsecutiveNumbers) {
  AddMasterRecord("Existing");  // takes ID 1
  AddCollection(7,
                "[Collection]\nName=Birds\nDescription=Coastal birds\nAuthor=Ann\n"
                "Group=Nature\nCollectionType=3\n");
  AddCollection(2, "[Collection]\nName=Trees\nGroup=Nature\nCollectionType=oak\n");
  // A plain file among the collections does not stop the run, and it goes when "QM Temp" is
  // removed.
  WriteFile(temp / "notes.txt", "left over");
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(ui.Errors.empty()) << ui.Errors[0];
  EXPECT_TRUE(ui.Messages.empty());
  // Two is expected, matching the two installed collections. The cursor must also be back to its
  // default after the run.
  EXPECT_EQ(ui.ProcessCount, 2);
  EXPECT_EQ(ui.Cursor, TCursor::crDefault);

  // The scan is in name order: Col00002 (Trees) gets 2, Col00007 (Birds) gets 3.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Existing", "Trees", "Birds"}));
  EXPECT_FALSE(fs::exists(temp));
  const TIniFile groups((base / "Groups.ini").string());
  // The section is found as "nature" and as "Nature", so the ini lookup ignores case. The value is
  // the new ID, not the temporary folder number.
  EXPECT_EQ(groups.ReadInteger("nature", "Trees", 0), 2);
  EXPECT_EQ(groups.ReadInteger("Nature", "Birds", 0), 3);
  EXPECT_EQ(groups.ReadInteger("Nature", "CompExp", 0), 1);
  // The moved Collection.ini has the new ID written into it, and its other keys are kept.
  const TIniFile birds((base / "Col00003" / "Collection.ini").string());
  EXPECT_EQ(birds.ReadInteger("Collection", "ID", 0), 3);
  EXPECT_EQ(birds.ReadString("Collection", "Name", ""), "Birds");
  EXPECT_EQ(birds.ReadString("Collection", "Author", ""), "Ann");

  // Temporary number 2 equals its new ID: no rename. 7 became 3: file and table renamed.
  EXPECT_TRUE(fs::exists(base / "Col00002" / "Col00002.adb"));
  EXPECT_FALSE(fs::exists(base / "Col00003" / "Col00007.adb"));
  const std::string renamed = (base / "Col00003" / "Col00003.adb").string();
  ASSERT_TRUE(fs::exists(renamed));
  ASSERT_NE(engine.Find(renamed), nullptr);
  EXPECT_EQ(engine.Find(renamed)->Tables[0]->Name, u"Col00003");
  // The renamed database and the master must both be closed once the run ends.
  EXPECT_EQ(engine.Find(renamed)->Connections, 0);
  EXPECT_EQ(master->Connections, 0);  // not held between collections or at the end

  // Column values of the registrations.
  const auto& rows = master->Tables[0]->Rows;
  const TVEVFieldDefs& defs = master->Tables[0]->FieldDefs;
  // Takes the offset from the field definitions instead of assuming a row layout, then copies 4
  // bytes into an int32_t.
  auto intField = [&](const std::vector<uint8_t>& row, const char* name) {
    const TVEVFieldDef* f = defs.GetFieldDefByName(Utf8ToUtf16(name));
    int32_t v;
    std::memcpy(&v, row.data() + f->FMemoryOffset, 4);
    return v;
  };
  EXPECT_EQ(intField(rows[2], "ColType"), 3);
  // "oak" is not a number, so ColType falls back to 1. Size is 0 because nothing set it.
  EXPECT_EQ(intField(rows[1], "ColType"), 1);  // not a number: the default
  EXPECT_EQ(intField(rows[1], "Size"), 0);
  const TVEVFieldDef* backup = defs.GetFieldDefByName(u"BackupDate");
  TVEVDateTime dt;
  std::memcpy(&dt, rows[1].data() + backup->FMemoryOffset, 8);
  // The expected time is counted in milliseconds: 8 * 3600 * 1000 = 28,800,000, which is 08:00 on
  // 2000-01-01.
  EXPECT_EQ(dt.Date, *EncodeVEVDate(2000, 1, 1));
  EXPECT_EQ(dt.Time, 8 * 3600 * 1000);
}

// With case ignored, "Birds" matches both "birds" and "BIRDS". "Bïrds" differs only by an accent
// and is installed as ID 3, after the two existing records. It is stored as Windows-1252 byte
// 0xEF, and no "Birds" key goes to Groups.ini.
TEST_F(GathertideTest, DuplicateTitleIsRejectedAndItsFolderDeleted) {
  AddMasterRecord("birds");
  AddMasterRecord("BIRDS");
  AddCollection(5, "[Collection]\nName=Birds\nGroup=Nature\n");
  AddCollection(6, "[Collection]\nName=Bïrds\nGroup=Nature\n");  // differs outside A to Z
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ui.Messages, (std::vector<std::string>{
                             "Collection <Birds> is in the QM database and cannot be imported",
                             "Collection <Birds> is in the QM database and cannot be imported"}));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"birds", "BIRDS", "B\xEFrds"}));
  EXPECT_FALSE(fs::exists(base / "Col00005"));
  EXPECT_TRUE(fs::exists(base / "Col00003"));
  EXPECT_FALSE(TIniFile((base / "Groups.ini").string()).ReadString("Nature", "Birds", "").size());
}

TEST_F(GathertideTest, MissingMasterDatabaseEndsTheRunAndKeepsEverything) {
  // With the file removed and no resolver set, opening the master fails. The run must end with
  // status 1 and leave the temporary collection as it was.
  fs::remove(base / "Collections.adb");
  engine.Resolver = nullptr;
  TFakeEngine other;  // no master database registered anywhere
  AddCollection(12, "[Collection]\nName=Birds\n");
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(ui.Errors.size(), 1u);
  EXPECT_NE(ui.Errors[0].find("Cannot open database 'CollectionsDB'"), std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "Col00012" / "Collection.ini"));
  EXPECT_TRUE(fs::exists(temp / "Col00012" / "Col00012.adb"));
}

TEST_F(GathertideTest, FailedMoveTakesTheRegistrationBackAndKeepsTheTempFolder) {
  AddCollection(9, "[Collection]\nName=Birds\nGroup=Nature\n");
  // The form gives this first collection ID 1, and the folder for that ID is already occupied. The
  // move fails, the master row is removed again, Groups.ini is never written, and the existing
  // file is untouched.
  fs::create_directories(base / "Col00001");  // the target for ID 1 is in the way
  WriteFile(base / "Col00001" / "keep.txt", "someone else's");
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(ui.Errors.size(), 1u);
  EXPECT_NE(ui.Errors[0].find("Col00001"), std::string::npos) << ui.Errors[0];
  EXPECT_NE(ui.Errors[0].find("registration was taken back"), std::string::npos) << ui.Errors[0];
  EXPECT_TRUE(Titles().empty());
  EXPECT_TRUE(fs::exists(temp / "Col00009" / "Col00009.adb"));
  EXPECT_EQ(ReadFile(base / "Col00001" / "keep.txt"), "someone else's");
  EXPECT_FALSE(fs::exists(base / "Groups.ini"));
}

TEST_F(GathertideTest, NamesGroupsIniCannotHoldAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* ini;
    const char* problem;
  };
  // Each name or group would break a Groups.ini line. The check must fail before any row is added
  // or any file is moved.
  const Case cases[] = {
      {"[Collection]\nName=a=b\nGroup=G\n", "a key cannot contain '='"},
      {"[Collection]\nName=;comment\nGroup=G\n", "a key cannot start with ';' or '['"},
      {"[Collection]\nName=[x\nGroup=G\n", "a key cannot start with ';' or '['"},
      {"[Collection]\nName=Fine\nGroup=G]x\n", "a section name cannot contain ']'"},
  };
  for (const Case& c : cases) {
    // Every case starts again from an empty "QM Temp" with a cleared error list.
    fs::remove_all(temp);
    ui.Errors.clear();
    AddCollection(3, c.ini);
    EXPECT_EQ(Run(), 1) << c.ini;
    ASSERT_EQ(ui.Errors.size(), 1u);
    EXPECT_NE(ui.Errors[0].find(c.problem), std::string::npos) << ui.Errors[0];
    EXPECT_TRUE(Titles().empty());
    EXPECT_TRUE(fs::exists(temp / "Col00003" / "Col00003.adb"));
  }
}

// Numbers are padded with zeros to five digits, and longer numbers are kept in full.
TEST(CollectionFolderName, FiveDigitsAtLeast) {
  EXPECT_EQ(CollectionFolderName(12), "Col00012");
  EXPECT_EQ(CollectionFolderName(123456), "Col123456");
}

}  // namespace
}  // namespace vev
