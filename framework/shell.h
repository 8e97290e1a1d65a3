// Folder and file operations of the shell, with their results reported.
//
// None of them follows a symbolic link inside the tree it works on: a link is removed, moved or
// copied as a link, never the thing it points to.
#pragma once

#include <string>

namespace vev {

struct TShellResult {
  bool Ok = true;
  std::string Error;  // why it failed, naming the path concerned

  explicit operator bool() const { return Ok; }
};

// Deletes a folder with everything in it. Write permission is added to folders on the way so
// that read-only entries can be removed. Stops at the first entry that cannot be removed.
TShellResult DeleteFolder(const std::string& folder);

// Deletes what it can of a folder and its content, skipping entries that cannot be removed.
void RemoveFolderBestEffort(const std::string& folder);

// Moves a folder to `target`, which must not exist (never merges into or replaces anything).
// Across file systems the tree is copied and then the source deleted; a failed copy removes the
// partial target and leaves the source as it was.
TShellResult MoveFolder(const std::string& source, const std::string& target);

// Renames a file; fails when `target` exists instead of replacing it.
TShellResult RenameFileNoReplace(const std::string& source, const std::string& target);

}  // namespace vev
