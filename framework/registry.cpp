/*
 * Maps registry key paths onto sections of one ini file. OpenKey turns a path into a section name,
 * checks or creates that section and remembers it in FCurrentKey. The reads then look up values as
 * keys of that section, and each call opens the file through a fresh TIniFile.
 */
#include "framework/registry.h"

#include <sys/stat.h>

#include <fstream>

#include "framework/ini_file.h"
#include "platform/os.h"

namespace vev {
namespace {

// A default that no stored value can equal, to tell an absent value from an empty one.
constexpr const char* kMarker = "\x01";

// Only leading and trailing backslashes go: "\Software\Sub\" becomes "Software\Sub", and inner
// ones stay part of the name.
std::string SectionOfKey(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return std::string(key);
}

bool MakeFolders(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = file.substr(0, slash);
  if (DirectoryExists(folder)) return true;
  if (!MakeFolders(folder)) return false;
  // A mkdir that fails because the folder appeared in the meantime still counts as success.
  return ::mkdir(folder.c_str(), 0755) == 0 || DirectoryExists(folder);
}

}  // namespace

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  const std::string section = SectionOfKey(key);
  if (section.empty() || !TIniFile::ProblemWithSection(section).empty()) return false;
  if (!TIniFile(FMachineFile).SectionExists(section)) {
    if (!canCreate || !MakeFolders(FMachineFile)) return false;
    std::ofstream out(FMachineFile, std::ios::app);
    if (!out) return false;
    out << "[" << section << "]\n";
    out.close();
    // Rereading confirms that the appended header is found as a section before the key is taken as
    // open.
    if (!out || !TIniFile(FMachineFile).SectionExists(section)) return false;
  }
  FCurrentKey = section;
  return true;
}

bool TRegistry::ValueExists(std::string_view name) const {
  if (FCurrentKey.empty()) return false;
  return TIniFile(FMachineFile).ReadString(FCurrentKey, name, kMarker) != kMarker;
}

std::string TRegistry::ReadString(std::string_view name) const {
  if (FCurrentKey.empty()) return {};
  return TIniFile(FMachineFile).ReadString(FCurrentKey, name, "");
}

}  // namespace vev
