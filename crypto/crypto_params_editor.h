// The database component's encryption parameters (also the backup parameters' CryptoParams).
//
// The editor holds a raw key, an init vector, a password and the cipher and mode numbers, checks
// every size and index it is given, and hands the parameters to the engine as a TVEVCryptoInfo.
// A non-empty password wins over the raw key until a key operation clears it. Clearing the
// password overwrites it with 0xFF bytes first; destroying the editor zeroes key, init vector
// and password.
//
// There is no built-in password. Choosing a cipher without supplying a key (any key operation,
// SetCryptoParams or Assign) or a password is refused when the parameters are taken
// (GetCryptoParams raises CryptoNoKeyOrPassword); an application that wants a shared default
// password passes a TVEVCryptoSettings to UseDefaultPassword explicitly.
//
// The init vector size is not handed over by GetCryptoParams (nor copied by SetCryptoParams and
// Assign): databases and backups always start from the encrypted block of 0xFF bytes, and stored
// files depend on that.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/crypto.h"

namespace vev {

// Settings an application passes explicitly; nothing here is ever used behind its back.
struct TVEVCryptoSettings {
  // The password the application's configuration gives to databases whose users set none.
  std::string DefaultPassword;
};

class TVEVCryptoParamsEditor {
 public:
  static constexpr int MaxKeySize = static_cast<int>(kMaxKeySize);
  static constexpr int MaxInitVectorSize = static_cast<int>(kMaxInitVectorSize);

  // craNone, acmCTS, 56 zero key bytes with KeySize 56, 32 zero init vector bytes with size 0,
  // UseInitVector false, no password.
  TVEVCryptoParamsEditor();
  ~TVEVCryptoParamsEditor();
  TVEVCryptoParamsEditor(const TVEVCryptoParamsEditor&) = delete;
  TVEVCryptoParamsEditor& operator=(const TVEVCryptoParamsEditor&) = delete;

  // Copies key, KeySize, the 32 init vector bytes, UseInitVector, password, algorithm and mode
  // (not InitVectorSize). Counts as supplying a key. A KeySize above 56 raises
  // CryptoParamsKeySizeInvalid.
  void SetCryptoParams(const TVEVCryptoInfo& info);
  // Fills `info` from an empty record with the same fields. Raises CryptoNoKeyOrPassword when a
  // cipher is chosen but neither a key nor a password was supplied.
  void GetCryptoParams(TVEVCryptoInfo& info) const;
  TVEVCryptoInfo GetCryptoParams() const;
  // Copies what SetCryptoParams copies from another editor; a null source is ignored.
  void Assign(const TVEVCryptoParamsEditor* source);

  // Raw key. Sizes outside 0..56 and indexes outside 0..KeySize-1 raise an error of their own
  // for each method (CryptoSetKeySizeInvalid, CryptoGetKeyIndexInvalid, ...). Every one of these
  // clears the password.
  void SetKey(const uint8_t* key, int size);
  const TVEVCryptoKey& GetKey() const { return FKeyInfo; }
  void MakeRandomKey(int size);
  uint8_t GetKeyValue(int index) const;
  void SetKeyValue(int index, uint8_t value);
  int KeySize() const { return FKeyInfo.KeySize; }
  void SetKeySize(int size);

  // Init vector. Sizes outside 0..32 and indexes outside 0..31 raise an error of their own for
  // each method (CryptoSetInitVectorSizeInvalid, CryptoGetInitVectorIndexInvalid, ...).
  void SetInitVector(const uint8_t* vector, int size);
  const std::array<uint8_t, kMaxInitVectorSize>& GetInitVector() const { return FInitVector; }
  void MakeRandomInitVector();
  void MakeRandomInitVector(int size);
  uint8_t GetInitVectorValue(int index) const;
  void SetInitVectorValue(int index, uint8_t value);
  int InitVectorSize() const { return FInitVectorSize; }
  void SetInitVectorSize(int size);
  bool UseInitVector() const { return FUseInitVector; }
  void SetUseInitVector(bool value) { FUseInitVector = value; }

  // Windows-1252 bytes. Setting replaces the password as it is.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& password);
  // Sets the configuration's default password; raises CryptoNoDefaultPassword when the setting is
  // empty.
  void UseDefaultPassword(const TVEVCryptoSettings& settings);

  uint8_t CryptoAlgorithm() const { return FCryptoAlgorithm; }
  void SetCryptoAlgorithm(uint8_t algorithm) { FCryptoAlgorithm = algorithm; }
  uint8_t CryptoMode() const { return FCryptoMode; }
  void SetCryptoMode(uint8_t mode) { FCryptoMode = mode; }

 private:
  void ClearPassword();
  void WipePassword();

  TVEVCryptoKey FKeyInfo;
  std::array<uint8_t, kMaxInitVectorSize> FInitVector{};
  int FInitVectorSize = 0;
  std::string FPassword;
  uint8_t FCryptoAlgorithm = craNone;
  uint8_t FCryptoMode = acmCTS;
  bool FUseInitVector = false;
  bool FKeySupplied = false;  // a key operation, SetCryptoParams or Assign gave the key
};

}  // namespace vev
