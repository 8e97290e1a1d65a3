// PPM codec: PPMd variant G over whole buffers.
//
// Stored form of a PPM buffer (the dispatcher writes the first 4 bytes, this codec the rest):
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | parameter word, little-endian: bits 0-3 order - 1, bits 4-11 memory MiB - 1,
//          |      | bits 12-15 = 6 (the variant letter G counted from A = 0), bits 16-31 = 0
//   4      | rest | range coder output: the coded bytes, the end mark, then 4 flush bytes
//
// No length is stored. The end mark is coded as variant G codes its end of file: as a symbol no
// context holds, so it escapes from the current context through every shorter one and out of
// the order-0 context. The model (blob/ppmd_model.h) starts afresh for every buffer with the
// order and memory of the word; its memory is taken when coding starts and freed when it ends,
// so concurrent calls share nothing.
//
// Contract: nothing here throws. Decompression of damaged or hostile input returns false; it
// never reads outside `in`, never writes more than the expected size and does O(expected size)
// work whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vev {

// The parameter word can name order 1, but the variant G model needs a context chain of at
// least 2 orders at start-up and breaks without one: order 1 is refused in both directions.
inline constexpr int kPpmdMinOrder = 2;
inline constexpr int kPpmdMaxOrder = 16;
inline constexpr int kPpmdMinMemoryMiB = 1;
inline constexpr int kPpmdMaxMemoryMiB = 256;
inline constexpr uint32_t kPpmdVariantG = 6;

// Compresses `in` with model order `order` (2..16) and `memoryMiB` (1..256) MiB of model memory
// into the PPM stored form WITHOUT the 4-byte parameter word (the dispatcher writes the word).
// Returns false when the output would exceed `outCapacity` bytes, the parameters are out of
// range or memory cannot be had; `out` is then empty.
bool PpmdCompress(std::span<const uint8_t> in, int order, int memoryMiB, std::vector<uint8_t>& out,
                  size_t outCapacity);

// Decodes exactly `expectedSize` bytes from the coder output `in` (without the parameter word).
// False, with `out` empty, on corrupt or truncated input, when the end mark comes before or
// after `expectedSize` bytes, or when memory cannot be had. An empty buffer (expectedSize 0)
// decodes when `in` holds just the end mark.
bool PpmdDecompress(std::span<const uint8_t> in, int order, int memoryMiB, size_t expectedSize,
                    std::vector<uint8_t>& out);

// The parameter word of an order and memory (both assumed in range).
uint32_t PpmdParamWord(int order, int memoryMiB);
// Reads a parameter word; false unless bits 12 and above equal 6. The order read may be 1, which
// PpmdDecompress refuses.
bool PpmdParseParamWord(uint32_t word, int& order, int& memoryMiB);

}  // namespace vev
