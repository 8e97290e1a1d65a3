/*
 * Packs whole buffers and chunked streams by compressing and/or enciphering them, and reverses
 * both. PackBuffer and UnpackBuffer first validate the codec and cipher numbers through
 * CheckParameters, then pick a layout by whether compression and encryption are set, and build
 * each result in a fresh vector that replaces the caller's. WritePackedStream and ReadPackedStream
 * loop over a stream chunk by chunk. They use WriteChunk to turn short writes into exceptions and
 * Report to let a progress callback stop the loop. Plain intermediate copies go through Wipe or
 * ReplaceBuffer, which zero them first while the process-wide wipe flag is set.
 */
#include "blob/packed_buffer.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"

namespace vev {
namespace {

// The four parameter errors of one operation, in the order they are checked.
struct TParameterErrors {
  // The fields are references, so each operation raises its own error definitions from one shared
  // check.
  const TVEVErrorDef& Algorithm;
  const TVEVErrorDef& Mode;
  const TVEVErrorDef& CryptoAlgorithm;
  const TVEVErrorDef& CryptoMode;
};
const TParameterErrors kPackErrors{
    err::PackBufferCompressionAlgorithmInvalid, err::PackBufferCompressionModeInvalid,
    err::PackBufferCryptoAlgorithmInvalid, err::PackBufferCryptoModeInvalid};
const TParameterErrors kUnpackErrors{
    err::UnpackBufferCompressionAlgorithmInvalid, err::UnpackBufferCompressionModeInvalid,
    err::UnpackBufferCryptoAlgorithmInvalid, err::UnpackBufferCryptoModeInvalid};

// The compression algorithm and mode are checked before the cipher and cipher mode, so input that
// is wrong in several ways reports the first of these.
void CheckParameters(const TVEVCryptoInfo& crypto, uint8_t algorithm, uint8_t mode,
                     const TParameterErrors& errors) {
  if (algorithm > kMaxCompressionAlgorithm) throw EVEVException(errors.Algorithm, {algorithm});
  if (mode > kMaxCompressionMode) throw EVEVException(errors.Mode, {mode});
  if (crypto.CryptoAlgorithm > kMaxCryptoAlgorithm) {
    throw EVEVException(errors.CryptoAlgorithm, {crypto.CryptoAlgorithm});
  }
  if (crypto.CryptoMode > kMaxCryptoMode) {
    throw EVEVException(errors.CryptoMode, {crypto.CryptoMode});
  }
}

// Replaces `buffer` and wipes what it held while encrypted databases are open.
void ReplaceBuffer(std::vector<uint8_t>& buffer, std::vector<uint8_t>&& fresh) {
  // The old contents are zeroed only when non-empty and the flag is set; the move-assignment then
  // takes over fresh's storage.
  if (IsWipeFlagSet() && !buffer.empty()) SecureZero(buffer.data(), buffer.size());
  buffer = std::move(fresh);
}

void Wipe(std::vector<uint8_t>& data) {
  if (IsWipeFlagSet() && !data.empty()) SecureZero(data.data(), data.size());
  // clear keeps the capacity, so without the zeroing the old bytes would stay in that storage.
  data.clear();
}

// The plain length stored in front of compressed data, if it is one a buffer can have.
bool ReadStoredLength(const uint8_t* p, size_t& n) {
  int32_t stored = static_cast<int32_t>(GetLE32(p));
  // The four bytes are read as signed, so a value with the top bit set is negative and rejected,
  // along with zero and anything above kMaxDecompressedSize.
  if (stored <= 0 || static_cast<size_t>(stored) > kMaxDecompressedSize) return false;
  n = static_cast<size_t>(stored);
  return true;
}

// Decompresses and insists on exactly the stored length: anything else is damage.
bool DecompressExactly(TVEVCompressionAlgorithm algorithm, std::span<const uint8_t> in, size_t n,
                       std::vector<uint8_t>& out) {
  if (!DecompressBuffer(algorithm, in, n, out)) return false;
  // The output is wiped on a length mismatch, so callers never receive partial data.
  if (out.size() != n) {
    Wipe(out);
    return false;
  }
  return true;
}

bool Report(const TVEVProgressEvent& onProgress, TVEVStream& sender, double percent, bool& abort) {
  if (onProgress) onProgress(sender, percent, abort);
  // The callback may set abort, and the return value lets a caller stop at the first report.
  return abort;
}

double Percent(int64_t done, int64_t total) {
  // With no total the work counts as complete; for example, 3 of 4 gives 75.0.
  return total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 100.0;
}

}  // namespace

bool PackBuffer(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                std::vector<uint8_t>& buffer) {
  CheckParameters(cryptoInfo, algorithm, mode, kPackErrors);
  const bool encrypt = cryptoInfo.CryptoAlgorithm != craNone;
  // This comes after the parameter check, so an empty buffer still raises for an invalid
  // algorithm.
  if ((algorithm == acaNone && !encrypt) || buffer.empty()) return true;
  const size_t n = buffer.size();
  // The plain length is stored as a signed 32-bit value, so larger buffers cannot be packed.
  if (n > static_cast<size_t>(INT32_MAX)) return false;

  if (algorithm != acaNone) {
    std::vector<uint8_t> compressed;
    if (!CompressBuffer(static_cast<TVEVCompressionAlgorithm>(algorithm), mode, buffer,
                        compressed)) {
      // The caller's buffer is untouched on failure; only the local vector was filled.
      return false;
    }
    // With encryption the length sits at 4..7 behind a checksum slot; without it, at 0..3. A
    // 1000-byte input that compresses to 300 bytes gives 308 bytes encrypted or 304 plain.
    const size_t head = encrypt ? 8 : 4;
    std::vector<uint8_t> packed(head + compressed.size());
    PutLE32(packed.data() + head - 4, static_cast<uint32_t>(n));
    std::memcpy(packed.data() + head, compressed.data(), compressed.size());
    if (encrypt) {
      // The checksum covers the stored length and the compressed bytes before encryption. It stays
      // plain itself, so UnpackBuffer can compare it after deciphering.
      PutLE32(packed.data(), VEVCrc32(0, packed.data() + 4, packed.size() - 4));
      EncryptBuffer(cryptoInfo, packed.data() + 4, packed.size() - 4);
    }
    ReplaceBuffer(buffer, std::move(packed));
    return true;
  }

  // For encryption only, the checksum is taken over the plain input, and the input follows it: n +
  // 4 bytes in all.
  std::vector<uint8_t> packed(n + 4);
  PutLE32(packed.data(), VEVCrc32(buffer));
  std::memcpy(packed.data() + 4, buffer.data(), n);
  EncryptBuffer(cryptoInfo, packed.data() + 4, n);
  ReplaceBuffer(buffer, std::move(packed));
  return true;
}

bool UnpackBuffer(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                  std::vector<uint8_t>& buffer) {
  CheckParameters(cryptoInfo, algorithm, mode, kUnpackErrors);
  const bool encrypt = cryptoInfo.CryptoAlgorithm != craNone;
  const auto codec = static_cast<TVEVCompressionAlgorithm>(algorithm);
  if (buffer.empty() || (algorithm == acaNone && !encrypt)) return true;

  if (algorithm != acaNone && encrypt) {
    // Nine bytes is the least this form can hold: checksum, length and one compressed byte.
    if (buffer.size() < 9) return false;
    uint32_t storedCrc = GetLE32(buffer.data());
    std::vector<uint8_t> plain(buffer.begin() + 4, buffer.end());
    // The caller's buffer is emptied before any check, so every failure below leaves it empty.
    ReplaceBuffer(buffer, {});
    DecryptBuffer(cryptoInfo, plain.data(), plain.size());
    size_t n = 0;
    std::vector<uint8_t> out;
    // Short-circuit order tests the checksum first, so a wrong key stops before the deciphered
    // length or the codec is trusted.
    bool ok = VEVCrc32(plain) == storedCrc && ReadStoredLength(plain.data(), n) &&
              DecompressExactly(codec, std::span<const uint8_t>(plain).subspan(4), n, out);
    Wipe(plain);
    // plain is wiped in either case, and only the decompressed output is kept.
    if (ok) buffer = std::move(out);
    return ok;
  }

  if (algorithm != acaNone) {
    size_t n = 0;
    std::vector<uint8_t> out;
    // At least one byte must follow the stored length.
    bool ok = buffer.size() > 4 && ReadStoredLength(buffer.data(), n) &&
              DecompressExactly(codec, std::span<const uint8_t>(buffer).subspan(4), n, out);
    // The packed bytes are replaced whatever the outcome.
    ReplaceBuffer(buffer, std::move(out));
    return ok;
  }

  // Encryption only: on a wrong checksum the caller keeps its buffer.
  if (buffer.size() <= 4) return false;
  std::vector<uint8_t> plain(buffer.begin() + 4, buffer.end());
  // A copy is deciphered, so the packed input stays intact if the checksum fails.
  DecryptBuffer(cryptoInfo, plain.data(), plain.size());
  if (VEVCrc32(plain) != GetLE32(buffer.data())) {
    Wipe(plain);
    return false;
  }
  ReplaceBuffer(buffer, std::move(plain));
  return true;
}

namespace {

// Writes all of `data` or raises `error` with the destination's place.
void WriteChunk(TVEVStream& destination, const void* data, int64_t size, int32_t chunkSize,
                const TVEVErrorDef& error) {
  // The error carries the destination's position and size after the write, the chunk size and the
  // count that went out.
  const int64_t put = destination.Write(data, size);
  if (put != size) {
    throw EVEVException(error, {destination.Position(), destination.Size(), chunkSize, put});
  }
}

// One compressed chunk: {Int32 compressed size, Int32 plain size} then the compressed bytes,
// enciphered after compression when `cryptoInfo` names a cipher.
void WriteCompressedChunk(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                          std::vector<uint8_t>& chunk, std::vector<uint8_t>& compressed,
                          TVEVStream& destination, int32_t chunkSize) {
  // want is taken before compressing and becomes the plain size in the header.
  const int64_t want = static_cast<int64_t>(chunk.size());
  if (!CompressBuffer(static_cast<TVEVCompressionAlgorithm>(algorithm), mode, chunk, compressed)) {
    Wipe(chunk);
    throw EVEVException(err::PackedWriteCompressFailed, {algorithm, mode, want, 0});
  }
  if (cryptoInfo.CryptoAlgorithm != craNone) {
    // Encryption works in place on the compressed bytes, and the header written next stays plain.
    EncryptBuffer(cryptoInfo, compressed.data(), compressed.size());
  }
  uint8_t header[8];
  PutLE32(header, static_cast<uint32_t>(compressed.size()));
  PutLE32(header + 4, static_cast<uint32_t>(want));
  WriteChunk(destination, header, 8, chunkSize, err::PackedWriteCannotWriteChunkHeader);
  WriteChunk(destination, compressed.data(), static_cast<int64_t>(compressed.size()), chunkSize,
             err::PackedWriteCannotWriteChunkData);
}

// Reads one compressed chunk at the source's position into `plain`.
void ReadCompressedChunk(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, TVEVStream& source,
                         int64_t size, int32_t chunkSize, std::vector<uint8_t>& data,
                         std::vector<uint8_t>& plain) {
  // The chunk's start is kept, so a bad header is reported where it began.
  const int64_t position = source.Position();
  uint8_t header[8];
  int64_t got = source.Read(header, 8);
  if (got != 8) {
    throw EVEVException(err::PackedReadCannotReadChunkHeader, {position, size, chunkSize, got});
  }
  const int32_t compressedSize = static_cast<int32_t>(GetLE32(header));
  const int32_t uncompressedSize = static_cast<int32_t>(GetLE32(header + 4));
  // The reader rejects a chunk whose plain size exceeds its own chunkSize, so it must be given a
  // chunk size at least as large as the writer's.
  if (compressedSize <= 0 || uncompressedSize <= 0 || uncompressedSize > chunkSize) {
    throw EVEVException(err::PackedReadChunkHeaderInvalid,
                        {position, compressedSize, uncompressedSize});
  }
  // The compressed size must fit in what is left before size, and this is checked before the
  // vector grows, so a damaged header cannot cause an oversized allocation.
  if (compressedSize > size - source.Position()) {
    throw EVEVException(err::PackedReadCannotReadChunkData,
                        {source.Position(), size, compressedSize, size - source.Position()});
  }
  data.resize(static_cast<size_t>(compressedSize));
  got = source.Read(data.data(), compressedSize);
  if (got != compressedSize) {
    throw EVEVException(err::PackedReadCannotReadChunkData,
                        {source.Position(), size, compressedSize, got});
  }
  // Deciphering comes before decompression, undoing the writer's steps in reverse order.
  if (cryptoInfo.CryptoAlgorithm != craNone) DecryptBuffer(cryptoInfo, data.data(), data.size());
  if (!DecompressExactly(static_cast<TVEVCompressionAlgorithm>(algorithm), data,
                         static_cast<size_t>(uncompressedSize), plain)) {
    throw EVEVException(err::PackedReadDecompressFailed,
                        {algorithm, compressedSize, uncompressedSize});
  }
}

}  // namespace

void WritePackedStream(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                       const TVEVProgressEvent& onProgress, TVEVStream& source,
                       TVEVStream& destination, int32_t chunkSize) {
  // The block size and progress event are set before the plain-copy path returns, so they apply on
  // every path.
  source.SetBlockSize(chunkSize);
  source.SetOnProgress(onProgress);
  const bool encrypt = cryptoInfo.CryptoAlgorithm != craNone;
  if (algorithm == acaNone && !encrypt) {
    source.SaveToStream(destination);
    return;
  }
  // This is checked only after the plain copy, which does not use the chunk size.
  if (chunkSize <= 0) throw EVEVException(err::PackedChunkSizeZero);
  bool abort = false;
  // An abort at the 0% report ends before anything is read or written.
  if (Report(onProgress, source, 0, abort)) return;
  const int64_t size = source.Size();
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> compressed;
  while (!abort && source.Position() < size) {
    int64_t position = source.Position();
    // A 100000-byte source with chunkSize 32768 yields chunks of 32768, 32768, 32768 and 1696
    // bytes.
    int64_t want = std::min<int64_t>(chunkSize, size - position);
    chunk.resize(static_cast<size_t>(want));
    int64_t got = source.Read(chunk.data(), want);
    if (got != want) {
      throw EVEVException(err::PackedWriteCannotReadChunk, {position, size, chunkSize, got});
    }
    if (algorithm != acaNone) {
      WriteCompressedChunk(cryptoInfo, algorithm, mode, chunk, compressed, destination, chunkSize);
    } else {
      // Each chunk is enciphered as its own buffer with no header, so ReadPackedStream must be
      // given the same chunkSize to decipher the same spans.
      EncryptBuffer(cryptoInfo, chunk.data(), chunk.size());
      WriteChunk(destination, chunk.data(), want, chunkSize,
                 err::PackedWriteCannotWriteEncryptedChunk);
    }
    // The plain chunk is cleared before the next read resizes it.
    Wipe(chunk);
    Report(onProgress, source, Percent(source.Position(), size), abort);
  }
  // The closing 100% report is skipped after an abort.
  if (!abort) Report(onProgress, source, 100, abort);
}

void ReadPackedStream(const TVEVCryptoInfo& cryptoInfo, uint8_t algorithm, uint8_t mode,
                      const TVEVProgressEvent& onProgress, TVEVStream& source,
                      TVEVStream& destination, int32_t chunkSize) {
  (void)mode;  // the compressed chunks describe themselves
  const bool encrypt = cryptoInfo.CryptoAlgorithm != craNone;
  const int64_t size = source.Size();
  if (algorithm == acaNone && !encrypt) {
    // The plain form is copied from the current position to the end; a position at or beyond the
    // end copies nothing.
    destination.LoadFromStreamWithPosition(source, source.Position(),
                                           std::max<int64_t>(0, size - source.Position()));
    return;
  }
  if (chunkSize <= 0) throw EVEVException(err::PackedChunkSizeZero);
  bool abort = false;
  if (Report(onProgress, source, 0, abort)) return;
  std::vector<uint8_t> data;
  std::vector<uint8_t> plain;
  while (!abort && source.Position() < size) {
    int64_t position = source.Position();
    if (algorithm != acaNone) {
      // Chunk lengths come from each header, so here chunkSize only caps the plain size.
      ReadCompressedChunk(cryptoInfo, algorithm, source, size, chunkSize, data, plain);
      WriteChunk(destination, plain.data(), static_cast<int64_t>(plain.size()), chunkSize,
                 err::PackedReadCannotWriteChunk);
      Wipe(plain);
    } else {
      // The last span is whatever remains before size, which matches the writer's split.
      int64_t want = std::min<int64_t>(chunkSize, size - position);
      data.resize(static_cast<size_t>(want));
      int64_t got = source.Read(data.data(), want);
      if (got != want) {
        throw EVEVException(err::PackedReadCannotReadEncryptedChunk,
                            {position, size, chunkSize, got});
      }
      DecryptBuffer(cryptoInfo, data.data(), data.size());
      WriteChunk(destination, data.data(), want, chunkSize,
                 err::PackedReadCannotWriteEncryptedChunk);
      Wipe(data);
    }
    Report(onProgress, source, Percent(source.Position(), size), abort);
  }
  if (!abort) Report(onProgress, source, 100, abort);
}

}  // namespace vev
