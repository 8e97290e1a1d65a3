// adbtool: the engine's inspection and maintenance program.
//
//   adbtool --help | adbtool <command> [arguments] | adbtool <command> --help

#include "tools/adbtool.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/exception.h"
#include "tools/adbtool_command_line.h"

namespace vev::adbtool {
namespace {

// A function-local static is built on first use, so registrars in other files can add commands
// during static initialisation in whatever order those files initialise.
std::vector<TAdbCommand>& Table() {
  static std::vector<TAdbCommand> table;
  return table;
}

void PrintHelp(std::ostream& out) {
  out << "usage: adbtool <command> [arguments]\n"
         "       adbtool <command> --help\n\ncommands:\n";
  for (const auto& c : Table()) {
    // Names are padded to 14 columns, and a name of 14 or more characters gets one space: "check"
    // (5 characters) is followed by 9 spaces.
    out << "  " << c.Name << std::string(c.Name.size() < 14 ? 14 - c.Name.size() : 1, ' ')
        << c.Summary << "\n";
  }
  out << "\nencrypted databases:\n"
         "  Every command that opens a database takes its key as the first line of\n"
         "  --password-file F, as the raw key bytes (1 to 56) of --key-file F, or from the\n"
         "  environment variable ADB_PASSWORD; never on the command line itself.\n"
         "  'adbtool create FILE --cipher NAME [--cipher-mode NAME]' makes one.\n"
         "  Cipher and mode names, in any letter case:\n";
  // Joins the names with commas and wraps before a line would pass 80 characters; each
  // continuation line starts with three spaces, and each word adds one more before it.
  auto list = [&out](std::string_view title, std::span<const std::string_view> names) {
    std::string line = "  " + std::string(title) + ":";
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string word = std::string(names[i]) + (i + 1 < names.size() ? "," : "");
      if (line.size() + 1 + word.size() > 80) {
        out << line << "\n";
        line = "   ";
      }
      line += " " + word;
    }
    out << line << "\n";
  };
  // The first entry of kCiphers is left out of the list.
  list("ciphers", std::span(kCiphers).subspan(1));
  list("modes (CBC unless given)", kCipherModes);
}

}  // namespace

TAdbCommandRegistrar::TAdbCommandRegistrar(const TAdbCommand& command) {
  Table().push_back(command);
}

const std::vector<TAdbCommand>& AdbCommands() { return Table(); }

bool ReadInput(const std::string& name, size_t limit, std::vector<uint8_t>& data) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (name != "-") {
    file.open(name, std::ios::binary);
    if (!file) {
      std::cerr << "adbtool: cannot open " << name << "\n";
      return false;
    }
    in = &file;
  }
  // Cleared first, so no bytes from an earlier call remain; on a failure data holds what was read
  // so far.
  data.clear();
  // A file's size is known: one reservation instead of a growing copy. A pipe does not seek.
  if (in == &file) {
    // When seeking fails, the error state is cleared so reading can still go on; the reservation
    // is skipped for an empty file or one larger than limit.
    if (file.seekg(0, std::ios::end)) {
      const std::streamoff size = file.tellg();
      if (size > 0 && static_cast<size_t>(size) <= limit) data.reserve(static_cast<size_t>(size));
      file.seekg(0, std::ios::beg);
    } else {
      file.clear();
    }
  }
  char chunk[65536];
  const auto* bytes = reinterpret_cast<const uint8_t*>(chunk);
  while (*in) {
    in->read(chunk, sizeof chunk);
    size_t got = static_cast<size_t>(in->gcount());
    // The limit is checked before each append, so data never grows past limit; gcount gives the
    // size of the final, short chunk.
    if (data.size() + got > limit) {
      std::cerr << "adbtool: " << name << " is larger than " << limit << " bytes\n";
      return false;
    }
    data.insert(data.end(), bytes, bytes + got);
  }
  // Reaching the end sets eof and fail, which ends the loop normally; only bad marks a read error.
  if (in->bad()) {
    std::cerr << "adbtool: cannot read " << name << "\n";
    return false;
  }
  return true;
}

bool WriteOutput(const std::string& name, std::span<const uint8_t> data) {
  if (name == "-") {
    std::cout.write(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "adbtool: cannot write to standard output\n";
      return false;
    }
    return true;
  }
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing before the check makes a failed final flush count as a write error.
  out.close();
  if (!out) {
    std::cerr << "adbtool: cannot write " << name << "\n";
    return false;
  }
  return true;
}

bool ParseSyncMode(std::string_view command, const std::string& text, TVEVSyncMode& mode) {
  // Matches the exact lower-case names that SyncModeName gives, so parsing and printing agree.
  for (TVEVSyncMode m : {TVEVSyncMode::Off, TVEVSyncMode::Normal, TVEVSyncMode::Full}) {
    if (text == SyncModeName(m)) {
      mode = m;
      return true;
    }
  }
  std::cerr << "adbtool " << command << ": unknown sync mode '" << text
            << "' (off, normal or full)\n";
  return false;
}

const char* SyncModeName(TVEVSyncMode mode) {
  switch (mode) {
    case TVEVSyncMode::Off:
      return "off";
    case TVEVSyncMode::Normal:
      return "normal";
    case TVEVSyncMode::Full:
      return "full";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

}  // namespace vev::adbtool

int main(int argc, char** argv) {
  using namespace vev::adbtool;
  std::vector<std::string> args(argv + 1, argv + argc);
  // No arguments is a usage error: help goes to standard error with status 2, while asked-for help
  // goes to standard output with status 0.
  if (args.empty()) {
    PrintHelp(std::cerr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp(std::cout);
    return 0;
  }
  // The first registered command with that exact name runs.
  for (const auto& command : AdbCommands()) {
    if (command.Name != args[0]) continue;
    std::span<const std::string> rest(args.data() + 1, args.size() - 1);
    // A --help or -h anywhere after the name prints the usage instead of running, even when it
    // follows an option that takes a value.
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        std::cout << command.Usage;
        return 0;
      }
    }
    // An engine exception is first offered to ExplainMissingKey, and the plain message is printed
    // only when it returns false. Every caught exception ends with status 1; anything not derived
    // from std::exception is not caught here.
    try {
      return command.Run(rest);
    } catch (const vev::EVEVException& e) {
      if (!ExplainMissingKey(command.Name, e))
        std::cerr << "adbtool " << command.Name << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
      std::cerr << "adbtool " << command.Name << ": " << e.what() << "\n";
    }
    return 1;
  }
  std::cerr << "adbtool: unknown command '" << args[0] << "' (see adbtool --help)\n";
  return 2;
}
