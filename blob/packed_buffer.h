// Packed buffers and chunked streams: compression combined with encryption.
//
// Packed buffer (n = plain length, c = compressed length):
//
//   algorithm | encryption | packed form
//   ----------+------------+---------------------------------------------------------------
//   none      | none       | the input itself
//   set       | none       | [0..3] n (signed 32-bit) | [4..] compressed input; c + 4 bytes
//   set       | set        | [0..3] engine CRC-32 of the plain bytes 4..end | [4..7] n |
//             |            | [8..] compressed input; bytes 4..end then encrypted as one buffer
//   none      | set        | [0..3] engine CRC-32 of the plain input | [4..] the input encrypted
//
// Chunked stream: the source is read in chunks of a given size (the last holds the rest). With
// compression each chunk is an 8-byte plain header (CompressedSize, UncompressedSize; signed
// 32-bit each) and its compressed bytes, encrypted as one buffer when encryption is set. With
// encryption only, each chunk is written encrypted with no header. With neither, the source is
// copied as it is. No count and no checksum: the stream ends where the data ends.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/compression.h"
#include "blob/stream.h"

namespace vev {

struct TVEVCryptoInfo;

// Replaces `buffer` by its packed form. Raises PackBuffer...Invalid for an algorithm above 3,
// a mode above 9, a cipher above 12 or a cipher mode above 8. An empty buffer, or neither
// compression nor encryption, leaves the buffer as it is. Returns false, leaving the buffer as
// it is, when the compression fails (for example an invalid mode for the codec): the caller
// decides whether to store the data plain or to raise, but never stores an empty result.
bool PackBuffer(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                std::vector<uint8_t>& buffer);

// Replaces a packed `buffer` by its plain form. Raises UnpackBuffer...Invalid for invalid
// parameters as PackBuffer. False for a buffer too short for its form, a checksum that differs
// (another key), a stored length that is not what the data decompresses to, or a failed
// decompression; the buffer is then empty, except in the encryption-only case, where it is left as
// it was.
bool UnpackBuffer(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                  std::vector<uint8_t>& buffer);

// Writes `source` from its position in chunked form into `destination`. The source's block size
// becomes `chunkSize` and its progress event `onProgress`. Raises PackedWrite... on a short read
// or write and when a chunk does not compress (a chunk is never written with a header that claims
// no data), and PackedChunkSizeZero for a chunk size that is not positive.
void WritePackedStream(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                       const TVEVProgressEvent& onProgress, TVEVStream& source,
                       TVEVStream& destination, int32_t chunkSize);

// Reads a chunked stream from the source's position to its end into `destination`. Raises
// PackedRead... on short reads and writes, PackedReadChunkHeaderInvalid for a chunk header whose
// sizes are impossible (negative, beyond the source's end, or a chunk longer than `chunkSize`),
// PackedReadDecompressFailed when a chunk does not decompress to its stated size, and
// PackedChunkSizeZero for a chunk size that is not positive.
void ReadPackedStream(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                      const TVEVProgressEvent& onProgress, TVEVStream& source,
                      TVEVStream& destination, int32_t chunkSize);

}  // namespace vev
