// Buffer encryption: golden bytes of every mode, round trips of every cipher and mode, the mode
// edge cases, errors, and the crypto header's key check.
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/memory_manager.h"
#include "tests/test_files.h"

namespace vev {
namespace {

using test::FromHex;
using test::ToHex;

// The plain bytes of the golden vectors: byte i is (7 i + 3) mod 256.
std::vector<uint8_t> Sample(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TVEVCryptoInfo RawKeyInfo(uint8_t algorithm, uint8_t mode, const std::vector<uint8_t>& key) {
  TVEVCryptoInfo info;
  info.CryptoAlgorithm = algorithm;
  info.CryptoMode = mode;
  std::copy(key.begin(), key.end(), info.KeyInfo.Key.begin());
  info.KeyInfo.KeySize = static_cast<uint16_t>(key.size());
  return info;
}

std::vector<uint8_t> Key56() {
  std::vector<uint8_t> k(56);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Golden ciphertexts from an independent model of the modes (Python over python3-cryptography's
// raw AES, Blowfish and DES block functions), start vector = E(0xFF..), no init vector unless
// stated. Passwords use the published RIPEMD digests of "abc" as the model's keys.
struct Golden {
  const char* what;
  TVEVCryptoInfo info;
  size_t length;
  const char* cipher;
};

std::vector<Golden> GoldenCases() {
  const auto aesKey = FromHex("000102030405060708090a0b0c0d0e0f");
  const auto k56 = Key56();
  std::vector<Golden> g = {
      {"AES CTS", RawKeyInfo(craRijndael_128, acmCTS, aesKey), 37,
       "23db0d7997abf9e79d4f2b62822b7dfadae40e6b6defa57fed5ad7d42918a6f51262275555"},
      {"AES CBC", RawKeyInfo(craRijndael_128, acmCBC, aesKey), 37,
       "23db0d7997abf9e79d4f2b62822b7dfa07c8228d65e4c83dda71afa4607023ba1526e327f4"},
      {"AES CFB", RawKeyInfo(craRijndael_128, acmCFB, aesKey), 37,
       "a01aedeb42ddeee990e4c4959ad30eba94795fd6065c5c97630598a22f465f98f27f1fe4e6"},
      {"AES OFB", RawKeyInfo(craRijndael_128, acmOFB, aesKey), 37,
       "a01aedeb42ddeee990e4c4959ad30ebafdcb64acd1fd3cf23aa42e8ac964a5c17dc20287ef"},
      {"AES CFS", RawKeyInfo(craRijndael_128, acmCFS, aesKey), 37,
       "a01aedeb42ddeee990e4c4959ad30eba8ea09c2040a0285b32bcd2b9a5c4501595ad1fd884"},
      {"AES ECB", RawKeyInfo(craRijndael_128, acmECB, aesKey), 32,
       "268590873ef180ab539cf461a5c5f8929995d4a8b9338747669ac484fc5403ef"},
      {"AES CFB8", RawKeyInfo(craRijndael_128, acmCFB8, aesKey), 37,
       "a00ced8915a15c0a4419ea067ecf8f65a80dda85d9af705e8ef019480a1b4d7fab5c7ba584"},
      {"AES OFB8", RawKeyInfo(craRijndael_128, acmOFB8, aesKey), 37,
       "a02de4b6f825544afb798bbda3f4f6fb14d7f0d0877882338628e674123ab5339c7f06bbbf"},
      {"AES CFS8 = OFB8", RawKeyInfo(craRijndael_128, acmCFS8, aesKey), 37,
       "a02de4b6f825544afb798bbda3f4f6fb14d7f0d0877882338628e674123ab5339c7f06bbbf"},
      {"Blowfish 56-byte key CTS", RawKeyInfo(craBlowfish, acmCTS, k56), 20,
       "44e6ef002e168dd8248ae736054c78b9d9dafa06"},
      {"DES CBC", RawKeyInfo(craDES_Single_8, acmCBC, k56), 20,
       "4fb87d62b5a06890e2c4dfc0d551db646d8d2dc9"},
      {"DES_Double_16 CBC", RawKeyInfo(craDES_Double_16, acmCBC, k56), 37,
       "28a565bfda2ed2863a98f8097a9addb27d418bdeb264247b8885b7fea7cca413dcec68ec0c"},
      {"DES_Triple_16 CBC", RawKeyInfo(craDES_Triple_16, acmCBC, k56), 37,
       "e641652881a7951f3801d0c2d9e30438f839236070356febc406491a4cacf0825fe94b199a"},
      {"DES_Triple_24 CBC", RawKeyInfo(craDES_Triple_24, acmCBC, k56), 53,
       "05e23424cfb23af467525b346f1e404f56893fa311847f08bd97b3a9566f28168a99eceb662ee128259"
       "3ed7cbc833257346a717d82"},
      {"DES_Triple_24 ECB", RawKeyInfo(craDES_Triple_24, acmECB, k56), 48,
       "8b09e23089fc8d3291e811ec84aa869e66f8bd5ce95f4793e74b6dddaabd8b18e4c62976d83cf507298693"
       "fdcb80f036"},
  };
  // 8-byte triple DES: keystream from single DES under the last layer key.
  const char* double8[] = {
      "d0dc89ee17048f10cc037fa757d3603faed55f0c", "d0dc89ee17048f108348e9cb9bb655048399ffc3",
      "c5fb42e69db7fe5f328ce07e3befbafbd61e6009", "7ae9da8fea5a419f0a043b9445d9a7b6b08434b4",
      "c5fb42e69db7fe5f5e834116193dd8dc22395e76", nullptr,
      "c5411b4f648d06c6718cfff2090ed12caae99079", "c5262d7fd1d5d2cdc909825b7a7d6acfb7c21141"};
  const char* triple8[] = {
      "d8f7d6607cc949ef68bc3d78cc495fbc69a5f43a", "d8f7d6607cc949ef6c47a336c23c22da8122fc3d",
      "eba3c55b562428b2e940946fc0ba3450571ad35f", "57eb2b1e37bdb6a151d2a987b186acaa07d81bb6",
      "eba3c55b562428b2349817dfbe05db7e476fb88b", nullptr,
      "eb07acaf790dac5fbac21cbcad4479d38c4d7dba", "eb4ef640b9159773e3e58f5cbd6b79439904f3dc"};
  for (uint8_t mode = 0; mode <= acmOFB8; ++mode) {
    if (mode == acmECB) continue;
    g.push_back({"DES_Double_8", RawKeyInfo(craDES_Double_8, mode, k56), 20, double8[mode]});
    g.push_back({"DES_Triple_8", RawKeyInfo(craDES_Triple_8, mode, k56), 20, triple8[mode]});
  }
  // Init vector of 3 bytes over a block of 0xFF bytes.
  TVEVCryptoInfo iv = RawKeyInfo(craRijndael_128, acmCBC, aesKey);
  iv.UseInitVector = true;
  iv.InitVectorSize = 3;
  iv.InitVector[0] = 0xA1;
  iv.InitVector[1] = 0xB2;
  iv.InitVector[2] = 0xC3;
  iv.InitVector[3] = 0x77;  // beyond InitVectorSize: not used
  g.push_back({"AES CBC with init vector", iv, 37,
               "1083dd615374b04bf790b6bb1575daa4b9944e3ebe9f4950d6de8504a1ff7e5efb563a7851"});
  // Passwords: RIPEMD-128 for Rijndael_128, RIPEMD-256 for Rijndael_256 and Blowfish; the raw
  // key is ignored while a password is set.
  auto withPassword = [&](uint8_t algorithm, uint8_t mode) {
    TVEVCryptoInfo info = RawKeyInfo(algorithm, mode, k56);
    info.Password = "abc";
    return info;
  };
  g.push_back({"password Rijndael_128", withPassword(craRijndael_128, acmCBC), 20,
               "5f4fd13f4c05d7a5a7bc73d5166f9b36328d8415"});
  g.push_back({"password Rijndael_256", withPassword(craRijndael_256, acmCBC), 20,
               "856e4d1b4b69d60492fcebef3582c32a1d59734c"});
  g.push_back({"password Blowfish", withPassword(craBlowfish, acmCTS), 20,
               "1d4784375e33b4d483979a21fe1a54e2c5e86d23"});
  return g;
}

TEST(CryptoBufferTest, GoldenBytesOfEveryMode) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(c.info.CryptoMode));
    const auto plain = Sample(c.length);
    auto buf = plain;
    EncryptBuffer(c.info, buf);
    EXPECT_EQ(ToHex(buf), c.cipher);
    DecryptBuffer(c.info, buf);
    EXPECT_EQ(buf, plain);
  }
}

// Every cipher x every mode x lengths 0, 1, B-1, B and 4100 (a page and a partial block).
class CryptoRoundTrip : public ::testing::TestWithParam<std::tuple<uint8_t, uint8_t>> {};

TEST_P(CryptoRoundTrip, DecryptInvertsEncrypt) {
  const auto [algorithm, mode] = GetParam();
  const size_t b = CryptoBlockSize(algorithm);
  for (bool password : {false, true}) {
    TVEVCryptoInfo info = RawKeyInfo(algorithm, mode, Key56());
    if (password) info.Password = "s3cr\xe9t";
    for (size_t length : {size_t{0}, size_t{1}, b - 1, b, size_t{4100}}) {
      SCOPED_TRACE("length " + std::to_string(length) + (password ? " password" : " key"));
      const auto plain = Sample(length);
      auto buf = plain;
      if (mode == acmECB && length % b != 0) {
        EXPECT_THROW(EncryptBuffer(info, buf), EDECException);
        EXPECT_EQ(buf, plain);  // refused before anything is touched
        continue;
      }
      EncryptBuffer(info, buf);
      if (length >= 4) {
        EXPECT_NE(buf, plain);
      }
      auto again = plain;
      EncryptBuffer(info, again);
      EXPECT_EQ(again, buf);  // every call starts from the same state
      DecryptBuffer(info, buf);
      EXPECT_EQ(buf, plain);
    }
  }
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<uint8_t, uint8_t>>& p) {
  return "alg" + std::to_string(std::get<0>(p.param)) + "_mode" +
         std::to_string(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(AllCiphersAndModes, CryptoRoundTrip,
                         ::testing::Combine(::testing::Range<uint8_t>(1, 13),
                                            ::testing::Range<uint8_t>(0, 9)),
                         RoundTripName);

TEST(CryptoBufferTest, ModeEdgeCases) {
  const auto k56 = Key56();
  const auto plain = Sample(4100);
  // CFS8 is 8-bit output feedback, byte for byte.
  for (uint8_t algorithm : {craRijndael_128, craBlowfish, craDES_Triple_8, craDES_Triple_24}) {
    auto ofb8 = plain;
    auto cfs8 = plain;
    EncryptBuffer(RawKeyInfo(algorithm, acmOFB8, k56), ofb8);
    EncryptBuffer(RawKeyInfo(algorithm, acmCFS8, k56), cfs8);
    EXPECT_EQ(ofb8, cfs8) << "algorithm " << int{algorithm};
  }
  // A 4100-byte CBC buffer under a 16-byte cipher: 256 whole blocks, then 4 bytes in the CFB8
  // way. Changing a tail byte changes only that byte and the ones after it.
  const auto cbc = RawKeyInfo(craRijndael_128, acmCBC, k56);
  auto a = plain;
  EncryptBuffer(cbc, a);
  auto changed = plain;
  changed[4097] ^= 0x01;
  EncryptBuffer(cbc, changed);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4097, changed.begin()));
  EXPECT_EQ(a[4097] ^ changed[4097],
            0x01);  // CFB8: the first affected byte differs only in the flipped bit
  EXPECT_NE(0, std::memcmp(a.data() + 4098, changed.data() + 4098, 2));
  // The whole-block part equals the same 4096 bytes encrypted alone.
  auto page = std::vector<uint8_t>(plain.begin(), plain.begin() + 4096);
  EncryptBuffer(cbc, page);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), a.begin()));
  // ECB refuses the same buffer with the exact message, and leaves it alone.
  auto ecb = plain;
  try {
    EncryptBuffer(RawKeyInfo(craRijndael_128, acmECB, k56), ecb);
    ADD_FAILURE() << "ECB accepted 4100 bytes";
  } catch (const EDECException& e) {
    EXPECT_EQ(e.Message(), "Message length for 8 must be a multiple of 16 bytes");
  }
  EXPECT_EQ(ecb, plain);
  // Two pages with the same content encrypt to the same bytes.
  auto p1 = plain;
  auto p2 = plain;
  const auto cts = RawKeyInfo(craTwofish_256, acmCTS, k56);
  EncryptBuffer(cts, p1);
  EncryptBuffer(cts, p2);
  EXPECT_EQ(p1, p2);
}

