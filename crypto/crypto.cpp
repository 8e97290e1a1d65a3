#include "crypto/crypto.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "crypto/block_cipher.h"
#include "engine/base/crc32.h"
#include "engine/base/memory_manager.h"

namespace vev {

namespace {

// The largest block length of any cipher (three-part DES).
constexpr size_t kMaxBlockSize = 24;

// Scratch state of one buffer operation; wiped on every way out.
struct TModeState {
  std::array<uint8_t, kMaxBlockSize> F{};  // feedback register
  std::array<uint8_t, kMaxBlockSize> T{};  // keystream / scratch block
  std::array<uint8_t, kMaxBlockSize> C{};  // saved cipher block for in-place decryption
  std::array<uint8_t, kRipemd256Size> Digest{};
  ~TModeState() {
    SecureZero(F.data(), F.size());
    SecureZero(T.data(), T.size());
    SecureZero(C.data(), C.size());
    SecureZero(Digest.data(), Digest.size());
  }
};

void XorInto(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// The register shifted left by one byte with `last` entering at the end.
void ShiftIn(uint8_t* f, size_t b, uint8_t last) {
  std::memmove(f, f + 1, b - 1);
  f[b - 1] = last;
}

// 8-bit cipher feedback: the cipher byte enters the register.
void RunCFB8(const TVEVBlockCipher& c, TModeState& s, bool encrypt, uint8_t* p, size_t n) {
  const size_t b = c.BlockSize();
  for (size_t i = 0; i < n; ++i) {
    c.KeystreamBlock(s.F.data(), s.T.data());
    const uint8_t in = p[i];
    p[i] = in ^ s.T[0];
    ShiftIn(s.F.data(), b, encrypt ? p[i] : in);
  }
}

// 8-bit output feedback: the keystream byte enters the register.
void RunOFB8(const TVEVBlockCipher& c, TModeState& s, uint8_t* p, size_t n) {
  const size_t b = c.BlockSize();
  for (size_t i = 0; i < n; ++i) {
    c.KeystreamBlock(s.F.data(), s.T.data());
    ShiftIn(s.F.data(), b, s.T[0]);
    p[i] ^= s.T[0];
  }
}

// 8-bit feedback where the cipher byte is combined into the register's former last byte.
void RunCFS8(const TVEVBlockCipher& c, TModeState& s, bool encrypt, uint8_t* p, size_t n) {
  const size_t b = c.BlockSize();
  for (size_t i = 0; i < n; ++i) {
    c.KeystreamBlock(s.F.data(), s.T.data());
    const uint8_t in = p[i];
    p[i] = in ^ s.T[0];
    const uint8_t cipherByte = encrypt ? p[i] : in;
    ShiftIn(s.F.data(), b, static_cast<uint8_t>(s.F[b - 1] ^ cipherByte));
  }
}

// Block chaining over the whole blocks: CBC replaces the register by each cipher block, CTS
// combines the cipher block into it. The tail shorter than a block runs in the matching 8-bit
// feedback mode.
void RunChainedBlocks(const TVEVBlockCipher& c, uint8_t mode, TModeState& s, bool encrypt,
                      uint8_t* buf, size_t length) {
  const size_t b = c.BlockSize();
  const size_t whole = length / b * b;
  uint8_t* f = s.F.data();
  uint8_t* saved = s.C.data();
  const bool combine = mode == acmCTS;
  for (size_t off = 0; off < whole; off += b) {
    uint8_t* p = buf + off;
    if (encrypt) {
      XorInto(p, f, b);
      c.EncryptBlock(p, p);
    } else {
      std::memcpy(saved, p, b);
      c.DecryptBlock(p, p);
      XorInto(p, f, b);
    }
    const uint8_t* cipherBlock = encrypt ? p : saved;
    if (combine) {
      XorInto(f, cipherBlock, b);
    } else {
      std::memcpy(f, cipherBlock, b);
    }
  }
  if (combine) {
    RunCFS8(c, s, encrypt, buf + whole, length - whole);
  } else {
    RunCFB8(c, s, encrypt, buf + whole, length - whole);
  }
}

// Whole blocks and the final partial block alike: keystream from the register, then the cipher
// bytes replace (CFB) or are combined into (CFS) the register's leading bytes.
void RunBlockFeedback(const TVEVBlockCipher& c, uint8_t mode, TModeState& s, bool encrypt,
                      uint8_t* buf, size_t length) {
  const size_t b = c.BlockSize();
  uint8_t* f = s.F.data();
  uint8_t* t = s.T.data();
  uint8_t* saved = s.C.data();
  for (size_t off = 0; off < length; off += b) {
    uint8_t* p = buf + off;
    const size_t n = std::min(b, length - off);
    c.KeystreamBlock(f, t);
    if (!encrypt) std::memcpy(saved, p, n);
    XorInto(p, t, n);
    const uint8_t* cipherBytes = encrypt ? p : saved;
    if (mode == acmCFB) {
      std::memcpy(f, cipherBytes, n);
    } else {
      XorInto(f, cipherBytes, n);
    }
  }
}

void RunBlockOutputFeedback(const TVEVBlockCipher& c, TModeState& s, uint8_t* buf, size_t length) {
  const size_t b = c.BlockSize();
  for (size_t off = 0; off < length; off += b) {
    c.EncryptBlock(s.F.data(), s.F.data());
    XorInto(buf + off, s.F.data(), std::min(b, length - off));
  }
}

// The caller has refused lengths that are not whole blocks.
void RunECB(const TVEVBlockCipher& c, bool encrypt, uint8_t* buf, size_t length) {
  const size_t b = c.BlockSize();
  for (size_t off = 0; off + b <= length; off += b) {
    if (encrypt) {
      c.EncryptBlock(buf + off, buf + off);
    } else {
      c.DecryptBlock(buf + off, buf + off);
    }
  }
}

// Runs `mode` over the buffer, starting from the register s.F.
void RunMode(const TVEVBlockCipher& c, uint8_t mode, TModeState& s, bool encrypt, uint8_t* buf,
             size_t length) {
  switch (mode) {
    case acmCTS:
    case acmCBC:
      RunChainedBlocks(c, mode, s, encrypt, buf, length);
      return;
    case acmCFB:
    case acmCFS:
      RunBlockFeedback(c, mode, s, encrypt, buf, length);
      return;
    case acmOFB:
      RunBlockOutputFeedback(c, s, buf, length);
      return;
    case acmECB:
      RunECB(c, encrypt, buf, length);
      return;
    case acmCFB8:
      RunCFB8(c, s, encrypt, buf, length);
      return;
    case acmOFB8:
    case acmCFS8:  // the stored number 8 has always meant 8-bit output feedback
      RunOFB8(c, s, buf, length);
      return;
  }
}

// Refuses parameters no cipher runs with, and a partial ECB block, before any key work: the
// buffer stays untouched.
void CheckParameters(const TVEVCryptoInfo& info, size_t length) {
  if (info.CryptoAlgorithm > kMaxCryptoAlgorithm) {
    throw EVEVException(err::CryptoUnknownAlgorithm, {info.CryptoAlgorithm});
  }
  if (info.CryptoMode > kMaxCryptoMode) {
    throw EVEVException(err::CryptoUnknownMode, {info.CryptoMode});
  }
  if (info.KeyInfo.KeySize > kMaxKeySize) {
    throw EVEVException(err::CryptoBufferKeySizeInvalid, {info.KeyInfo.KeySize, kMaxKeySize + 1});
  }
  if (info.CryptoMode == acmECB && length % CryptoBlockSize(info.CryptoAlgorithm) != 0) {
    throw EDECException(err::CryptoECBLengthNotWholeBlocks,
                        {"8", CryptoBlockSize(info.CryptoAlgorithm)});
  }
}

// The key the cipher runs with: the raw key, or the digest of the password (128 bits for the
// 128-bit ciphers, 256 bits otherwise), kept in s.Digest so that it is wiped with the state.
std::span<const uint8_t> CipherKey(const TVEVCryptoInfo& info, TModeState& s) {
  if (info.Password.empty()) return {info.KeyInfo.Key.data(), info.KeyInfo.KeySize};
  const auto* pw = reinterpret_cast<const uint8_t*>(info.Password.data());
  if (info.CryptoAlgorithm == craRijndael_128 || info.CryptoAlgorithm == craTwofish_128) {
    Ripemd128(pw, info.Password.size(), s.Digest.data());
    return {s.Digest.data(), kRipemd128Size};
  }
  Ripemd256(pw, info.Password.size(), s.Digest.data());
  return {s.Digest.data(), kRipemd256Size};
}

void ProcessBuffer(const TVEVCryptoInfo& info, uint8_t* buffer, size_t length, bool encrypt) {
  if (info.CryptoAlgorithm == craNone) return;
  SetWipeFlag();
  CheckParameters(info, length);
  if (length == 0) return;

  TModeState s;
  const std::span<const uint8_t> key = CipherKey(info, s);
  const uint8_t mode = info.CryptoMode;
  // Only the block-chaining modes and ECB ever run the cipher backwards.
  const bool needsDecryption = !encrypt && (mode == acmCTS || mode == acmCBC || mode == acmECB);
  const auto cipher =
      MakeBlockCipher(info.CryptoAlgorithm, key.data(), key.size(), needsDecryption);
  const size_t b = cipher->BlockSize();

  // Start vector: the caller's init vector over a block of 0xFF bytes, or the encrypted block of
  // 0xFF bytes. Never more than one block of the init vector is used.
  std::memset(s.F.data(), 0xFF, b);
  if (info.UseInitVector && info.InitVectorSize > 0) {
    std::memcpy(s.F.data(), info.InitVector.data(),
                std::min<size_t>({info.InitVectorSize, b, kMaxInitVectorSize}));
  } else {
    cipher->EncryptBlock(s.F.data(), s.F.data());
  }
  RunMode(*cipher, mode, s, encrypt, buffer, length);
}

}  // namespace

void WipeCryptoInfo(TVEVCryptoInfo& info) {
  SecureZero(info.Password.data(), info.Password.size());
  info.Password.clear();
  SecureZero(info.KeyInfo.Key.data(), info.KeyInfo.Key.size());
  SecureZero(info.InitVector.data(), info.InitVector.size());
  info.KeyInfo.KeySize = 0;
  info.InitVectorSize = 0;
  info.CryptoAlgorithm = craNone;
  info.CryptoMode = acmCTS;
  info.UseInitVector = false;
}

void EncryptBuffer(const TVEVCryptoInfo& info, uint8_t* buffer, size_t length) {
  ProcessBuffer(info, buffer, length, true);
}

void DecryptBuffer(const TVEVCryptoInfo& info, uint8_t* buffer, size_t length) {
  ProcessBuffer(info, buffer, length, false);
}

size_t CryptoBlockSize(uint8_t algorithm) {
  switch (algorithm) {
    case craNone:
      return 0;
    case craBlowfish:
    case craDES_Single_8:
    case craDES_Double_8:
    case craDES_Triple_8:
      return 8;
    case craDES_Triple_24:
      return 24;
    default:
      if (algorithm > kMaxCryptoAlgorithm) {
        throw EVEVException(err::CryptoUnknownAlgorithm, {algorithm});
      }
      return 16;
  }
}

bool IsCryptoFlagSet() { return IsWipeFlagSet(); }

void MakeRandomBytes(uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = getrandom(buffer + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EVEVException(err::CryptoRandomBytesUnavailable, {errno});
    }
    done += static_cast<size_t>(got);
  }
}

TVEVCryptoInfo MakeTempFileCryptoInfo() {
  TVEVCryptoInfo info;
  info.CryptoAlgorithm = craBlowfish;
  info.CryptoMode = acmCTS;
  info.KeyInfo.KeySize = kMaxKeySize;
  MakeRandomBytes(info.KeyInfo.Key.data(), kMaxKeySize);
  return info;
}

namespace {
constexpr size_t kCrcOffset = 256;
constexpr size_t kAlgorithmOffset = 260;
constexpr size_t kModeOffset = 261;
constexpr size_t kAskPasswordOffset = 262;
constexpr size_t kReservedOffset = 263;
}  // namespace

void TVEVCryptoHeader::Save(std::span<uint8_t, kSize> out) const {
  std::memcpy(out.data(), ControlBlock.data(), kControlBlockSize);
  for (int i = 0; i < 4; ++i)
    out[kCrcOffset + i] = static_cast<uint8_t>(ControlBlockCRC >> (8 * i));
  out[kAlgorithmOffset] = CryptoAlgorithm;
  out[kModeOffset] = CryptoMode;
  out[kAskPasswordOffset] = CryptoAskPassword;
  std::memcpy(out.data() + kReservedOffset, Reserverd.data(), Reserverd.size());
}

TVEVCryptoHeader TVEVCryptoHeader::Load(std::span<const uint8_t> in) {
  if (in.size() < kSize) {
    throw EVEVException(err::CryptoHeaderTruncated, {in.size(), kSize});
  }
  TVEVCryptoHeader h;
  std::memcpy(h.ControlBlock.data(), in.data(), kControlBlockSize);
  h.ControlBlockCRC = 0;
  for (int i = 0; i < 4; ++i) h.ControlBlockCRC |= uint32_t{in[kCrcOffset + i]} << (8 * i);
  h.CryptoAlgorithm = in[kAlgorithmOffset];
  h.CryptoMode = in[kModeOffset];
  h.CryptoAskPassword = in[kAskPasswordOffset];
  std::memcpy(h.Reserverd.data(), in.data() + kReservedOffset, h.Reserverd.size());
  return h;
}

TVEVCryptoHeader BuildCryptoHeader(const TVEVCryptoInfo& info) {
  TVEVCryptoHeader h;
  h.CryptoAlgorithm = info.CryptoAlgorithm;
  if (info.CryptoAlgorithm == craNone) return h;
  MakeRandomBytes(h.ControlBlock.data(), h.ControlBlock.size());
  h.ControlBlockCRC = VEVCrc32(0, h.ControlBlock.data(), h.ControlBlock.size());
  h.CryptoMode = info.CryptoMode;
  EncryptBuffer(info, h.ControlBlock.data(), h.ControlBlock.size());
  h.CryptoAskPassword = info.Password.empty() ? 0 : 1;
  return h;
}

bool CheckCryptoHeader(const TVEVCryptoHeader& header, const TVEVCryptoInfo& info) {
  if (header.CryptoAlgorithm == craNone) return true;
  TVEVCryptoInfo params = info;
  params.CryptoAlgorithm = header.CryptoAlgorithm;
  params.CryptoMode = header.CryptoMode;
  std::array<uint8_t, TVEVCryptoHeader::kControlBlockSize> plain = header.ControlBlock;
  DecryptBuffer(params, plain.data(), plain.size());
  const bool ok = VEVCrc32(0, plain.data(), plain.size()) == header.ControlBlockCRC;
  SecureZero(plain.data(), plain.size());
  WipeCryptoInfo(params);
  return ok;
}

}  // namespace vev
