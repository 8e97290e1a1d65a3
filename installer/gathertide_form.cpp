/*
 * Runs the installer: on show it finds prepared collection folders in the temp folder, rejects any
 * whose title is already registered, and installs each of the others. Installing a collection
 * reads its Collection.ini and appends a record to Collections to get an ID. It then moves the
 * folder into the base folder under that ID, renames the database file and table when the ID
 * differs from the folder's number, and writes the ID to the ini files. Each step taken leaves an
 * undo action, run in reverse when a later step fails. CollectionsTbl is opened by IsDuplicate and
 * RegisterCollection, and closed again after each.
 */
#include "installer/gathertide_form.h"

#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "engine/types/date_time.h"
#include "framework/ini_file.h"
#include "framework/shell.h"
#include "platform/os.h"
#include "platform/text.h"

namespace vev {
namespace {

constexpr const char* kCollectionSection = "Collection";

// Titles are equal when they match with A to Z compared without regard to case and every
// other character exactly.
bool SameTitle(const std::string& a, const std::string& b) {
  // Only ASCII letters are folded, so accented letters that differ in case count as different.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The entry of `folder` whose name equals `name` without regard to case (as the file system of
// a collection's origin treats it); `name` itself when there is none.
std::string ResolveName(const std::string& folder, const std::string& name) {
  // The exact name is kept when it exists as a file or folder; otherwise the first entry
  // FindEntries returns for it is used.
  if (FileExists(JoinPath(folder, name)) || DirectoryExists(JoinPath(folder, name))) return name;
  for (const TSearchRec& e : FindEntries(folder, name, false)) return e.Name;
  return name;
}

// The current local date-time as a calendar value (days since 30 December 1899).
double Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::optional<int32_t> day = EncodeVEVDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // If the date cannot be encoded, the day part is 0. The time is a fraction of a day: 18:00:00
  // adds 64800 / 86400 = 0.75.
  return (day.value_or(kDateDelta) - kDateDelta) +
         ((tm.tm_hour * 60.0 + tm.tm_min) * 60.0 + tm.tm_sec) / 86400.0;
}

double BackupDate() {
  // 1 January 2000, 08:00:00, whatever the locale.
  return (EncodeVEVDate(2000, 1, 1).value_or(kDateDelta) - kDateDelta) + 8.0 / 24.0;
}

// The five characters after "Col" as a number; only five ASCII digits are one.
int32_t CollectionNumber(const std::string& folder) {
  const std::string digits = folder.substr(3, 5);
  bool ok = digits.size() == 5;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) throw std::invalid_argument("'" + digits + "' is not a valid integer value");
  // std::stoi sees only five checked digits here, so it does not fail.
  return std::stoi(digits);
}

}  // namespace

// The precision pads to five digits and allows more: 42 gives "Col00042" and 123456 gives
// "Col123456".
std::string CollectionFolderName(int32_t number) { return Format("Col%5.5d", {number}); }

TGathertideForm::TGathertideForm(TUserInterface& ui, std::string programFolder,
                                 std::string driveRoot, std::string registryFile)
    : TForm(ui),
      ProgPath(IncludeTrailingSlash(programFolder)),
      FDriveRoot(IncludeTrailingSlash(driveRoot)),
      FRegistryFile(std::move(registryFile)) {
  SetName("GathertideForm");
  Caption = "Gathertide";
  ClientWidth = 355;
  ClientHeight = 265;
  // The whole installation runs from this handler, once, when the form is shown.
  OnShow = [this] { FormShow(); };

  CollectionsTbl = Create<TVEVTable>(this);
  CollectionsTbl->SetName("CollectionsTbl");
  CollectionsTbl->SetDatabaseName("Collections");

  // Both databases get the same settings, among them exclusive opening and a lock retry count of
  // 1000.
  auto setUpDatabase = [this](TVEVDatabase* db, const char* name) {
    db->SetName(name);
    db->SetKeepConnection(false);
    db->Exclusive = true;
    db->SetInMemory(false);
    db->CaseInsensitive = false;
    db->LockParams.SetDelay(1);
    db->LockParams.SetRetryCount(1000);
    db->Options.SetMaxSessionCount(2);
    db->Options.SetPageSize(4096);
    db->Options.SetExtentPageCount(8);
    db->Options.SetRandomSearchRetryCount(10);
  };
  CollectionsDB = Create<TVEVDatabase>(this);
  setUpDatabase(CollectionsDB, "CollectionsDB");
  CollectionsDB->SetDatabaseName("Collections");
  ResourcesDB = Create<TVEVDatabase>(this);
  setUpDatabase(ResourcesDB, "ResourcesDB");

  ResourcesTbl = Create<TVEVTable>(this);
  ResourcesTbl->SetName("ResourcesTbl");
}

