// The command lines of adbtool's table commands: positional names, options with values and
// --sync, parsed alike by every command.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/shared_types.h"
#include "storage/disk_database_data.h"

namespace vev::adbtool {

// The arguments of one command: `positional` file and table names, the options that take a
// value (in order, repeatable), and --sync for the commands that write.
struct TCommandLine {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;
  TVEVSyncMode Sync = TVEVSyncMode::Full;

  const std::string* Option(std::string_view name) const {
    for (const auto& [option, value] : Options)
      if (option == name) return &value;
    return nullptr;
  }
};

// Splits the arguments; false (with a message) on an unknown option, an option without its
// value, or another number of positional arguments than `positional` names (a last "[NAME...]"
// takes any number more). A negative number is an argument, not an option. `flags` are options
// without a value, recorded with an empty value.
bool ParseCommandLine(std::string_view command, std::span<const std::string> args,
                      std::initializer_list<std::string_view> withValue, bool sync,
                      std::string_view positional, TCommandLine& line,
                      std::initializer_list<std::string_view> flags = {});

TVEVDiskOpenParams OpenParams(const std::string& path, TVEVSyncMode sync, bool readOnly);

}  // namespace vev::adbtool
