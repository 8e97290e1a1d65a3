#include "crypto/block_cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "crypto/crypto.h"
#include "engine/base/memory_manager.h"

namespace vev {

namespace {

// Key bytes cut to the length the cipher takes, zero-padded; wiped when it goes.
struct TKeyBytes {
  std::array<uint8_t, kMaxKeySize> Data{};
  size_t Size = 0;
  ~TKeyBytes() { SecureZero(Data.data(), Data.size()); }
};

// Takes the first `want` bytes of the key material, padding a shorter key with zeros.
void CutPadded(const uint8_t* key, size_t keySize, size_t want, TKeyBytes& out) {
  out.Size = want;
  if (keySize > 0) std::memcpy(out.Data.data(), key, std::min(keySize, want));
}

// Key lengths 16, 24 or 32 chosen by how much material there is (AES, Twofish).
void CutStepped(const uint8_t* key, size_t keySize, TKeyBytes& out) {
  CutPadded(key, keySize, keySize <= 16 ? 16 : keySize <= 24 ? 24 : 32, out);
}

// The Blowfish key schedule cycles through the key bytes, so a key repeated to the library's
// minimum length schedules exactly as the short key; an empty key leaves the subkeys as they
// are, which is what four zero bytes do.
void CutBlowfish(const uint8_t* key, size_t keySize, TKeyBytes& out) {
  if (keySize == 0) {
    out.Size = 4;
    return;
  }
  if (keySize < 4) {
    out.Size = keySize == 3 ? 6 : 4;
    for (size_t i = 0; i < out.Size; ++i) out.Data[i] = key[i % keySize];
    return;
  }
  CutPadded(key, keySize, std::min(keySize, kMaxKeySize), out);
}

template <class C>
class TLibraryCipher final : public TVEVBlockCipher {
 public:
  TLibraryCipher(const TKeyBytes& key, bool withDecryption) : TVEVBlockCipher(C::BLOCKSIZE) {
    FEnc.SetKey(key.Data.data(), key.Size);
    if (withDecryption) {
      FDec.SetKey(key.Data.data(), key.Size);
      FHasDecryption = true;
    }
  }
  void EncryptBlock(const uint8_t* in, uint8_t* out) const override { FEnc.ProcessBlock(in, out); }
  void DecryptBlock(const uint8_t* in, uint8_t* out) const override {
    if (!FHasDecryption) throw std::logic_error("block cipher made without decryption");
    FDec.ProcessBlock(in, out);
  }

 private:
  typename C::Encryption FEnc;
  typename C::Decryption FDec;
  bool FHasDecryption = false;
};

// Every DES-based cipher: single DES, two- and three-key triple DES on 8-byte blocks, and the
// wide-block variants that run each DES layer over 2 or 3 parts of the block and exchange
// 4-byte words between neighbouring parts after the first and the second layer.
class TDESCipher final : public TVEVBlockCipher {
 public:
  // `layerKeys` is 1 (single DES) or 3 (triple DES); `parts` is the block length in DES blocks.
  TDESCipher(const TKeyBytes& key, int layerKeys, int parts, bool withDecryption)
      : TVEVBlockCipher(8 * parts), FLayers(layerKeys), FParts(parts) {
    const uint8_t* k = key.Data.data();
    // Layer keys: K1, K2, and K3 (equal to K1 for the two-key ciphers).
    const uint8_t* layer[3] = {k, k + 8, key.Size >= 24 ? k + 16 : k};
    if (FLayers == 1) {
      FEnc[0].SetKey(layer[0], 8);
      if (withDecryption) FDec[0].SetKey(layer[0], 8);
    } else {
      // Encryption needs E1, D2, E3; decryption D3, E2, D1.
      FEnc[0].SetKey(layer[0], 8);
      FDec[1].SetKey(layer[1], 8);
      FEnc[2].SetKey(layer[2], 8);
      if (withDecryption) {
        FDec[0].SetKey(layer[0], 8);
        FEnc[1].SetKey(layer[1], 8);
        FDec[2].SetKey(layer[2], 8);
      }
    }
    FHasDecryption = withDecryption;
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) const override {
    if (in != out) std::memmove(out, in, BlockSize());
    if (FLayers == 1) {
      FEnc[0].ProcessBlock(out);
      return;
    }
    Layer(FEnc[0], out);
    Swap(out);
    Layer(FDec[1], out);
    Swap(out);
    Layer(FEnc[2], out);
  }

