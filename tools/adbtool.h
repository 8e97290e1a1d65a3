// adbtool's command table.
//
// Each group of commands lives in a file tools/adbtool_<group>.cpp and registers its commands
// with a static TAdbCommandRegistrar; tools/adbtool.cpp holds main, which dispatches on the first
// argument. A command receives the arguments after its name and returns the exit status; it
// reports problems on standard error. Engine exceptions that escape a command are printed by main
// and give status 1.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/shared_types.h"

namespace vev::adbtool {

struct TAdbCommand {
  std::string_view Name;
  std::string_view Summary;  // one line for the command list
  std::string_view Usage;    // the command's --help text
  int (*Run)(std::span<const std::string> args);
};

// Registers a command at start-up.
struct TAdbCommandRegistrar {
  explicit TAdbCommandRegistrar(const TAdbCommand& command);
};

const std::vector<TAdbCommand>& AdbCommands();

// Reads a whole file, or standard input for "-". False (with a message on standard error) when it
// cannot, or when it holds more than `limit` bytes.
bool ReadInput(const std::string& name, size_t limit, std::vector<uint8_t>& data);
// Writes `data` to a file, or standard output for "-". False (with a message) when it cannot.
bool WriteOutput(const std::string& name, std::span<const uint8_t> data);

// The value of --sync (off, normal or full), which every command that opens a database for
// writing takes: how far each change is flushed. False (with a message) for any other value.
bool ParseSyncMode(std::string_view command, const std::string& text, TVEVSyncMode& mode);
const char* SyncModeName(TVEVSyncMode mode);

// Database files (tools/adbtool_storage.cpp).
// Whether a hot journal lies beside the database file `path`: a change cut short, to be rolled
// back (adbtool recover) before the file can be read. A change another process is writing is
// waited for.
bool HotJournalBeside(const std::string& path);
// Whether another process has the file open; such a file cannot be opened alone.
bool OpenElsewhere(const std::string& path);

}  // namespace vev::adbtool
