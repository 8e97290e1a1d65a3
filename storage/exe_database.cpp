/*
 * Finds and strips a database stored inside another file. Both functions open the file through
 * WithOpenFile only for one signature search, and the file is closed again even if that search
 * throws. ContainsDatabase turns any engine error into false, while RemoveDatabaseFromExe cuts the
 * file at the signature offset.
 */
#include "storage/exe_database.h"

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "storage/database_file.h"

namespace vev {

namespace {

// Opens the named file for the scope of `work` and closes it again.
template <typename F>
auto WithOpenFile(TVEVDatabaseFile& file, std::string_view ansiName,
                  std::u16string_view unicodeName, const TVEVFileOpenRequest& request, F&& work) {
  file.OpenFile(ansiName, unicodeName, request);
  // The close runs on every exit from this scope, including when work throws, and a failed close
  // is swallowed.
  TVEVScopeExit close([&] {
    BestEffort("the answer is known; a failed close leaves only a handle the object drops",
               [&] { file.CloseFile(); });
  });
  return work();
}

}  // namespace

bool ContainsDatabase(TVEVDatabaseFile& file, std::string_view ansiName,
                      std::u16string_view unicodeName) {
  // A missing file holds no database; checking first avoids raising an open error.
  if (!file.FileSystem().Exists(TVEVDatabaseFile::OSFileName(ansiName, unicodeName))) return false;
  try {
    return WithOpenFile(file, ansiName, unicodeName,
                        {.Share = smShared, .Access = amReadWrite, .SkipExistsCheck = true},
                        [&] { return file.GetOffsetToSignature(DatabaseSignature(), 0) >= 0; });
  } catch (const EVEVException&) {
    return false;
  }
}

void RemoveDatabaseFromExe(TVEVDatabaseFile& file, std::string_view ansiName,
                           std::u16string_view unicodeName) {
  if (!file.FileSystem().Exists(TVEVDatabaseFile::OSFileName(ansiName, unicodeName))) return;
  // Exclusive sharing keeps other openers out while the file is cut.
  WithOpenFile(file, ansiName, unicodeName, {.Share = smExclusive, .Access = amReadWrite}, [&] {
    const int64_t offset = file.GetOffsetToSignature(DatabaseSignature(), 0);
    // A negative offset means no signature, so the file is left as it is; an offset of 0 truncates
    // the file to empty.
    if (offset >= 0) file.SetSize(offset);
  });
}

}  // namespace vev