TEST(CryptoBufferTest, NoneLeavesBufferAndUnknownNumbersAreRefused) {
  const auto plain = Sample(100);
  auto buf = plain;
  TVEVCryptoInfo none = RawKeyInfo(craNone, 200, Key56());  // the mode is not even looked at
  EncryptBuffer(none, buf);
  DecryptBuffer(none, buf);
  EXPECT_EQ(buf, plain);

  struct Case {
    uint8_t algorithm, mode;
    uint16_t keySize;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {13, acmCTS, 16, err::CryptoUnknownAlgorithm.Code, "Error - unknown crypto algorithm = 13"},
      {255, acmCTS, 16, err::CryptoUnknownAlgorithm.Code, "Error - unknown crypto algorithm = 255"},
      {craBlowfish, 9, 16, err::CryptoUnknownMode.Code, "Error - unknown crypto mode = 9"},
      {craBlowfish, acmCTS, 57, err::CryptoBufferKeySizeInvalid.Code,
       "Error setting Key, invalid KeySize = 57. KeySize should be >= 0 and < 57"},
  };
  for (const auto& c : cases) {
    TVEVCryptoInfo info = RawKeyInfo(c.algorithm, c.mode, {});
    info.KeyInfo.KeySize = c.keySize;
    for (bool encrypt : {true, false}) {
      buf = plain;
      try {
        encrypt ? EncryptBuffer(info, buf) : DecryptBuffer(info, buf);
        ADD_FAILURE() << c.message;
      } catch (const EVEVException& e) {
        EXPECT_EQ(e.NativeError(), c.code);
        EXPECT_EQ(e.Message(), c.message);
      }
      EXPECT_EQ(buf, plain);
    }
  }
  // Any cipher sets the process-wide flag.
  auto one = plain;
  EncryptBuffer(RawKeyInfo(craSquare, acmOFB, {}), one);
  EXPECT_TRUE(IsCryptoFlagSet());
}

