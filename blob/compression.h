// Block compression dispatcher.
//
// Every compressed thing the engine stores passes through CompressBuffer/DecompressBuffer: the
// blocks of compressed BLOB streams, compressed out-of-row values, packed internal files and the
// chunks of a backup. One byte names the codec (TVEVCompressionAlgorithm) and one byte, the mode
// 0..9, tunes it:
//
//   mode | zlib level | bzip2 block size (x100000) | PPM order | PPM memory (MiB)
//   -----+------------+----------------------------+-----------+-----------------
//    0   | 0 (stored) | invalid                    | invalid   |  -
//    1   | 1          | 1                          |  2        |   2
//    2   | 2          | 2                          |  3        |   3
//    3   | 3          | 3                          |  4        |   7
//    4   | 4          | 4                          |  5        |  16
//    5   | 5          | 5                          |  7        |  30
//    6   | 6          | 6                          |  8        |  30
//    7   | 7          | 7                          | 10        |  45
//    8   | 8          | 8                          | 13        | 100
//    9   | 9          | 9                          | 16        | 100
//  10+   | invalid    | invalid                    | invalid   |  -
//
// Stored forms: zlib = a zlib stream (window 15, memory level 8, default strategy); bzip2 = one
// bzip2 stream (work factor 0); PPM = a 4-byte little-endian parameter word, then the coder's
// output. Decompression takes no mode: the streams describe themselves.
//
// Contract: the dispatcher never throws. Every failure of a codec (library error, lack of memory,
// invalid mode, truncated or hostile input) is a false result with an empty output; callers raise
// their own errors. Each call owns its codec state from start to end, so calls from several
// threads at once are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vev {

enum TVEVCompressionAlgorithm : uint8_t {
  acaNone = 0,
  acaZLIB = 1,
  acaBZIP = 2,
  acaPPM = 3,
};

enum TVEVCompressionLevel : uint8_t {
  aclNone = 0,
  aclFastest = 1,
  aclNormal = 2,
  aclMaximum = 3,
};

// A compression setting as kept in definitions (3 bytes). The level is informational: the mode
// alone decides the codec parameters.
struct TVEVCompression {
  TVEVCompressionAlgorithm CompressionAlgorithm = acaNone;
  uint8_t CompressionMode = 0;
  TVEVCompressionLevel CompressionLevel = aclNone;
};

inline constexpr int kMaxCompressionAlgorithm = acaPPM;
inline constexpr int kMaxCompressionMode = 9;

// PPM model order and memory of a compression mode.
struct TVEVPpmMode {
  int Order;
  int MemoryMiB;
};
// The PPM parameters of modes 1..9: kPpmModes[mode - 1]. They are part of the stored format: the
// order and memory a mode names must never change.
inline constexpr TVEVPpmMode kPpmModes[kMaxCompressionMode] = {
    {2, 2}, {3, 3}, {4, 7}, {5, 16}, {7, 30}, {8, 30}, {10, 45}, {13, 100}, {16, 100}};

// PPM model order and memory (MiB) of a mode; false for a mode outside 1..9.
bool PpmParamsForMode(int mode, int& order, int& memoryMiB);

// Compresses `in` into `out` (replaced). False, with `out` empty, when the algorithm is acaNone,
// the input is empty, the mode is invalid for the codec, or the codec fails.
bool CompressBuffer(TVEVCompressionAlgorithm algorithm, uint8_t mode, std::span<const uint8_t> in,
                    std::vector<uint8_t>& out) noexcept;

// Decompresses `in` into `out` (replaced). `expectedSize` is the length the caller expects, 0
// when unknown (PPM needs it). When it is given the output never grows beyond it: a stream that
// would produce more is a failure, so a hostile stream cannot make the call allocate more than the
// caller expects. Without it the output is bounded by what the input can produce
// (DecompressedSizeBound) and by kMaxDecompressedSize. The output is written once, never
// zero-filled first, and a length the input can produce is reserved at once; memory is used only
// as output arrives, so a lying length costs address space, not memory. A stream that ends before
// its end mark, trailing errors of the library, and an empty result are failures (false, `out`
// empty).
bool DecompressBuffer(TVEVCompressionAlgorithm algorithm, std::span<const uint8_t> in,
                      size_t expectedSize, std::vector<uint8_t>& out) noexcept;

// Upper bound of any decompressed buffer (1 GiB).
inline constexpr size_t kMaxDecompressedSize = size_t{1} << 30;

// The most bytes `in` can decompress to within the limits of the codec's format, never above
// kMaxDecompressedSize: zlib yields at most 1032 bytes per input byte; a bzip2 block at most
// 5.18 MB per 100 kB of the block size its header names, and a block takes at least 16 bytes (0
// when `in` does not begin as a bzip2 stream); the PPM coder has no such limit
// (kMaxDecompressedSize). A length above it cannot be true. Up to it, DecompressBuffer reserves
// the expected length at once.
size_t DecompressedSizeBound(TVEVCompressionAlgorithm algorithm,
                             std::span<const uint8_t> in) noexcept;

// "NONE", "ZLIB", "BZIP", "PPM"; names are matched without regard to case, anything else (also
// the empty name) is acaNone.
TVEVCompressionAlgorithm CompressionAlgorithmFromName(std::string_view name);
std::string CompressionAlgorithmName(TVEVCompressionAlgorithm algorithm);

}  // namespace vev
