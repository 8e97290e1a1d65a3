/*
 * Carries out folder and file operations with POSIX calls and turns each failure into a
 * TShellResult whose message names the action, the path and the errno text. RemoveTree and
 * CopyTree recurse over ListNames and use lstat, so a link is handled as the link itself.
 * MoveFolder prefers a rename that refuses an existing target. When source and target lie on
 * different file systems, it falls back to CopyTree followed by RemoveTree.
 */
#include "framework/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os.h"

namespace vev {
namespace {

TShellResult Fail(const std::string& what, const std::string& path, int error) {
  return {false, what + " '" + path + "': " + ErrnoText(error)};
}

// An unreadable folder yields no names; "." and ".." are skipped, and the order is whatever
// readdir gives.
std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Removes `path` (not following a link at it). With `bestEffort` failures are skipped.
TShellResult RemoveTree(const std::string& path, bool bestEffort) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail("Cannot examine", path, errno);
  if (S_ISDIR(st.st_mode)) {
    // A folder without owner write permission first gets full owner permission, since unlink and
    // rmdir of its entries need it.
    if ((st.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    for (const std::string& name : ListNames(path)) {
      TShellResult r = RemoveTree(JoinPath(path, name), bestEffort);
      // In best-effort mode a failed child is skipped, but the folder's own rmdir still runs and
      // fails when anything is left inside.
      if (!r && !bestEffort) return r;
    }
    if (::rmdir(path.c_str()) != 0) return Fail("Cannot remove folder", path, errno);
  } else if (::unlink(path.c_str()) != 0) {
    return Fail("Cannot remove file", path, errno);
  }
  return {};
}

TShellResult CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  // O_NOFOLLOW refuses a link at the source, and O_EXCL makes creation fail when the target
  // exists, so nothing is overwritten.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail("Cannot open", source, errno);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail("Cannot create", target, e);
  }
  TShellResult result;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail("Cannot read", source, errno);
      break;
    }
    if (n == 0) break;
    // The inner loop resumes a partial write and retries after EINTR; a zero or negative count
    // ends the copy with an error.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = Fail("Cannot write", target, errno);
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  if (result && ::fsync(out) != 0) result = Fail("Cannot write", target, errno);
  ::close(in);
  // A close error is reported only when no earlier step failed, so the first failure's message is
  // kept.
  if (::close(out) != 0 && result) result = Fail("Cannot write", target, errno);
  return result;
}

TShellResult CopyTree(const std::string& source, const std::string& target) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return Fail("Cannot examine", source, errno);
  if (S_ISLNK(st.st_mode)) {
    // One byte beyond the link's size lets readlink return the whole text; readlink adds no
    // terminating zero, so n gives the length.
    std::vector<char> link(static_cast<size_t>(st.st_size) + 1);
    const ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
    if (n < 0) return Fail("Cannot read link", source, errno);
    if (::symlink(std::string(link.data(), static_cast<size_t>(n)).c_str(), target.c_str()) != 0) {
      return Fail("Cannot create link", target, errno);
    }
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // Owner read, write and search are added while the copy is filled, and the exact source mode
    // is restored once the children are in.
    if (::mkdir(target.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
      return Fail("Cannot create folder", target, errno);
    }
    for (const std::string& name : ListNames(source)) {
      TShellResult r = CopyTree(JoinPath(source, name), JoinPath(target, name));
      if (!r) return r;
    }
    ::chmod(target.c_str(), st.st_mode & 07777);
    return {};
  }
  if (S_ISREG(st.st_mode)) return CopyFile(source, target, st.st_mode);
  // Devices, pipes and sockets are not copied.
  return {false, "Cannot copy '" + source + "': not a regular file, folder or link"};
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat counts a dangling link as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TShellResult DeleteFolder(const std::string& folder) {
  if (!DirectoryExists(folder))
    return {false, "Cannot remove folder '" + folder + "': no such folder"};
  return RemoveTree(folder, false);
}

void RemoveFolderBestEffort(const std::string& folder) { RemoveTree(folder, true); }

TShellResult MoveFolder(const std::string& source, const std::string& target) {
  if (!DirectoryExists(source)) {
    return {false, "Cannot move folder '" + source + "': no such folder"};
  }
  // With RENAME_NOREPLACE, renameat2 fails with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int error = errno;
  if (error == EEXIST) return Fail("Cannot move folder to", target, error);
  // A plain rename is tried only after checking that the target is absent.
  if (error == EINVAL && !Exists(target)) {
    // The file system does not know RENAME_NOREPLACE.
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
  }
  // Any failure other than EXDEV, which signals different file systems, is final.
  if (error != EXDEV) return Fail("Cannot move folder '" + source + "' to", target, error);
  if (Exists(target)) return Fail("Cannot move folder to", target, EEXIST);
  TShellResult copied = CopyTree(source, target);
  if (!copied) {
    // A failed copy removes what was copied and leaves the source untouched.
    RemoveTree(target, true);
    return {false, "Cannot move folder '" + source + "': " + copied.Error};
  }
  TShellResult removed = RemoveTree(source, false);
  if (!removed) {
    return {false, "Folder '" + source + "' was copied to '" + target +
                       "' but cannot be removed: " + removed.Error};
  }
  return {};
}

TShellResult RenameFileNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int error = errno;
  if (error == EINVAL) {
    // No RENAME_NOREPLACE here: a hard link refuses an existing target just as well.
    if (::link(source.c_str(), target.c_str()) == 0) {
      ::unlink(source.c_str());
      return {};
    }
    error = errno;
  }
  return Fail("Cannot rename file '" + source + "' to", target, error);
}

}  // namespace vev
