// The collection installer's window and its run.
//
// Everything happens once, in the window's show event: the prepared collections found in
// "QM Temp/" at the drive root are registered in the master database "QM Base/Collections.adb"
// (table Collections), moved into "QM Base/" under the number the database assigned, recorded in
// their Collection.ini and in Groups.ini, and their own database file and table are renamed to
// the new number. The temp folder is removed at the end.
//
// No collection's only copy is ever lost: a folder that cannot be moved, or a database file that
// cannot be renamed, ends the run with an error that names the folder and the reason, and the
// temp folder is then left in place.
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
  // Registers one accepted collection and installs its folder.
  void InstallCollection(const TCollectionEntry& entry, const std::string& source);
  // True when a record of Collections carries the title (A to Z compared without case).
  bool IsDuplicate(const TCollectionEntry& entry, const std::string& source);

  std::string FDriveRoot;
  std::string FRegistryFile;
};

// The folder name of a collection number: "Col" and at least five digits.
std::string CollectionFolderName(int32_t number);

}  // namespace vev