  void DecryptBlock(const uint8_t* in, uint8_t* out) const override {
    if (!FHasDecryption) throw std::logic_error("block cipher made without decryption");
    if (in != out) std::memmove(out, in, BlockSize());
    if (FLayers == 1) {
      FDec[0].ProcessBlock(out);
      return;
    }
    Layer(FDec[2], out);
    Swap(out);
    Layer(FEnc[1], out);
    Swap(out);
    Layer(FDec[0], out);
  }

  // The 8-byte triple-DES ciphers make keystream with single DES under their last layer key.
  void KeystreamBlock(const uint8_t* in, uint8_t* out) const override {
    if (FLayers == 3 && FParts == 1) {
      FEnc[2].ProcessBlock(in, out);
      return;
    }
    EncryptBlock(in, out);
  }

 private:
  void Layer(const CryptoPP::BlockTransformation& des, uint8_t* block) const {
    for (int p = 0; p < FParts; ++p) des.ProcessBlock(block + 8 * p);
  }
  // Exchanges word 1 with word 2 (and word 3 with word 4 on 24-byte blocks).
  void Swap(uint8_t* block) const {
    for (int p = 1; p < FParts; ++p) {
      uint8_t* a = block + 8 * p - 4;
      std::swap_ranges(a, a + 4, a + 4);
    }
  }

  int FLayers;
  int FParts;
  bool FHasDecryption = false;
  CryptoPP::DES::Encryption FEnc[3];
  CryptoPP::DES::Decryption FDec[3];
};

}  // namespace

std::unique_ptr<TVEVBlockCipher> MakeBlockCipher(uint8_t algorithm, const uint8_t* key,
                                                 size_t keySize, bool withDecryption) {
  TKeyBytes k;
  switch (algorithm) {
    case craRijndael_128:
    case craRijndael_256:
      CutStepped(key, keySize, k);
      return std::make_unique<TLibraryCipher<CryptoPP::AES>>(k, withDecryption);
    case craBlowfish:
      CutBlowfish(key, keySize, k);
      return std::make_unique<TLibraryCipher<CryptoPP::Blowfish>>(k, withDecryption);
    case craTwofish_128:
    case craTwofish_256:
      CutStepped(key, keySize, k);
      return std::make_unique<TLibraryCipher<CryptoPP::Twofish>>(k, withDecryption);
    case craSquare:
      CutPadded(key, keySize, 16, k);
      return std::make_unique<TLibraryCipher<CryptoPP::Square>>(k, withDecryption);
    case craDES_Single_8:
      CutPadded(key, keySize, 8, k);
      return std::make_unique<TDESCipher>(k, 1, 1, withDecryption);
    case craDES_Double_8:
      CutPadded(key, keySize, 16, k);
      return std::make_unique<TDESCipher>(k, 3, 1, withDecryption);
    case craDES_Double_16:
      CutPadded(key, keySize, 16, k);
      return std::make_unique<TDESCipher>(k, 3, 2, withDecryption);
    case craDES_Triple_8:
      CutPadded(key, keySize, 24, k);
      return std::make_unique<TDESCipher>(k, 3, 1, withDecryption);
    case craDES_Triple_16:
      CutPadded(key, keySize, 24, k);
      return std::make_unique<TDESCipher>(k, 3, 2, withDecryption);
    case craDES_Triple_24:
      CutPadded(key, keySize, 24, k);
      return std::make_unique<TDESCipher>(k, 3, 3, withDecryption);
    default:
      throw EVEVException(err::CryptoUnknownAlgorithm, {algorithm});
  }
}

void Ripemd128(const uint8_t* data, size_t size, uint8_t out[kRipemd128Size]) {
  CryptoPP::RIPEMD128().CalculateDigest(out, data, size);
}

void Ripemd256(const uint8_t* data, size_t size, uint8_t out[kRipemd256Size]) {
  CryptoPP::RIPEMD256().CalculateDigest(out, data, size);
}

}  // namespace vev