// Each call builds its own cipher: threads encrypting at once get the single-threaded bytes.
TEST(CryptoBufferTest, ConcurrentCallsAgree) {
  const auto info = RawKeyInfo(craDES_Triple_16, acmCTS, Key56());
  auto expected = Sample(4100);
  EncryptBuffer(info, expected);
  std::vector<std::vector<uint8_t>> results(4, Sample(4100));
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&info, &r] {
      for (int i = 0; i < 20; ++i) {
        auto buf = Sample(4100);
        EncryptBuffer(info, buf);
        if (buf != r) r = buf;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(CryptoBufferTest, InitVectorLongerThanBlockUsesOneBlock) {
  // Only the first B bytes of an init vector count, whatever size is claimed.
  TVEVCryptoInfo a = RawKeyInfo(craBlowfish, acmCBC, Key56());
  a.UseInitVector = true;
  for (size_t i = 0; i < kMaxInitVectorSize; ++i) a.InitVector[i] = static_cast<uint8_t>(i + 1);
  a.InitVectorSize = 8;
  TVEVCryptoInfo b = a;
  b.InitVectorSize = 60000;
  auto x = Sample(50);
  auto y = Sample(50);
  EncryptBuffer(a, x);
  EncryptBuffer(b, y);
  EXPECT_EQ(x, y);
  // UseInitVector off ignores the vector entirely.
  TVEVCryptoInfo c = a;
  c.UseInitVector = false;
  auto z = Sample(50);
  auto w = Sample(50);
  EncryptBuffer(c, z);
  EncryptBuffer(RawKeyInfo(craBlowfish, acmCBC, Key56()), w);
  EXPECT_EQ(z, w);
  EXPECT_NE(x, z);
}

TEST(CryptoHeaderTest, KeyCheckAcceptsOnlyTheRightKey) {
  TVEVCryptoInfo raw = RawKeyInfo(craRijndael_256, acmCBC, Key56());
  TVEVCryptoInfo password = RawKeyInfo(craTwofish_128, acmCFB, {});
  password.Password = "open sesame";

  const TVEVCryptoHeader rawHeader = BuildCryptoHeader(raw);
  EXPECT_EQ(rawHeader.CryptoAlgorithm, craRijndael_256);
  EXPECT_EQ(rawHeader.CryptoMode, acmCBC);
  EXPECT_EQ(rawHeader.CryptoAskPassword, 0);
  EXPECT_TRUE(CheckCryptoHeader(rawHeader, raw));
  TVEVCryptoInfo wrongKey = raw;
  wrongKey.KeyInfo.Key[31] ^= 1;
  EXPECT_FALSE(CheckCryptoHeader(rawHeader, wrongKey));
  TVEVCryptoInfo unusedBytes = raw;
  unusedBytes.KeyInfo.Key[55] ^= 1;  // AES takes only the first 32 key bytes
  EXPECT_TRUE(CheckCryptoHeader(rawHeader, unusedBytes));
  TVEVCryptoInfo shorterKey = raw;
  shorterKey.KeyInfo.KeySize = 16;  // a different AES key size altogether
  EXPECT_FALSE(CheckCryptoHeader(rawHeader, shorterKey));

  const TVEVCryptoHeader pwHeader = BuildCryptoHeader(password);
  EXPECT_EQ(pwHeader.CryptoAskPassword, 1);
  EXPECT_TRUE(CheckCryptoHeader(pwHeader, password));
  TVEVCryptoInfo wrongPassword = password;
  wrongPassword.Password = "open sesamE";
  EXPECT_FALSE(CheckCryptoHeader(pwHeader, wrongPassword));
  // The raw key does not open a database made under a password, nor the reverse.
  TVEVCryptoInfo keyOnly = password;
  keyOnly.Password.clear();
  EXPECT_FALSE(CheckCryptoHeader(pwHeader, keyOnly));
  TVEVCryptoInfo rawWithPassword = raw;
  rawWithPassword.Password = "open sesame";
  EXPECT_FALSE(CheckCryptoHeader(rawHeader, rawWithPassword));
  // Algorithm and mode come from the header, not the caller.
  TVEVCryptoInfo otherCipher = password;
  otherCipher.CryptoAlgorithm = craBlowfish;
  otherCipher.CryptoMode = acmECB;
  EXPECT_TRUE(CheckCryptoHeader(pwHeader, otherCipher));

  // The stored control block is the encryption of bytes whose checksum is stored beside it.
  auto plain = std::vector<uint8_t>(pwHeader.ControlBlock.begin(), pwHeader.ControlBlock.end());
  DecryptBuffer(password, plain);
  EXPECT_EQ(VEVCrc32(0, plain.data(), plain.size()), pwHeader.ControlBlockCRC);
  // Two headers under the same key differ (random control blocks).
  EXPECT_NE(BuildCryptoHeader(raw).ControlBlock, rawHeader.ControlBlock);
}

TEST(CryptoHeaderTest, StoredLayoutAndNoneHeader) {
  const TVEVCryptoHeader none = BuildCryptoHeader(TVEVCryptoInfo{});
  std::array<uint8_t, TVEVCryptoHeader::kSize> bytes;
  bytes.fill(0xEE);
  none.Save(bytes);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  TVEVCryptoInfo anyKey = RawKeyInfo(craBlowfish, acmCTS, Key56());
  EXPECT_TRUE(CheckCryptoHeader(none, anyKey));

  TVEVCryptoHeader h;
  for (size_t i = 0; i < h.ControlBlock.size(); ++i) h.ControlBlock[i] = static_cast<uint8_t>(i);
  h.ControlBlockCRC = 0x11223344;
  h.CryptoAlgorithm = craSquare;
  h.CryptoMode = acmOFB8;
  h.CryptoAskPassword = 1;
  h.Save(bytes);
  EXPECT_EQ(bytes[255], 255);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(bytes.begin() + 256, bytes.end())),
            "44332211"
            "06"
            "07"
            "01"
            "0000000000");
  const TVEVCryptoHeader back = TVEVCryptoHeader::Load(bytes);
  EXPECT_EQ(back.ControlBlock, h.ControlBlock);
  EXPECT_EQ(back.ControlBlockCRC, h.ControlBlockCRC);
  EXPECT_EQ(back.CryptoAlgorithm, craSquare);
  EXPECT_EQ(back.CryptoMode, acmOFB8);
  EXPECT_TRUE(back.IsEncryptedByPassword());

  // A truncated header, and one naming a cipher that does not exist, are engine errors.
  try {
    TVEVCryptoHeader::Load(std::span<const uint8_t>(bytes.data(), 267));
    ADD_FAILURE() << "short header accepted";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::CryptoHeaderTruncated.Code);
  }
  TVEVCryptoHeader damaged = back;
  damaged.CryptoAlgorithm = 77;
  EXPECT_THROW(CheckCryptoHeader(damaged, anyKey), EVEVException);
  // ECB with 24-byte blocks cannot encrypt the 256-byte control block.
  EXPECT_THROW(BuildCryptoHeader(RawKeyInfo(craDES_Triple_24, acmECB, Key56())), EDECException);
}

TEST(CryptoRandomTest, RandomBytesAndTempFileParameters) {
  std::vector<uint8_t> a(64), b(64);
  MakeRandomBytes(a.data(), a.size());
  MakeRandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  MakeRandomBytes(nullptr, 0);

  TVEVCryptoInfo t1 = MakeTempFileCryptoInfo();
  TVEVCryptoInfo t2 = MakeTempFileCryptoInfo();
  EXPECT_EQ(t1.CryptoAlgorithm, craBlowfish);
  EXPECT_EQ(t1.CryptoMode, acmCTS);
  EXPECT_EQ(t1.KeyInfo.KeySize, 56);
  EXPECT_FALSE(t1.UseInitVector);
  EXPECT_TRUE(t1.Password.empty());
  EXPECT_NE(t1.KeyInfo.Key, t2.KeyInfo.Key);
  WipeCryptoInfo(t1);
  EXPECT_EQ(t1.CryptoAlgorithm, craNone);
  EXPECT_TRUE(
      std::all_of(t1.KeyInfo.Key.begin(), t1.KeyInfo.Key.end(), [](uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace vev
