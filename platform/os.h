// Operating-system services: file tests, directory scanning, the program's location, the mount
// point of a folder, time, thread identity and random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vev {

// True for an existing file that is not a directory (symbolic links are followed).
bool FileExists(const std::string& path);
// True for an existing directory (symbolic links are followed).
bool DirectoryExists(const std::string& path);

// Matches `name` against a pattern with '?' (exactly one character) and '*' (any run), letters
// compared without regard to case (ASCII and the rest of Unicode by simple case mapping).
bool MatchesWildcard(std::string_view pattern, std::string_view name);

struct TSearchRec {
  std::string Name;
  bool IsDirectory = false;
};

// Lists the entries of `dir` whose names match `pattern`, sorted by name so that runs are
// reproducible. With `directoriesOnly` only directories are listed (a symbolic link counts as what
// it points to). "." and ".." are never listed. A missing or unreadable folder gives no entries.
std::vector<TSearchRec> FindEntries(const std::string& dir, std::string_view pattern,
                                    bool directoriesOnly);

// The absolute folder of the running program, with a trailing '/'.
std::string ProgramFolder();

// The mount point of the file system that holds `path` (an existing path), with a trailing '/'.
// This is the Linux counterpart of the drive root of a Windows path.
std::string MountPointOf(const std::string& path);

// Joins a folder and a name with exactly one '/' between them.
std::string JoinPath(std::string_view folder, std::string_view name);
// Appends '/' unless the path already ends with one.
std::string IncludeTrailingSlash(std::string_view path);

// The system's millisecond counter (monotonic); differences are taken modulo 2^32.
uint32_t GetTickCount();
// The same clock read cheaply, to the kernel's tick (a few milliseconds behind at most): for
// stamps read on hot paths, such as a cached page's last use.
uint32_t GetCoarseTickCount();
void SleepMs(uint32_t ms);

// The calling thread's kernel id.
uint32_t CurrentThreadId();

// Fills `out` with bytes from the kernel's random source.
void RandomBytes(std::span<uint8_t> out);
// A random number in [0, range) from the kernel's random source; 0 when range is 0.
uint32_t RandomBelow(uint32_t range);

// The text of an errno value.
std::string ErrnoText(int error);

}  // namespace vev
