// Raw ciphers and digests against published reference vectors, and the key cutting rules.
#include "crypto/block_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "tests/test_files.h"

namespace vev {
namespace {

using test::FromHex;
using test::ToHex;

// One reference case: a hex key, plain block and expected cipher block for a cipher number.
// `source` only labels the case in failure traces. The plain block's length must equal the
// cipher's block length.
struct BlockVector {
  const char* source;
  uint8_t algorithm;
  const char* key;
  const char* plain;
  const char* cipher;
};

// Sources:
//   FIPS-197 Appendix C (AES-128/192/256).
//   Eric Young's published Blowfish vectors (ecb and variable key length set).
//   Twofish paper, Appendix A (zero key); Bouncy Castle TwofishTest vectors (128/192/256).
//   Square v1.0 validation data set from the designers (single-bit keys).
//   DES: the classic worked example (key 133457799BBCDFF1).
//   Triple DES (two- and three-key EDE): computed with python3-cryptography's TripleDES.
const BlockVector kVectors[] = {
    {"FIPS-197 C.1", craRijndael_128, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", craRijndael_128, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", craRijndael_256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"Blowfish zero", craBlowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"Blowfish ones", craBlowfish, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"Blowfish set_key 4", craBlowfish, "f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
    {"Blowfish set_key 5", craBlowfish, "f0e1d2c3b4", "fedcba9876543210", "b39e44481bdb1e6e"},
    {"Twofish paper zero", craTwofish_128, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"Twofish 128", craTwofish_128, "000102030405060708090a0b0c0d0e0f",
     "000102030405060708090a0b0c0d0e0f", "9fb63337151be9c71306d159ea7afaa4"},
    {"Twofish 192", craTwofish_256, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "000102030405060708090a0b0c0d0e0f", "95accc625366547617f8be4373d10cd7"},
    {"Twofish 256", craTwofish_256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000102030405060708090a0b0c0d0e0f", "8ef0272c42db838bcf7b07af0ec30f38"},
    {"Square null block", craSquare, "80000000000000000000000000000000",
     "00000000000000000000000000000000", "05f8aafdefb4f5f9c751e5b36c8a37d8"},
    {"Square sample block", craSquare, "80000000000000000000000000000000",
     "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "ffd90e8a92a1b025108168714f7923f7"},
    {"DES worked example", craDES_Single_8, "133457799bbcdff1", "0123456789abcdef",
     "85e813540f0ab405"},
    {"3DES two-key", craDES_Double_8, "0123456789abcdef23456789abcdef01", "6bc1bee22e409f96",
     "06ede3d82884090a"},
    {"3DES three-key", craDES_Triple_8, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "6bc1bee22e409f96", "714772f339841d34"},
};

// Each vector is encrypted in place and then decrypted in place, so one buffer serves as both `in`
// and `out`. The cipher is built with decryption because DecryptBlock throws a logic_error
// otherwise. A round trip back to `plain` shows the inverse key schedule matches the forward one.
TEST(BlockCipherTest, PublishedVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.source);
    const auto key = FromHex(v.key);
    const auto plain = FromHex(v.plain);
    const auto cipher = MakeBlockCipher(v.algorithm, key.data(), key.size(), true);
    // ASSERT rather than EXPECT stops the test here. Otherwise the in-place calls would read and
    // write BlockSize() bytes of a vector sized for another length.
    ASSERT_EQ(cipher->BlockSize(), plain.size());
    std::vector<uint8_t> block = plain;
    cipher->EncryptBlock(block.data(), block.data());
    EXPECT_EQ(ToHex(block.data(), block.size()), v.cipher);
    cipher->DecryptBlock(block.data(), block.data());
    EXPECT_EQ(block, plain);
  }
}

// Key material shorter or longer than the cipher takes: padded with zeros or cut. Expected
// blocks computed with python3-cryptography on the padded/cut/repeated key.
TEST(BlockCipherTest, KeyCutting) {
  // Sixteen bytes cover the longest block among these cases. Each case copies only the first
  // BlockSize() bytes, so the 8-byte ciphers use the first half.
  const std::vector<uint8_t> plain = FromHex("0123456789abcdef0123456789abcdef");
  // k56 holds the bytes 1 through 56, a full kMaxKeySize of material, so each cipher's cut to its
  // own key length is exercised.
  std::vector<uint8_t> k56(56);
  for (size_t i = 0; i < k56.size(); ++i) k56[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* what;
    uint8_t algorithm;
    std::vector<uint8_t> key;
    const char* cipher;
  };
  // For AES the amount of material picks the key length, not the algorithm number. 5 bytes pad to
  // 16, 20 pad to 24, and 56 exceed 24, so CutStepped takes the first 32. Blowfish repeats 3 bytes
  // to 6 and 1 or 2 bytes to 4. Two-key 3DES keeps the first 16 of 56 bytes. Three-key from 20
  // bytes gets K3 as bytes 17 to 20 followed by four zeros.
  const Case cases[] = {
      {"Blowfish empty key = 4 zero bytes", craBlowfish, {}, "19f40a0d847f51c3"},
      {"Blowfish 1 byte repeated to 4", craBlowfish, FromHex("a1"), "51714b97e92b2ac4"},
      {"Blowfish 2 bytes repeated to 4", craBlowfish, FromHex("a1b2"), "b8de05bd03b80ae2"},
      {"Blowfish 3 bytes repeated to 6", craBlowfish, FromHex("a1b2c3"), "48b82cd37dc4ab2b"},
      {"AES 5 bytes padded to AES-128", craRijndael_128,
       std::vector<uint8_t>(k56.begin(), k56.begin() + 5), "f6dc14693fafbada91dbb36db25dfc16"},
      {"AES 20 bytes padded to AES-192", craRijndael_256,
       std::vector<uint8_t>(k56.begin(), k56.begin() + 20), "8b3763d343d2ef9d646b0c01835d14f1"},
      {"AES 56 bytes: AES-256 on the first 32", craRijndael_128, k56,
       "23c697241df52c1fa281d489e80ac3ed"},
      {"DES 56 bytes: the first 8", craDES_Single_8, k56, "19c7588f0c2b7383"},
      {"DES 3 bytes padded", craDES_Single_8, FromHex("010203"), "c3e295baaf32cec5"},
      {"two-key 3DES from 56 bytes", craDES_Double_8, k56, "fdf7976c595ce8b2"},
      {"three-key 3DES from 20 bytes padded", craDES_Triple_8,
       std::vector<uint8_t>(k56.begin(), k56.begin() + 20), "59accd3668d2daf4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built without decryption, since only EncryptBlock is called here. The constructors then skip
    // the inverse key schedule.
    const auto cipher = MakeBlockCipher(c.algorithm, c.key.data(), c.key.size(), false);
    std::vector<uint8_t> block(plain.begin(), plain.begin() + cipher->BlockSize());
    cipher->EncryptBlock(block.data(), block.data());
    EXPECT_EQ(ToHex(block.data(), block.size()), c.cipher);
  }

  // Square takes the first 16 bytes of a 56-byte key: the validation vector still holds.
  std::vector<uint8_t> squareKey = FromHex("80000000000000000000000000000000");
  // Bytes 16 to 55 become 0x5A. CutPadded copies only the first 16 bytes for Square, so the filler
  // never reaches the key schedule. The result must therefore equal the "Square null block"
  // vector.
  squareKey.resize(56, 0x5A);
  const auto square = MakeBlockCipher(craSquare, squareKey.data(), squareKey.size(), false);
  std::vector<uint8_t> block(16, 0);
  square->EncryptBlock(block.data(), block.data());
  EXPECT_EQ(ToHex(block.data(), 16), "05f8aafdefb4f5f9c751e5b36c8a37d8");
}

// Published RIPEMD-128/256 digests (RIPEMD page of the designers).
TEST(BlockCipherTest, RipemdDigests) {
  struct Case {
    std::string message;
    const char* d128;
    const char* d256;
  };
  const Case cases[] = {
      {"", "cdf26213a150dc3ecb610f18f6b38b46",
       "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {"abc", "c14a12199c66e4ba84636b0f69144c77",
       "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {"message digest", "9e327b3d6e523062afc1132d7df9d1b8",
       "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
  };
  // The empty message passes a size of 0, so both digests must be defined on no input at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The string's bytes are read as uint8_t with no terminator; the length comes from size().
    const auto* p = reinterpret_cast<const uint8_t*>(c.message.data());
    uint8_t d128[kRipemd128Size];
    uint8_t d256[kRipemd256Size];
    Ripemd128(p, c.message.size(), d128);
    Ripemd256(p, c.message.size(), d256);
    EXPECT_EQ(ToHex(d128, sizeof d128), c.d128);
    EXPECT_EQ(ToHex(d256, sizeof d256), c.d256);
  }
}

// 0 is craNone, which MakeBlockCipher has no case for, while 13 and 255 lie above
// kMaxCryptoAlgorithm. All three reach the default branch and throw.
TEST(BlockCipherTest, UnknownAlgorithmIsRefused) {
  const uint8_t key[8] = {};
  for (uint8_t algorithm : {uint8_t{0}, uint8_t{13}, uint8_t{255}}) {
    try {
      MakeBlockCipher(algorithm, key, sizeof key, false);
      // Reached only if MakeBlockCipher returned; the discarded unique_ptr frees the cipher.
      ADD_FAILURE() << "algorithm " << int{algorithm} << " accepted";
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), err::CryptoUnknownAlgorithm.Code);
      // The number appears in decimal. std::to_string receives the uint8_t promoted to an integer,
      // so 13 gives "13", not a character.
      EXPECT_EQ(e.Message(), "Error - unknown crypto algorithm = " + std::to_string(algorithm));
    }
  }
}

}  // namespace
}  // namespace vev
