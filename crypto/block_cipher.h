// Raw block ciphers behind the feedback modes, one object per buffer operation.
//
// A TVEVBlockCipher is built from the key material of one call (raw key bytes or the password
// digest), cuts that material to the cipher's key length itself, and offers three single-block
// operations. EncryptBlock/DecryptBlock are the full cipher; KeystreamBlock is what the stream
// modes apply to the feedback register. They differ only for the two 8-byte triple-DES ciphers,
// whose keystream comes from single DES under the last key: stored data depends on that rule.
//
// Key schedules live in the library's wiping buffers and are cleared when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vev {

class TVEVBlockCipher {
 public:
  virtual ~TVEVBlockCipher() = default;

  size_t BlockSize() const { return FBlockSize; }

  // `in` and `out` hold BlockSize() bytes and may be the same buffer.
  virtual void EncryptBlock(const uint8_t* in, uint8_t* out) const = 0;
  // Only when the cipher was made with `withDecryption`.
  virtual void DecryptBlock(const uint8_t* in, uint8_t* out) const = 0;
  virtual void KeystreamBlock(const uint8_t* in, uint8_t* out) const { EncryptBlock(in, out); }

 protected:
  explicit TVEVBlockCipher(size_t blockSize) : FBlockSize(blockSize) {}

 private:
  size_t FBlockSize;
};

// Builds the cipher `algorithm` (1..12) from `keySize` bytes of key material, cut and padded as
// the cipher takes it. `withDecryption` also sets up the inverse key schedule. Raises
// CryptoUnknownAlgorithm for an unknown algorithm.
std::unique_ptr<TVEVBlockCipher> MakeBlockCipher(uint8_t algorithm, const uint8_t* key,
                                                 size_t keySize, bool withDecryption);

// Digest lengths used for passwords.
inline constexpr size_t kRipemd128Size = 16;
inline constexpr size_t kRipemd256Size = 32;
void Ripemd128(const uint8_t* data, size_t size, uint8_t out[kRipemd128Size]);
void Ripemd256(const uint8_t* data, size_t size, uint8_t out[kRipemd256Size]);

}  // namespace vev
