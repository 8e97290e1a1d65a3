// adbtool compress / decompress: the packed form of a file.
//
// The packed form is what the engine stores for a compressed buffer without encryption: the
// input's length as 4 bytes little-endian, then the codec's output.
//
// Decompression trusts nothing in the file: the length word must be below 1 GiB and within what
// the data that follows can produce under its format (DecompressedSizeBound); the data must
// decode to exactly that length.

#include <cstdint>
#include <iostream>
#include <string>

#include "blob/compression.h"
#include "engine/base/le_bytes.h"
#include "tools/adbtool.h"

namespace vev::adbtool {
namespace {

// Packs a file into the engine's compressed-buffer form and unpacks it again. ParseOptions reads
// --method, --mode (compress only) and the two paths. RunCompress then writes the input's 32-bit
// little-endian length followed by the codec's output. RunDecompress checks that length against
// the data that follows and decodes into exactly that many bytes. Both commands return 2 for a bad
// command line and 1 for a failed read, codec or write, and both pass the 1 GiB limit to ReadInput
// and use it to bound the length word.
constexpr size_t kMaxPlainSize = size_t{1} << 30;

// Method stays acaNone until --method names a codec, so ParseOptions can tell that the option was
// never given; Mode defaults to 6 and only compress can change it.
struct TOptions {
  TVEVCompressionAlgorithm Method = acaNone;
  int Mode = 6;
  std::string In, Out;
};

bool ParseOptions(std::string_view command, std::span<const std::string> args, bool withMode,
                  TOptions& options) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that ends args with no value left for it falls through to the unknown-option
    // branch; --mode is unknown to decompress.
    if ((a == "--method" || (withMode && a == "--mode")) && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (a == "--method") {
        options.Method = CompressionAlgorithmFromName(value);
        if (options.Method == acaNone) {
          std::cerr << "adbtool " << command << ": unknown method '" << value
                    << "' (zlib, bzip or ppm)\n";
          return false;
        }
      } else {
        // stoi stops at the first non-digit, so used must cover the whole value: "7x" sets used to
        // 1 and is refused; a non-numeric or out-of-range value throws and is refused through used
        // = 0.
        size_t used = 0;
        try {
          options.Mode = std::stoi(value, &used);
        } catch (...) {
          used = 0;
        }
        if (used != value.size() || options.Mode < 0 || options.Mode > 9) {
          std::cerr << "adbtool " << command << ": mode must be a number from 0 to 9\n";
          return false;
        }
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "adbtool " << command << ": unknown or incomplete option '" << a << "'\n";
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (options.Method == acaNone || positional.size() != 2) {
    std::cerr << "adbtool " << command << ": expected --method and two files (see --help)\n";
    return false;
  }
  options.In = positional[0];
  options.Out = positional[1];
  return true;
}

int RunCompress(std::span<const std::string> args) {
  TOptions o;
  if (!ParseOptions("compress", args, true, o)) return 2;
  std::vector<uint8_t> plain;
  if (!ReadInput(o.In, kMaxPlainSize, plain)) return 1;
  std::vector<uint8_t> packed(4);
  PutLE32(packed.data(), static_cast<uint32_t>(plain.size()));
  // Empty input packs to the four zero bytes of the length word alone, and the codec is never
  // called.
  if (!plain.empty()) {
    std::vector<uint8_t> compressed;
    if (!CompressBuffer(o.Method, static_cast<uint8_t>(o.Mode), plain, compressed)) {
      std::cerr << "adbtool compress: " << CompressionAlgorithmName(o.Method)
                << " compression failed with mode " << o.Mode
                << (o.Mode == 0 && o.Method != acaZLIB ? " (mode 0 is valid for zlib only)" : "")
                << "\n";
      return 1;
    }
    packed.insert(packed.end(), compressed.begin(), compressed.end());
  }
  return WriteOutput(o.Out, packed) ? 0 : 1;
}

int RunDecompress(std::span<const std::string> args) {
  TOptions o;
  if (!ParseOptions("decompress", args, false, o)) return 2;
  std::vector<uint8_t> packed;
  if (!ReadInput(o.In, kMaxPlainSize, packed)) return 1;
  if (packed.size() < 4) {
    std::cerr << "adbtool decompress: " << o.In << " is too short to hold a length word\n";
    return 1;
  }
  // Every later check works from this word, which comes from the file alone.
  const size_t length = GetLE32(packed.data());
  const std::span<const uint8_t> data(packed.data() + 4, packed.size() - 4);
  // Zero is the form compress writes for empty input, so any bytes after it are refused rather
  // than decoded.
  if (length == 0) {
    if (!data.empty()) {
      std::cerr << "adbtool decompress: length word 0 with data after it\n";
      return 1;
    }
    return WriteOutput(o.Out, {}) ? 0 : 1;
  }
  // This check comes before any buffer of that size is made: DecompressedSizeBound limits what
  // data.size() bytes of this codec can expand to, so a short file cannot claim a huge length.
  if (length > kMaxPlainSize || length > DecompressedSizeBound(o.Method, data)) {
    std::cerr << "adbtool decompress: length word " << length << " is implausible for "
              << data.size() << " bytes of " << CompressionAlgorithmName(o.Method) << " data\n";
    return 1;
  }
  std::vector<uint8_t> plain;
  // A decoder that succeeds with fewer or more bytes than the word says counts as damage too.
  if (!DecompressBuffer(o.Method, data, length, plain) || plain.size() != length) {
    std::cerr << "adbtool decompress: " << o.In << " is damaged or not "
              << CompressionAlgorithmName(o.Method) << " data of " << length << " bytes\n";
    return 1;
  }
  return WriteOutput(o.Out, plain) ? 0 : 1;
}

// The command's name, summary, help text and entry point, handed to TAdbCommandRegistrar.
const TAdbCommandRegistrar kCompress({
    "compress",
    "compress a file into the engine's packed form",
    "usage: adbtool compress --method zlib|bzip|ppm [--mode N] IN OUT\n"
    "Writes the length of IN (4 bytes, little-endian), then IN compressed with the method.\n"
    "Mode 0-9 (default 6): zlib level, bzip2 block size in 100 kB (1-9), PPM model size (1-9).\n"
    "'-' for IN or OUT means standard input or output.\n",
    RunCompress,
});

const TAdbCommandRegistrar kDecompress({
    "decompress",
    "restore a file from the engine's packed form",
    "usage: adbtool decompress --method zlib|bzip|ppm IN OUT\n"
    "Reads a file written by 'adbtool compress' and writes the original bytes.\n"
    "'-' for IN or OUT means standard input or output.\n",
    RunDecompress,
});

}  // namespace
}  // namespace vev::adbtool
