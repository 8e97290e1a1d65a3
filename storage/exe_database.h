// Databases embedded in executables.
//
// A database may follow an executable in one file: its header is then found by searching the
// file for the database signature (TVEVDatabaseFile::GetOffsetToSignature, which accepts a
// signature only where a valid header stands). These operations work on a closed database file
// object and leave it closed.
#pragma once

#include <string_view>

namespace vev {

class TVEVDatabaseFile;

// True when the named file exists and holds a database header somewhere (a file that cannot be
// opened answers false).
bool ContainsDatabase(TVEVDatabaseFile& file, std::string_view ansiName,
                      std::u16string_view unicodeName);
// Cuts the database off the end of the named file, leaving the executable; a missing file or one
// without a database stays as it is.
void RemoveDatabaseFromExe(TVEVDatabaseFile& file, std::string_view ansiName,
                           std::u16string_view unicodeName);

}  // namespace vev
