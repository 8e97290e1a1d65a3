/*
 * Turns one adbtool command's arguments into a TCommandLine holding value options, flags,
 * positionals, the sync mode and a key read from files or the environment. ParseCommandLine sorts
 * each argument, checks the positional count against the usage words and finishes by calling
 * ReadKey, so every parsed line already carries its password or raw key. OpenParams builds open
 * parameters from that line and records in one process-wide string which file was opened without a
 * key. ExplainMissingKey reads that record, so it only helps after OpenParams ran. SameWord,
 * LookupName and ReadCipher map option text onto cipher and mode numbers in any letter case.
 */
#include "tools/adbtool_command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "platform/text.h"
#include "tools/adbtool.h"

namespace vev::adbtool {

bool ParseCommandLine(std::string_view command, std::span<const std::string> args,
                      std::initializer_list<std::string_view> withValue, bool sync,
                      std::string_view positional, TCommandLine& line,
                      std::initializer_list<std::string_view> flags) {
  // Flags are matched before value options, so a name that appears in both lists takes no value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --password-file and --key-file are accepted by every command; --sync is accepted only where
    // the caller allows it.
    bool known = (sync && a == "--sync") || a == "--password-file" || a == "--key-file";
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
  // The usage words give the count. "FILE OUT" has one space, so exactly two positionals are
  // needed. A spec ending in ...], such as "FILE [FILE...]", also has one space but asks only for
  // at least one.
  const bool more = positional.ends_with("...]");
  const size_t expected = std::count(positional.begin(), positional.end(), ' ') + (more ? 0 : 1);
  if (more ? line.Positional.size() < expected : line.Positional.size() != expected) {
    std::fprintf(stderr, "adbtool %.*s: expected %.*s (see --help)\n",
                 static_cast<int>(command.size()), command.data(),
                 static_cast<int>(positional.size()), positional.data());
    return false;
  }
  // The key is read last, once every option is known, using the default key options; a missing key
  // is not an error here, only conflicting or unreadable key files are.
  return ReadKey(command, line, {}, line.Key, line.KeyGiven);
}

namespace {

// The file of the last database opened without a key, for ExplainMissingKey.
std::string& KeylessPath() {
  // One path is kept for the whole process and is overwritten by each OpenParams call.
  static std::string path;
  return path;
}

std::string NameList(std::span<const std::string_view> names) {
  std::string list;
  for (std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// The first line of a password file, or the bytes of a key file; false (with a message) when
// the file cannot be read.
bool ReadKeyFile(std::string_view command, const std::string& file, const char* what,
                 std::string& content) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "adbtool %.*s: cannot read the %s file %s\n",
                 static_cast<int>(command.size()), command.data(), what, file.c_str());
    return false;
  }
  // The whole file is read in binary, so a key file's bytes, including any trailing newline,
  // become the key unchanged.
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool ReadKey(std::string_view command, const TCommandLine& line, const TKeyOptions& options,
             TVEVCryptoInfo& key, bool& given) {
  const std::string* passwordFile = line.Option(options.PasswordFile);
  const std::string* keyFile = line.Option(options.KeyFile);
  given = false;
  // Giving both is refused rather than letting one of them win silently.
  if (passwordFile && keyFile) {
    std::fprintf(stderr, "adbtool %.*s: give either %.*s or %.*s, not both\n",
                 static_cast<int>(command.size()), command.data(),
                 static_cast<int>(options.PasswordFile.size()), options.PasswordFile.data(),
                 static_cast<int>(options.KeyFile.size()), options.KeyFile.data());
    return false;
  }
  std::string text;
  // The secret text is zeroed on every return path, error paths included.
  TVEVScopeExit wipe([&] { SecureZero(text.data(), text.size()); });
  if (keyFile) {
    if (!ReadKeyFile(command, *keyFile, "key", text)) return false;
    // An empty key file, or one larger than kMaxKeySize bytes, is refused before anything is
    // copied into the fixed key buffer.
    if (text.empty() || text.size() > kMaxKeySize) {
      std::fprintf(stderr, "adbtool %.*s: the key file %s holds %zu bytes; a key is 1 to %zu\n",
                   static_cast<int>(command.size()), command.data(), keyFile->c_str(), text.size(),
                   kMaxKeySize);
      return false;
    }
    std::memcpy(key.KeyInfo.Key.data(), text.data(), text.size());
    key.KeyInfo.KeySize = static_cast<uint16_t>(text.size());
    given = true;
    // A key file wins outright: neither the password file nor the environment variable is looked
    // at.
    return true;
  }
  if (passwordFile) {
    if (!ReadKeyFile(command, *passwordFile, "password", text)) return false;
    // Only the first line counts: "secret\r\nrest" becomes "secret" once the \r is dropped. With
    // no newline, find gives npos and min keeps the whole text.
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
      std::fprintf(stderr, "adbtool %.*s: the password file %s has an empty first line\n",
                   static_cast<int>(command.size()), command.data(), passwordFile->c_str());
      return false;
    }
  } else if (const char* env = options.Environment ? std::getenv(options.Environment) : nullptr) {
    text = env;
  }
  // When no password is found, the key is left untouched and given stays false; this is not an
  // error.
  if (text.empty()) return true;
  key.Password = Utf8ToAnsi(text);
  given = true;
  return true;
}

TVEVDiskOpenParams OpenParams(const TCommandLine& line, bool readOnly) {
  TVEVDiskOpenParams params;
  params.DatabaseFileNameUnicode = Utf8ToUtf16(line.Positional[0]);
  params.Sync = line.Sync;
  params.ReadOnly = readOnly;
  params.CryptoParams = line.Key;
  // As a side effect, a keyless open records its path for ExplainMissingKey, and a keyed open
  // clears it.
  KeylessPath() = line.KeyGiven ? std::string() : line.Positional[0];
  return params;
}

// Equal-length strings are compared after upper-casing each byte, so cbc matches CBC.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool LookupName(std::string_view command, std::string_view option, const std::string& text,
                std::span<const std::string_view> names, size_t first, uint8_t& value) {
  // The position of the matching name becomes the stored value. Entries before first can never be
  // chosen and are left out of the error's list.
  for (size_t i = first; i < names.size(); ++i) {
    if (SameWord(names[i], text)) {
      value = static_cast<uint8_t>(i);
      return true;
    }
  }
  std::fprintf(stderr, "adbtool %.*s: unknown %.*s '%s'; one of: %s (any letter case)\n",
               static_cast<int>(command.size()), command.data(), static_cast<int>(option.size()),
               option.data(), text.c_str(), NameList(names.subspan(first)).c_str());
  return false;
}

