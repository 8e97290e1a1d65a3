// The component's encryption parameters: the checks with their codes, the password
// and key interplay, and what is handed to the engine.
#include "crypto/crypto_params_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/native_error.h"

namespace vev {
namespace {

TEST(CryptoParamsEditorTest, HandOverCopiesAllButTheInitVectorSize) {
  TVEVCryptoParamsEditor e;
  // Everything but the init vector size is handed over; the receiving record starts empty.
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  const uint8_t iv[4] = {9, 8, 7, 6};
  e.SetKey(key, 5);
  e.SetInitVector(iv, 4);
  e.SetCryptoAlgorithm(craTwofish_256);
  e.SetCryptoMode(acmOFB);
  TVEVCryptoInfo info;
  // Stale values in the receiving record: the 30 must come back as 0, and "stale" must not survive
  // because SetKey above left the editor's password empty.
  info.InitVectorSize = 30;
  info.Password = "stale";
  e.GetCryptoParams(info);
  EXPECT_EQ(info.CryptoAlgorithm, craTwofish_256);
  EXPECT_EQ(info.CryptoMode, acmOFB);
  EXPECT_EQ(info.KeyInfo.KeySize, 5);
  EXPECT_EQ(info.KeyInfo.Key[4], 5);
  EXPECT_TRUE(info.UseInitVector);
  EXPECT_EQ(info.InitVector[3], 6);
  EXPECT_EQ(info.InitVectorSize, 0);
  EXPECT_TRUE(info.Password.empty());

  // Hence an init vector set on the component changes nothing in the encrypted bytes.
  TVEVCryptoParamsEditor plain;
  plain.SetKey(key, 5);
  plain.SetCryptoAlgorithm(craTwofish_256);
  plain.SetCryptoMode(acmOFB);
  std::vector<uint8_t> a(40, 0x33), b(40, 0x33);
  // info carries UseInitVector true and the bytes 9, 8, 7, 6 but InitVectorSize 0, while plain has
  // no init vector at all.
  EncryptBuffer(info, a);
  EncryptBuffer(plain.GetCryptoParams(), b);
  EXPECT_EQ(a, b);

  // SetCryptoParams and Assign copy the same fields back.
  TVEVCryptoParamsEditor copy;
  copy.SetCryptoParams(info);
  EXPECT_EQ(copy.CryptoAlgorithm(), craTwofish_256);
  EXPECT_EQ(copy.KeySize(), 5);
  EXPECT_EQ(copy.GetInitVectorValue(3), 6);
  // SetCryptoParams copies the vector bytes but not the size, so byte 3 is 6 while the size stays
  // 0.
  EXPECT_EQ(copy.InitVectorSize(), 0);
  TVEVCryptoParamsEditor assigned;
  assigned.SetPassword("old");
  assigned.Assign(&e);
  // Assign copies e's empty password over "old".
  EXPECT_TRUE(assigned.Password().empty());
  EXPECT_EQ(assigned.KeySize(), 5);
  EXPECT_EQ(assigned.CryptoMode(), acmOFB);
  assigned.Assign(nullptr);  // ignored
  EXPECT_EQ(assigned.KeySize(), 5);
}

TEST(CryptoParamsEditorTest, PasswordAndKeyInterplay) {
  TVEVCryptoParamsEditor e;
  e.SetCryptoAlgorithm(craBlowfish);
  e.SetPassword("first");
  // A password alone satisfies the key-or-password check even though no key was supplied.
  EXPECT_EQ(e.GetCryptoParams().Password, "first");
  // Every key operation clears the password.
  const std::vector<std::function<void()>> keyOps = {
      [&] {
        const uint8_t k[3] = {1, 2, 3};
        e.SetKey(k, 3);
      },
      [&] { e.SetKeySize(8); },
      [&] { e.MakeRandomKey(16); },
      [&] { e.SetKeyValue(0, 0x42); },
  };
  // The password is set again before each operation so each one is checked on its own, and the
  // index in the message names the one that failed.
  for (size_t i = 0; i < keyOps.size(); ++i) {
    e.SetPassword("pw");
    keyOps[i]();
    EXPECT_TRUE(e.Password().empty()) << "key operation " << i;
  }
  // The last operation wrote 0x42 at index 0, which lies within the KeySize of 16 left by
  // MakeRandomKey(16).
  EXPECT_EQ(e.GetKeyValue(0), 0x42);
  // Setting the password again makes it win over the key.
  e.SetPassword("again");
  const TVEVCryptoInfo withPassword = e.GetCryptoParams();
  const TVEVCryptoHeader header = BuildCryptoHeader(withPassword);
  // The header asks for a password because the handed record's password is not empty.
  EXPECT_EQ(header.CryptoAskPassword, 1);
  TVEVCryptoInfo keyOnly = withPassword;
  keyOnly.Password.clear();
  EXPECT_FALSE(CheckCryptoHeader(header, keyOnly));
  EXPECT_TRUE(CheckCryptoHeader(header, withPassword));

  // Random keys and init vectors.
  e.MakeRandomKey(56);
  const TVEVCryptoKey first = e.GetKey();
  e.MakeRandomKey(56);
  // Two random 56-byte keys are expected to differ.
  EXPECT_NE(first.Key, e.GetKey().Key);
  e.MakeRandomInitVector();
  EXPECT_EQ(e.InitVectorSize(), 32);
  EXPECT_TRUE(e.UseInitVector());
  e.SetUseInitVector(false);
  // Turns UseInitVector back on after it was switched off, and sets the size to 5.
  e.MakeRandomInitVector(5);
  EXPECT_EQ(e.InitVectorSize(), 5);
  EXPECT_TRUE(e.UseInitVector());
  // Setting an init vector byte raises the size to cover it.
  TVEVCryptoParamsEditor v;
  v.SetInitVectorValue(9, 0xAB);
  EXPECT_EQ(v.InitVectorSize(), 10);
  EXPECT_TRUE(v.UseInitVector());
  // max(10, 3) keeps the size at 10.
  v.SetInitVectorValue(2, 0x01);
  EXPECT_EQ(v.InitVectorSize(), 10);
}

TEST(CryptoParamsEditorTest, ChecksRaiseTheirCodes) {
  TVEVCryptoParamsEditor e;
  // A KeySize of 4 makes the key index messages below end in "< 4".
  e.SetKeySize(4);
  const uint8_t big[64] = {};
  const std::string ivText = "Error setting InitVector, invalid index = ";
  struct Case {
    const char* what;
    std::function<void()> op;
    int code;
    std::string message;
  };
  // Size checks report one above the maximum as the bound (57, 33); index checks report the count
  // (4 for the key, 32 for the vector).
  const Case cases[] = {
      {"SetKey 57", [&] { e.SetKey(big, 57); }, err::CryptoSetKeySizeInvalid.Code,
       "Error setting Key, invalid KeySize = 57. KeySize should be >= 0 and < 57"},
      {"SetKey -1", [&] { e.SetKey(big, -1); }, err::CryptoSetKeySizeInvalid.Code,
       "Error setting Key, invalid KeySize = -1. KeySize should be >= 0 and < 57"},
      {"KeySize 57", [&] { e.SetKeySize(57); }, err::CryptoSetKeySizeValueInvalid.Code,
       "Error setting Key, invalid KeySize = 57. KeySize should be >= 0 and < 57"},
      {"MakeRandomKey 100", [&] { e.MakeRandomKey(100); }, err::CryptoRandomKeySizeInvalid.Code,
       "Error setting Key, invalid KeySize = 100. KeySize should be >= 0 and < 57"},
      {"GetKeyValue 4", [&] { e.GetKeyValue(4); }, err::CryptoGetKeyIndexInvalid.Code,
       "Error setting Key, invalid index = 4. Index should be >= 0 and < 4"},
      {"SetKeyValue -1", [&] { e.SetKeyValue(-1, 0); }, err::CryptoSetKeyIndexInvalid.Code,
       "Error setting Key, invalid index = -1. Index should be >= 0 and < 4"},
      {"GetInitVectorValue 32", [&] { e.GetInitVectorValue(32); },
       err::CryptoGetInitVectorIndexInvalid.Code, ivText + "32. Index should be >= 0 and < 32"},
      {"SetInitVectorValue 40", [&] { e.SetInitVectorValue(40, 0); },
       err::CryptoSetInitVectorIndexInvalid.Code, ivText + "40. Index should be >= 0 and < 32"},
      {"MakeRandomInitVector 33", [&] { e.MakeRandomInitVector(33); },
       err::CryptoRandomInitVectorSizeInvalid.Code, ivText + "33. Index should be >= 0 and < 33"},
      {"SetInitVector 33", [&] { e.SetInitVector(big, 33); },
       err::CryptoSetInitVectorSizeInvalid.Code, ivText + "33. Index should be >= 0 and < 33"},
      {"InitVectorSize 33", [&] { e.SetInitVectorSize(33); },
       err::CryptoInitVectorSizeValueInvalid.Code, ivText + "33. Index should be >= 0 and < 33"},
  };
  // ADD_FAILURE is reached only when an operation returns without throwing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.op();
      ADD_FAILURE() << "accepted";
    } catch (const EVEVException& ex) {
      EXPECT_EQ(ex.NativeError(), c.code);
      EXPECT_EQ(ex.Message(), c.message);
    }
  }
  // Nothing refused above changed the key; the edges 0, 56 and 32 are accepted.
  EXPECT_EQ(e.KeySize(), 4);
  // 56 and 32 are the largest accepted sizes.
  e.SetKey(big, 56);
  EXPECT_EQ(e.KeySize(), 56);
  e.SetInitVector(big, 32);
  EXPECT_EQ(e.InitVectorSize(), 32);
  e.SetKey(big, 0);
  // SetKey with size 0 leaves KeySize 0, so index 0 is refused.
  EXPECT_EQ(CodeOf([&] { e.GetKeyValue(0); }), err::CryptoGetKeyIndexInvalid.Code);  // no key byte
}

