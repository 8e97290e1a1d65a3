// Buffer encryption for pages, page parts, temporary files, packed buffers and the crypto header.
//
// Design. Everything the engine enciphers goes through EncryptBuffer/DecryptBuffer, which work
// on one buffer in place. Each call builds its cipher afresh from the parameters (key schedule,
// and the password digest when a password is given), derives the start vector, runs the mode over
// the buffer from its first byte and wipes the key material before returning. No state survives
// between calls, so identical buffers encrypt to identical bytes, any number of threads may call
// at once, and a part of a page is enciphered as a buffer of its own.
//
// The key is never stored. A database keeps only the cipher and mode numbers, whether a password
// was used, and a control block of random bytes encrypted under the key beside the checksum of
// its plain form (TVEVCryptoHeader); a key is accepted when it decrypts the control block back to
// bytes with that checksum.
//
// Process-wide flag: every buffer operation with a cipher sets the engine's sticky wipe flag
// (engine/base/memory_manager.h). While it is set, freed buffers are zeroed and temporary files
// are encrypted (with MakeTempFileCryptoInfo()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/base/exception.h"

namespace vev {

// Cipher numbers as stored in the crypto header.
enum TVEVCryptoAlgorithm : uint8_t {
  craNone = 0,
  craRijndael_128 = 1,
  craRijndael_256 = 2,
  craBlowfish = 3,
  craTwofish_128 = 4,
  craTwofish_256 = 5,
  craSquare = 6,
  craDES_Single_8 = 7,
  craDES_Double_8 = 8,
  craDES_Double_16 = 9,
  craDES_Triple_8 = 10,
  craDES_Triple_16 = 11,
  craDES_Triple_24 = 12,
};
inline constexpr uint8_t kMaxCryptoAlgorithm = craDES_Triple_24;

// Feedback modes as stored in the crypto header. acmCFS8 runs exactly as acmOFB8; it is kept as
// a number of its own because stored headers carry it.
enum TVEVCryptoMode : uint8_t {
  acmCTS = 0,
  acmCBC = 1,
  acmCFB = 2,
  acmOFB = 3,
  acmCFS = 4,
  acmECB = 5,
  acmCFB8 = 6,
  acmOFB8 = 7,
  acmCFS8 = 8,
};
inline constexpr uint8_t kMaxCryptoMode = acmCFS8;

inline constexpr size_t kMaxKeySize = 56;
inline constexpr size_t kMaxInitVectorSize = 32;

// Raw key: the first KeySize bytes of Key are in use.
struct TVEVCryptoKey {
  std::array<uint8_t, kMaxKeySize> Key{};
  uint16_t KeySize = 0;
};

// Encryption parameters handed from the component to the session, the database object and its
// page manager. A default-constructed record means "not encrypted".
struct TVEVCryptoInfo {
  TVEVCryptoKey KeyInfo;
  std::array<uint8_t, kMaxInitVectorSize> InitVector{};
  uint16_t InitVectorSize = 0;
  std::string Password;  // Windows-1252 bytes; when not empty it replaces the raw key
  uint8_t CryptoAlgorithm = craNone;
  uint8_t CryptoMode = acmCTS;
  bool UseInitVector = false;
};

// Overwrites the password's bytes and the whole record with zeros (the password is then empty).
void WipeCryptoInfo(TVEVCryptoInfo& info);

// Raised by ECB on a buffer whose length is not a multiple of the cipher's block length
// (err::CryptoECBLengthNotWholeBlocks). It is an engine exception, so callers
// that catch EVEVException see it too.
class EDECException : public EVEVException {
 public:
  using EVEVException::EVEVException;
};

// Encrypts / decrypts `length` bytes in place. Nothing happens when CryptoAlgorithm is craNone.
// Raises CryptoUnknownAlgorithm, CryptoUnknownMode, CryptoBufferKeySizeInvalid for a KeySize
// above 56, and EDECException for ECB on a length that is not a multiple of the block length.
void EncryptBuffer(const TVEVCryptoInfo& info, uint8_t* buffer, size_t length);
void DecryptBuffer(const TVEVCryptoInfo& info, uint8_t* buffer, size_t length);
inline void EncryptBuffer(const TVEVCryptoInfo& info, std::span<uint8_t> buffer) {
  EncryptBuffer(info, buffer.data(), buffer.size());
}
inline void DecryptBuffer(const TVEVCryptoInfo& info, std::span<uint8_t> buffer) {
  DecryptBuffer(info, buffer.data(), buffer.size());
}

// Block length in bytes of a cipher (0 for craNone). Raises CryptoUnknownAlgorithm for an unknown
// number.
size_t CryptoBlockSize(uint8_t algorithm);

// True once any buffer has been encrypted or decrypted with a cipher, or an encrypted database
// has been opened: temporary files must then be encrypted.
bool IsCryptoFlagSet();

// `count` bytes from the operating system's random source. Raises CryptoRandomBytesUnavailable when
// it fails.
void MakeRandomBytes(uint8_t* buffer, size_t count);

// Parameters for one temporary file: Blowfish in CTS mode under a fresh random 56-byte key, no
// init vector. Each temporary file stream makes its own when it is created and wipes it
// (WipeCryptoInfo) when it is freed.
TVEVCryptoInfo MakeTempFileCryptoInfo();

// The crypto header, 268 bytes, stored in the database header and in backup headers.
//
//   OFFSET | SIZE | MEANING
//   0      | 256  | ControlBlock: random bytes, encrypted as one buffer under the parameters
//   256    | 4    | ControlBlockCRC: engine CRC-32 of the plain control block
//   260    | 1    | CryptoAlgorithm (0: not encrypted; the other 267 bytes are then zero)
//   261    | 1    | CryptoMode
//   262    | 1    | CryptoAskPassword: 1 when made under a password, 0 under a raw key
//   263    | 5    | reserved, zero
struct TVEVCryptoHeader {
  static constexpr size_t kSize = 268;
  static constexpr size_t kControlBlockSize = 256;

  std::array<uint8_t, kControlBlockSize> ControlBlock{};
  uint32_t ControlBlockCRC = 0;
  uint8_t CryptoAlgorithm = craNone;
  uint8_t CryptoMode = acmCTS;
  uint8_t CryptoAskPassword = 0;
  std::array<uint8_t, 5> Reserverd{};

  // Writes the 268 stored bytes.
  void Save(std::span<uint8_t, kSize> out) const;
  // Reads the stored bytes; raises CryptoHeaderTruncated when fewer than 268 bytes are given.
  static TVEVCryptoHeader Load(std::span<const uint8_t> in);

  bool IsEncrypted() const { return CryptoAlgorithm != craNone; }
  bool IsEncryptedByPassword() const { return CryptoAskPassword == 1; }
};

// A header for a new database or backup under `info`.
TVEVCryptoHeader BuildCryptoHeader(const TVEVCryptoInfo& info);

// True when `info` opens the header's database. The algorithm and mode are taken from the
// header, the key, password and init vector from `info`. A header that is not encrypted accepts
// any parameters. Raises CryptoUnknownAlgorithm / CryptoUnknownMode for a damaged header naming an
// unknown cipher or mode.
bool CheckCryptoHeader(const TVEVCryptoHeader& header, const TVEVCryptoInfo& info);

}  // namespace vev