void TGathertideForm::FormShow() {
  DataPath = FDriveRoot + "QM Base/";

  // The database is renamed and pointed at the master file before the table is tied to it by that
  // name.
  CollectionsDB->SetDatabaseName("CollectionsDB");
  CollectionsDB->SetDatabaseFileName(DataPath + "Collections.adb");
  CollectionsTbl->SetDatabaseName("CollectionsDB");
  CollectionsTbl->SetTableName(std::string("Collections"));

  {
    TRegistry registry(FRegistryFile);
    // InsPath becomes empty when the value is missing and stays unchanged when the key cannot be
    // opened.
    if (registry.OpenKey("\\Software\\Quenmark", true)) {
      InsPath = registry.ValueExists("InstallPath") ? registry.ReadString("InstallPath") : "";
    }
    registry.CloseKey();
  }

  Path = FDriveRoot + "QM Temp/";
  ColList.clear();
  FindCollections();
  // With nothing found, only a message is shown and the temp folder stays. An exception from
  // ImportCollections skips both the removal and the setting of Terminated.
  if (ColList.empty()) {
    UI().ShowMessage("No collections were imported.");
  } else {
    ImportCollections();
    RemoveFolderBestEffort(Path);
  }
  ColList.clear();
  Terminated = true;
}

void TGathertideForm::FindCollections() {
  // An entry with no Collection.ini inside it, such as a plain file that matches the pattern, is
  // skipped.
  for (const TSearchRec& entry : FindEntries(Path, "Col?????", true)) {
    const std::string folder = JoinPath(Path, entry.Name);
    const std::string ini = JoinPath(folder, ResolveName(folder, "Collection.ini"));
    if (!FileExists(ini)) continue;
    const int32_t number = CollectionNumber(entry.Name);
    // A missing Name key gives an empty title.
    const std::string title = TIniFile(ini).ReadString(kCollectionSection, "Name", "");
    ColList.push_back({title, number, entry.Name});
  }
}

bool TGathertideForm::IsDuplicate(const TCollectionEntry& entry, const std::string& source) {
  bool rejected = false;
  // The table is reopened on each call, so the scan sees the records added by earlier
  // installations in this run.
  if (CollectionsTbl->Active()) CollectionsTbl->Close();
  CollectionsTbl->Open();
  CollectionsTbl->First();
  while (!CollectionsTbl->Eof()) {
    // Every matching record shows a message, but the folder is deleted only at the first match.
    if (SameTitle(CollectionsTbl->FieldByName("Title").AsString(), entry.Title)) {
      UI().ShowMessage("Collection <" + entry.Title +
                       "> is in the QM database and cannot be imported");
      if (!rejected) DeleteFolder(source);  // a leftover is removed with the temp folder
      rejected = true;
    }
    CollectionsTbl->Next();
  }
  // Closed again so that RegisterCollection can open it for the append.
  CollectionsTbl->Close();
  return rejected;
}

void TGathertideForm::ImportCollections() {
  UI().SetCursor(TCursor::crHourGlass);
  const size_t count = ColList.size();
  for (size_t i = 0; i < count; ++i) {
    // An exception from IsDuplicate or InstallCollection ends the loop. The collections before it
    // stay installed and those after it stay in the temp folder.
    const TCollectionEntry entry = ColList[i];
    const std::string source = JoinPath(Path, entry.Folder);
    if (!IsDuplicate(entry, source)) InstallCollection(entry, source);
  }
  UI().SetCursor(TCursor::crDefault);
}