TEST(CryptoParamsEditorTest, CipherWithoutKeyIsRefusedAndDefaultPasswordIsExplicit) {
  TVEVCryptoParamsEditor e;
  e.SetCryptoAlgorithm(craRijndael_128);
  // On a fresh editor there is an empty password and no key operation, so a chosen cipher must be
  // refused.
  try {
    e.GetCryptoParams();
    ADD_FAILURE() << "a cipher without key or password was handed over";
  } catch (const EVEVException& ex) {
    EXPECT_EQ(ex.NativeError(), err::CryptoNoKeyOrPassword.Code);
  }
  // An empty setting is no password either.
  EXPECT_EQ(CodeOf([&] { e.UseDefaultPassword(TVEVCryptoSettings{}); }),
            err::CryptoNoDefaultPassword.Code);
  TVEVCryptoSettings settings;
  settings.DefaultPassword = "configured!";
  e.UseDefaultPassword(settings);
  EXPECT_EQ(e.GetCryptoParams().Password, "configured!");
  // A password set and cleared again leaves no key: refused again.
  e.SetPassword("");
  EXPECT_EQ(CodeOf([&] { e.GetCryptoParams(); }), err::CryptoNoKeyOrPassword.Code);
  // A key makes it valid; so does taking parameters from a record or another editor.
  e.SetKeySize(56);
  EXPECT_NO_THROW(e.GetCryptoParams());
  TVEVCryptoParamsEditor fromRecord;
  TVEVCryptoInfo record;
  record.CryptoAlgorithm = craBlowfish;
  // SetCryptoParams counts as supplying a key even for a record that only names a cipher.
  fromRecord.SetCryptoParams(record);
  EXPECT_NO_THROW(fromRecord.GetCryptoParams());
  TVEVCryptoParamsEditor fromEditor;
  // Assign copies e's FKeySupplied, which SetKeySize set above.
  fromEditor.Assign(&e);
  EXPECT_NO_THROW(fromEditor.GetCryptoParams());
}

}  // namespace
}  // namespace vev
