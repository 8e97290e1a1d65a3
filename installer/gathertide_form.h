// The collection installer's window and its run.
//
// Everything happens once, in the window's show event: the prepared collections found in
// "QM Temp/" at the drive root are registered in the master database "QM Base/Collections.adb"
// (table Collections), moved into "QM Base/" under the number the database assigned, recorded in
// their Collection.ini and in Groups.ini, and their own database file and table are renamed to
// the new number. The temp folder is removed at the end.
//
// No collection's only copy is ever lost: a folder that cannot be moved, or a database file or
// table that cannot be renamed, ends the run with an error that names the collection and the
// reason; the collection is put back where it was, its registration taken back, and the temp
// folder is left in place. Collections installed before it stay installed.
#pragma once

#include <string>
#include <vector>

#include "dataset/database.h"
#include "dataset/dataset.h"
#include "framework/forms.h"
#include "framework/registry.h"

namespace vev {

// One prepared collection found in the temp folder.
struct TCollectionEntry {
  std::string Title;   // the Name key of its Collection.ini
  int32_t Number = 0;  // its temporary number (the five digits of its folder name)
  std::string Folder;  // its folder's name as found on disk
};

// What a collection's Collection.ini says about it.
struct TCollectionDescription {
  std::string Text;
  std::string Author;
  std::string Group;
  int32_t CollectionType = 1;
};

class TGathertideForm : public TForm {
 public:
  // `driveRoot` is the root of the volume holding "QM Temp/" and "QM Base/" (with or without a
  // trailing '/'); `programFolder` is the folder of the program file.
  TGathertideForm(TUserInterface& ui, std::string programFolder, std::string driveRoot,
                  std::string registryFile = TRegistry::kDefaultMachineFile);

  void FormShow();
  void FindCollections();
  void ImportCollections();

  // Components, in declaration order.
  TVEVTable* CollectionsTbl;
  TVEVDatabase* CollectionsDB;
  TVEVDatabase* ResourcesDB;
  TVEVTable* ResourcesTbl;

  // Fields of the run.
  std::string ProgPath;
  std::string DataPath;
  std::string Path;
  std::string InsPath;
  std::vector<TCollectionEntry> ColList;
  bool Terminated = false;

 private:
  // Registers one accepted collection and installs its folder. When a step after the
  // registration fails, the steps done are undone, last first, so that the collection is back in
  // the temp folder as it was and its registration is taken back; the error says what failed and
  // where the collection stays.
  void InstallCollection(const TCollectionEntry& entry, const std::string& source);
  // The collection's Collection.ini; refuses a name or group that Groups.ini cannot hold.
  TCollectionDescription ReadDescription(const TCollectionEntry& entry,
                                         const std::string& source) const;
  // Appends the collection's record to Collections, which stays open until the collection is
  // installed or its registration taken back; returns the ID the database assigned and the
  // record's bookmark.
  int32_t RegisterCollection(const TCollectionEntry& entry,
                             const TCollectionDescription& description, TBookmark& registered);
  // Deletes the record `registered` if it still carries `id`; says what became of it.
  std::string TakeBackRegistration(int32_t id, const TBookmark& registered);
  // The installed Collection.ini and Groups.ini record the new ID.
  void RecordInstallation(const TCollectionEntry& entry, const std::string& group,
                          const std::string& target, int32_t id);
  // Renames table `from` of the database file `file` to `to`.
  void RenameResourcesTable(const std::string& file, int32_t from, int32_t to);
  // True when a record of Collections carries the title (A to Z compared without case).
  bool IsDuplicate(const TCollectionEntry& entry, const std::string& source);

  std::string FDriveRoot;
  std::string FRegistryFile;
};

// The folder name of a collection number: "Col" and at least five digits.
std::string CollectionFolderName(int32_t number);

}  // namespace vev