void TGathertideForm::InstallCollection(const TCollectionEntry& entry, const std::string& source) {
  // Read before the registration, so a name or group that Groups.ini cannot hold is refused with
  // nothing changed.
  const TCollectionDescription description = ReadDescription(entry, source);
  UI().ProcessMessages();
  TBookmark registered;
  const int32_t id = RegisterCollection(entry, description, registered);
  // The target is named after the ID, not the temp number: ID 4 for Col00009 gives "Col00004".
  const std::string target = DataPath + CollectionFolderName(id);

  // The undo of every step taken, run last first when a later step fails. Each one raises when
  // it cannot be undone.
  std::vector<std::function<void()>> undo;
  // Turns a failed shell result into an exception carrying its text, both for the steps and for
  // their undo.
  auto check = [](const TShellResult& result) {
    if (!result) throw std::runtime_error(result.Error);
  };
  try {
    // When the move fails, for instance because the target folder exists, undo is still empty and
    // only the registration is taken back.
    check(MoveFolder(source, target));
    // Each undo is added only after its step succeeded, so a failed step is never undone.
    undo.emplace_back([=] { check(MoveFolder(target, source)); });
    // When the ID equals the number, as for Col00003 getting ID 3, the file and table keep their
    // names.
    if (entry.Number != id) {
      const std::string oldFile =
          JoinPath(target, ResolveName(target, CollectionFolderName(entry.Number) + ".adb"));
      const std::string newFile = JoinPath(target, CollectionFolderName(id) + ".adb");
      // The no-replace rename refuses an existing target, such as a stray file already named after
      // the new ID.
      const TShellResult renamed = RenameFileNoReplace(oldFile, newFile);
      if (!renamed) throw std::runtime_error("its database cannot be renamed: " + renamed.Error);
      undo.emplace_back([=] { check(RenameFileNoReplace(newFile, oldFile)); });
      try {
        RenameResourcesTable(newFile, entry.Number, id);
      } catch (const std::exception& e) {
        throw std::runtime_error("its table " + CollectionFolderName(entry.Number) +
                                 " cannot be renamed: " + e.what());
      }
      // This undo renames the table inside the renamed file, so it has to run before the file is
      // renamed back; the reverse order gives that.
      undo.emplace_back([=, this] { RenameResourcesTable(newFile, id, entry.Number); });
    }
    RecordInstallation(entry, description.Group, target, id);
  } catch (const std::exception& e) {
    std::string outcome;
    try {
      // An undo that throws stops the rest, leaving the folder at the target and the registration
      // in place.
      for (auto step = undo.rbegin(); step != undo.rend(); ++step) (*step)();
      // The registration is taken back only after every undo succeeded, so a record never loses
      // its folder.
      outcome =
          "the collection stays in '" + source + "' and " + TakeBackRegistration(id, registered);
    } catch (const std::exception& failedUndo) {
      // Its folder is in the base folder under its ID, as its registration says: both stay.
      outcome = "it cannot be put back (" + std::string(failedUndo.what()) +
                "); the collection is in '" + target + "' and its registration with ID " +
                std::to_string(id) + " remains";
    }
    // The table is closed before the rethrow; an error from closing is not reported in place of
    // the original one.
    BestEffort("the error that ended the installation is the one to report",
               [&] { CollectionsTbl->Close(); });
    // The message names the collection, the cause and where things stand. ImportCollections does
    // not catch it, so the run ends.
    throw std::runtime_error("Collection <" + entry.Title + "> cannot be installed: " + e.what() +
                             "; " + outcome);
  }
  // On success, this closes the table that RegisterCollection left open.
  CollectionsTbl->Close();
}

