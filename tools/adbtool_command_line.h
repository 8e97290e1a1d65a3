// The command lines of adbtool's commands that open a database or a backup: positional names,
// options with values and --sync, parsed alike by every command, and the key of an encrypted
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "engine/base/shared_types.h"
#include "storage/disk_database_data.h"

namespace vev::adbtool {

// The arguments of one command: `positional` file and table names, the options that take a
// value (in order, repeatable), --sync for the commands that write, and the key read from
// --password-file, --key-file or ADB_PASSWORD.
struct TCommandLine {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;
  TVEVSyncMode Sync = TVEVSyncMode::Full;
  // The password or raw key; the algorithm and mode stay unset (a file's header names them).
  TVEVCryptoInfo Key;
  bool KeyGiven = false;

  TCommandLine() = default;
  TCommandLine(const TCommandLine&) = delete;
  TCommandLine& operator=(const TCommandLine&) = delete;
  ~TCommandLine() { WipeCryptoInfo(Key); }

  const std::string* Option(std::string_view name) const {
    for (const auto& [option, value] : Options)
      if (option == name) return &value;
    return nullptr;
  }
};

// Splits the arguments; false (with a message) on an unknown option, an option without its
// value, or another number of positional arguments than `positional` names (a last "[NAME...]"
// takes any number more). A negative number is an argument, not an option. `flags` are options
// without a value, recorded with an empty value. Every command parsed here also takes
// --password-file F and --key-file F; the key is read into line.Key (see ReadKey).
bool ParseCommandLine(std::string_view command, std::span<const std::string> args,
                      std::initializer_list<std::string_view> withValue, bool sync,
                      std::string_view positional, TCommandLine& line,
                      std::initializer_list<std::string_view> flags = {});

// Where a key comes from: a password file's first line, a key file's bytes, an environment
// variable (nullptr: none).
struct TKeyOptions {
  std::string_view PasswordFile = "--password-file";
  std::string_view KeyFile = "--key-file";
  const char* Environment = "ADB_PASSWORD";
};

// A key of the command line: the first line of the password file, the bytes of the key file
// (1 to 56 of them), else the environment variable; never the command line itself. Sets `key`
// and `given`. False (with a message) when a file cannot be read, a key file is empty or too
// long, or both files are given; no key at all is no failure. ParseCommandLine reads line.Key
// this way with the default options.
bool ReadKey(std::string_view command, const TCommandLine& line, const TKeyOptions& options,
             TVEVCryptoInfo& key, bool& given);

// How a command opens the database file line.Positional[0]: with line.Sync, read-only or not,
// and with the line's key.
TVEVDiskOpenParams OpenParams(const TCommandLine& line, bool readOnly);

// Cipher and mode names: the enumerations' names without their prefix, by number.
inline constexpr std::string_view kCiphers[] = {
    "None",         "Rijndael_128",  "Rijndael_256",  "Blowfish",     "Twofish_128",
    "Twofish_256",  "Square",        "DES_Single_8",  "DES_Double_8", "DES_Double_16",
    "DES_Triple_8", "DES_Triple_16", "DES_Triple_24",
};
inline constexpr std::string_view kCipherModes[] = {"CTS", "CBC",  "CFB",  "OFB", "CFS",
                                                    "ECB", "CFB8", "OFB8", "CFS8"};
static_assert(std::size(kCiphers) == kMaxCryptoAlgorithm + 1);
static_assert(std::size(kCipherModes) == kMaxCryptoMode + 1);

// The same word in any letter case.
bool SameWord(std::string_view a, std::string_view b);

// The number of `text` among names[first..] in any letter case; false (with a message listing
// the names) when it is none of them.
bool LookupName(std::string_view command, std::string_view option, const std::string& text,
                std::span<const std::string_view> names, size_t first, uint8_t& value);

// The cipher (--cipher, craNone when absent) and mode (--cipher-mode, CBC when absent) of the
// line into `info`; false (with a message) for an unknown name or a mode without a cipher.
bool ReadCipher(std::string_view command, const TCommandLine& line, TVEVCryptoInfo& info);

// When opening a database refused the key and the command line gave none, says that the file
// needs one and answers true; otherwise false (the caller shows the engine's message).
bool ExplainMissingKey(std::string_view command, const EVEVException& e);

}  // namespace vev::adbtool
