/*
 * Wraps Linux system calls in small helpers for file tests, directory scans, paths, clocks,
 * sleeping, thread ids and random bytes. FindEntries filters names with MatchesWildcard, which
 * upper-cases both strings through the text helpers, and classifies each entry through JoinPath
 * and DirectoryExists. Where no answer is possible, ProgramFolder, MountPointOf and RandomBytes
 * raise std::runtime_error with the ErrnoText of errno, while the file tests and the scan answer
 * false or empty instead.
 */
#include "platform/os.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace vev {

// The empty check comes first, so stat never sees an empty path; any stat failure, such as a
// missing path, also gives false.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// On a mismatch after a '*', the star swallows one more unit of name and matching resumes just
// after the star. For "a*b" against "aXb": 'a' matches, '*' records the point, 'b' fails on 'X',
// so the star takes 'X' and 'b' then matches 'b'. Stars left at the end match the empty rest.
bool MatchUnits(std::u16string_view p, std::u16string_view n) {
  // Iterative wildcard match with one backtracking point for the last '*'.
  size_t pi = 0, ni = 0, starP = std::u16string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      starP = pi++;
      starN = ni;
    } else if (starP != std::u16string_view::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

}  // namespace

// Both strings become UTF-16 and are upper-cased first, so case is ignored; malformed UTF-8 turns
// into U+FFFD on either side.
bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  return MatchUnits(UpperCaseName(Utf8ToUtf16(pattern)), UpperCaseName(Utf8ToUtf16(name)));
}

std::vector<TSearchRec> FindEntries(const std::string& dir, std::string_view pattern,
                                    bool directoriesOnly) {
  std::vector<TSearchRec> result;
  // An empty folder scans the current directory; JoinPath then yields the bare name, so the stat
  // below looks in the same place.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return result;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !MatchesWildcard(pattern, name)) continue;
    const bool isDir = DirectoryExists(JoinPath(dir, name));
    if (directoriesOnly && !isDir) continue;
    result.push_back({name, isDir});
  }
  ::closedir(d);
  // std::string compares bytes, so upper-case ASCII sorts first: "Col00004" precedes "col00002".
  std::sort(result.begin(), result.end(),
            [](const TSearchRec& a, const TSearchRec& b) { return a.Name < b.Name; });
  return result;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("Cannot find the program's folder: " + ErrnoText(errno));
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

std::string MountPointOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    throw std::runtime_error("Cannot resolve '" + path + "': " + ErrnoText(errno));
  }
  std::string current = resolved;
  struct stat st;
  if (::stat(current.c_str(), &st) != 0) {
    throw std::runtime_error("Cannot examine '" + current + "': " + ErrnoText(errno));
  }
  const dev_t dev = st.st_dev;
  // Walk up while the parent is on the same file system.
  while (current != "/") {
    const size_t slash = current.rfind('/');
    // "/a/b" steps to "/a" and "/a" to "/"; realpath has removed links and "..", so each step is a
    // real parent, and the walk stops at the first parent on another device or one stat cannot
    // examine.
    const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    struct stat pst;
    if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != dev) break;
    current = parent;
  }
  return IncludeTrailingSlash(current);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = IncludeTrailingSlash(folder);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

std::string IncludeTrailingSlash(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

namespace {

uint32_t Milliseconds(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  // The 64-bit sum is cut to 32 bits, so the counter wraps every 2^32 ms (about 49.7 days); stamps
  // are compared by unsigned subtraction.
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace

uint32_t GetTickCount() { return Milliseconds(CLOCK_MONOTONIC); }

uint32_t GetCoarseTickCount() { return Milliseconds(CLOCK_MONOTONIC_COARSE); }

void SleepMs(uint32_t ms) {
  // nanosleep writes the remaining time back into ts when a signal interrupts it, so a retry
  // sleeps only the rest; 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read random bytes: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t range) {
  if (range == 0) return 0;
  // Rejection sampling keeps the distribution uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  uint32_t v;
  do {
    RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  } while (v >= limit);
  return v % range;
}

std::string ErrnoText(int error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(error, buf, sizeof buf);
}

}  // namespace vev