TCollectionDescription TGathertideForm::ReadDescription(const TCollectionEntry& entry,
                                                        const std::string& source) const {
  const TIniFile ini(JoinPath(source, ResolveName(source, "Collection.ini")));
  TCollectionDescription description;
  description.Text = ini.ReadString(kCollectionSection, "Description", "");
  description.Author = ini.ReadString(kCollectionSection, "Author", "");
  description.Group = ini.ReadString(kCollectionSection, "Group", "");
  // A missing CollectionType gives 1.
  description.CollectionType = ini.ReadInteger(kCollectionSection, "CollectionType", 1);

  // Groups.ini must be able to hold the name and the group; refuse before anything changes.
  for (const std::string& problem :
       {TIniFile::ProblemWithKey(entry.Title), TIniFile::ProblemWithSection(description.Group)}) {
    // An empty text means the name or group is acceptable.
    if (!problem.empty()) {
      throw std::runtime_error("Collection <" + entry.Title + "> in folder '" + source +
                               "' cannot be imported: " + problem + " in Groups.ini");
    }
  }
  return description;
}

int32_t TGathertideForm::RegisterCollection(const TCollectionEntry& entry,
                                            const TCollectionDescription& description,
                                            TBookmark& registered) {
  // Opens the table that IsDuplicate closed; it stays open so that TakeBackRegistration can still
  // reach the record.
  CollectionsTbl->Open();
  CollectionsTbl->Append();
  const double now = Now();
  CollectionsTbl->FieldByName("Title").SetAsString(entry.Title);
  CollectionsTbl->FieldByName("Description").SetAsString(description.Text);
  CollectionsTbl->FieldByName("Author").SetAsString(description.Author);
  // Date keeps only the day, while LastMod keeps the full moment: for now = 45000.75 they store
  // 45000 and 45000.75.
  CollectionsTbl->FieldByName("Date").SetAsDateTime(std::floor(now));
  CollectionsTbl->FieldByName("ColType").SetAsInteger(description.CollectionType);
  CollectionsTbl->FieldByName("LastMod").SetAsDateTime(now);
  CollectionsTbl->FieldByName("BackupDate").SetAsDateTime(BackupDate());
  CollectionsTbl->FieldByName("Size").SetAsInteger(0);
  CollectionsTbl->Post();
  // The bookmark and the ID let TakeBackRegistration find this record and check that it is still
  // the same one.
  registered = CollectionsTbl->GetBookmark();
  return CollectionsTbl->FieldByName("ID").AsInteger();
}

std::string TGathertideForm::TakeBackRegistration(int32_t id, const TBookmark& registered) {
  try {
    CollectionsTbl->GotoBookmark(registered);
    // A record with another ID under the bookmark is left alone.
    if (CollectionsTbl->FieldByName("ID").AsInteger() != id) {
      return "its registration with ID " + std::to_string(id) + " remains";
    }
    CollectionsTbl->Delete();
    return "its registration was taken back";
  } catch (const std::exception& e) {
    // Errors become part of the returned text, so taking back never throws inside
    // InstallCollection's handler.
    return "its registration with ID " + std::to_string(id) + " remains (" + e.what() + ")";
  }
}

void TGathertideForm::RecordInstallation(const TCollectionEntry& entry, const std::string& group,
                                         const std::string& target, int32_t id) {
  TIniFile installed(JoinPath(target, ResolveName(target, "Collection.ini")));
  // Name and ID are written to the Collection.ini in the moved folder.
  installed.WriteString(kCollectionSection, "Name", entry.Title);
  installed.WriteInteger(kCollectionSection, "ID", id);

  TIniFile groups(DataPath + "Groups.ini");
  // Groups.ini gets the title as a key under the group section, with the ID as its value, and
  // CompExp set to 1 in that section.
  groups.WriteInteger(group, entry.Title, id);
  groups.WriteInteger(group, "CompExp", 1);
}

void TGathertideForm::RenameResourcesTable(const std::string& file, int32_t from, int32_t to) {
  ResourcesDB->SetDatabaseFileName(file);
  ResourcesDB->SetDatabaseName("ResourcesDB");
  // The table is closed before it is pointed at another database and table.
  if (ResourcesTbl->Active()) ResourcesTbl->Close();
  ResourcesTbl->SetDatabaseName("ResourcesDB");
  ResourcesTbl->SetTableName(CollectionFolderName(from));
  ResourcesTbl->RenameTable(CollectionFolderName(to));
}

}  // namespace vev
