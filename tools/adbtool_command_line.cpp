#include "tools/adbtool_command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/text.h"
#include "tools/adbtool.h"

namespace vev::adbtool {

bool ParseCommandLine(std::string_view command, std::span<const std::string> args,
                      std::initializer_list<std::string_view> withValue, bool sync,
                      std::string_view positional, TCommandLine& line,
                      std::initializer_list<std::string_view> flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool known = sync && a == "--sync";
    for (std::string_view option : withValue) known = known || a == option;
    bool flag = false;
    for (std::string_view option : flags) flag = flag || a == option;
    if (flag) {
      line.Options.emplace_back(a, "");
    } else if (known && i + 1 < args.size()) {
      if (a == "--sync") {
        if (!ParseSyncMode(command, args[++i], line.Sync)) return false;
      } else {
        line.Options.emplace_back(a, args[++i]);
      }
    } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
      std::fprintf(stderr, "adbtool %.*s: unknown or incomplete option '%s'\n",
                   static_cast<int>(command.size()), command.data(), a.c_str());
      return false;
    } else {
      line.Positional.push_back(a);
    }
  }
  const bool more = positional.ends_with("...]");
  const size_t expected = std::count(positional.begin(), positional.end(), ' ') + (more ? 0 : 1);
  if (more ? line.Positional.size() < expected : line.Positional.size() != expected) {
    std::fprintf(stderr, "adbtool %.*s: expected %.*s (see --help)\n",
                 static_cast<int>(command.size()), command.data(),
                 static_cast<int>(positional.size()), positional.data());
    return false;
  }
  return true;
}

TVEVDiskOpenParams OpenParams(const std::string& path, TVEVSyncMode sync, bool readOnly) {
  TVEVDiskOpenParams params;
  params.DatabaseFileNameUnicode = Utf8ToUtf16(path);
  params.Sync = sync;
  params.ReadOnly = readOnly;
  return params;
}

}  // namespace vev::adbtool
