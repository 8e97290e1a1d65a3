// The machine-wide settings store that stands in for the system registry.
//
// HKEY_LOCAL_MACHINE is an ini file (by default /etc/quenmark/registry.ini); a key path such as
// "\Software\Quenmark" is a section of that file and a value is a key of the section. Opening a
// key with creation allowed creates the file and the section when permitted; when the key can be
// neither opened nor created, OpenKey returns false without raising.
#pragma once

#include <string>
#include <string_view>

namespace vev {

class TRegistry {
 public:
  static constexpr const char* kDefaultMachineFile = "/etc/quenmark/registry.ini";

  explicit TRegistry(std::string machineFile = kDefaultMachineFile)
      : FMachineFile(std::move(machineFile)) {}

  bool OpenKey(std::string_view key, bool canCreate);
  void CloseKey() { FCurrentKey.clear(); }
  bool ValueExists(std::string_view name) const;
  // An absent value reads as empty text.
  std::string ReadString(std::string_view name) const;
  const std::string& CurrentPath() const { return FCurrentKey; }

 private:
  std::string FMachineFile;
  std::string FCurrentKey;
};

}  // namespace vev