bool ReadCipher(std::string_view command, const TCommandLine& line, TVEVCryptoInfo& info) {
  // Defaults are set first, so without --cipher the result is no cipher with CBC mode.
  info.CryptoAlgorithm = craNone;
  info.CryptoMode = acmCBC;
  const std::string* cipher = line.Option("--cipher");
  const std::string* mode = line.Option("--cipher-mode");
  if (!cipher) {
    if (!mode) return true;
    std::fprintf(stderr, "adbtool %.*s: --cipher-mode needs --cipher\n",
                 static_cast<int>(command.size()), command.data());
    return false;
  }
  // Ciphers are looked up from index 1, so entry 0 cannot be chosen by name. The mode is looked up
  // only when given; otherwise CBC stays.
  return LookupName(command, "cipher", *cipher, kCiphers, 1, info.CryptoAlgorithm) &&
         (!mode || LookupName(command, "cipher mode", *mode, kCipherModes, 0, info.CryptoMode));
}

bool ExplainMissingKey(std::string_view command, const EVEVException& e) {
  // Only a key error on a file last opened without a key is explained here; false tells the caller
  // to report the exception itself.
  if (e.NativeError() != err::DatabaseEncryptionKeyInvalid.Code || KeylessPath().empty())
    return false;
  std::fprintf(stderr,
               "adbtool %.*s: %s is encrypted and needs its key: --password-file F, --key-file F "
               "or the environment variable ADB_PASSWORD\n",
               static_cast<int>(command.size()), command.data(), KeylessPath().c_str());
  return true;
}

}  // namespace vev::adbtool
