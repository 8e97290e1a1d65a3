/*
 * Holds one set of encryption parameters and checks each size or index before it changes any
 * field, with a distinct error for each method. Key operations set FKeySupplied and drop the
 * password, so a password set after a key stays in the handed record while a key operation after a
 * password removes it. SetCryptoParams and Assign replace every field except the init vector size.
 * GetCryptoParams refuses a chosen cipher that has neither a key nor a password, then fills the
 * caller's record after wiping it. The destructor zeroes the key, init vector and password
 * buffers.
 */
#include "crypto/crypto_params_editor.h"

#include <algorithm>
#include <cstring>

#include "engine/base/memory_manager.h"

namespace vev {

namespace {

// Sizes up to and including the maximum are valid, so the bound shown is one above it.
void CheckSize(int size, int max, const TVEVErrorDef& error) {
  if (size < 0 || size > max) throw EVEVException(error, {size, max + 1});
}

// Valid indexes are 0..count-1, and the error shows count itself as the bound; a count of 0
// rejects every index.
void CheckIndex(int index, int count, const TVEVErrorDef& error) {
  if (index < 0 || index >= count) throw EVEVException(error, {index, count});
}

}  // namespace

// KeySize starts at its maximum while FKeySupplied stays false, so a cipher chosen on a fresh
// editor is still refused until a key operation or a password.
TVEVCryptoParamsEditor::TVEVCryptoParamsEditor() { FKeyInfo.KeySize = MaxKeySize; }

TVEVCryptoParamsEditor::~TVEVCryptoParamsEditor() {
  SecureZero(FKeyInfo.Key.data(), FKeyInfo.Key.size());
  SecureZero(FInitVector.data(), FInitVector.size());
  WipePassword();
}

void TVEVCryptoParamsEditor::WipePassword() {
  SecureZero(FPassword.data(), FPassword.size());
  FPassword.clear();
}

// Fills the bytes with 0xFF before emptying the string, unlike WipePassword which zeroes them; key
// operations and Assign use this path.
void TVEVCryptoParamsEditor::ClearPassword() {
  std::memset(FPassword.data(), 0xFF, FPassword.size());
  FPassword.clear();
}

void TVEVCryptoParamsEditor::SetCryptoParams(const TVEVCryptoInfo& info) {
  // The check runs before any field is assigned, so a KeySize of 57 leaves the editor unchanged
  // while 56 is accepted.
  if (info.KeyInfo.KeySize > kMaxKeySize) {
    throw EVEVException(err::CryptoParamsKeySizeInvalid, {info.KeyInfo.KeySize, MaxKeySize + 1});
  }
  FKeyInfo = info.KeyInfo;
  FInitVector = info.InitVector;
  FUseInitVector = info.UseInitVector;
  // Zeroes the old password's bytes before the assignment below replaces them.
  WipePassword();
  FPassword = info.Password;
  FCryptoAlgorithm = info.CryptoAlgorithm;
  FCryptoMode = info.CryptoMode;
  // Counts as a key even when the record carries a password or untouched key bytes.
  FKeySupplied = true;
}

void TVEVCryptoParamsEditor::GetCryptoParams(TVEVCryptoInfo& info) const {
  // craNone always passes; with craBlowfish, an empty password and no key operation it throws, and
  // either a non-empty password or any key operation lets it through.
  if (FCryptoAlgorithm != craNone && FPassword.empty() && !FKeySupplied) {
    throw EVEVException(err::CryptoNoKeyOrPassword, {FCryptoAlgorithm});
  }
  // Resets the caller's record first so fields not copied below do not keep old values; a record
  // carrying InitVectorSize 30 comes back with 0.
  WipeCryptoInfo(info);
  info.KeyInfo = FKeyInfo;
  info.InitVector = FInitVector;
  info.UseInitVector = FUseInitVector;
  info.Password = FPassword;
  info.CryptoAlgorithm = FCryptoAlgorithm;
  info.CryptoMode = FCryptoMode;
}

TVEVCryptoInfo TVEVCryptoParamsEditor::GetCryptoParams() const {
  TVEVCryptoInfo info;
  GetCryptoParams(info);
  return info;
}

void TVEVCryptoParamsEditor::Assign(const TVEVCryptoParamsEditor* source) {
  // Returning on self-assignment matters: ClearPassword would otherwise empty the source's
  // password before it is copied.
  if (source == nullptr || source == this) return;
  ClearPassword();
  FKeyInfo = source->FKeyInfo;
  FInitVector = source->FInitVector;
  FUseInitVector = source->FUseInitVector;
  FPassword = source->FPassword;
  FCryptoAlgorithm = source->FCryptoAlgorithm;
  FCryptoMode = source->FCryptoMode;
  FKeySupplied = source->FKeySupplied;
}

void TVEVCryptoParamsEditor::SetKey(const uint8_t* key, int size) {
  CheckSize(size, MaxKeySize, err::CryptoSetKeySizeInvalid);
  // Skipped for size 0, so key is only read when size > 0; bytes past size keep their earlier
  // contents.
  if (size > 0) std::memcpy(FKeyInfo.Key.data(), key, static_cast<size_t>(size));
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  FKeySupplied = true;
  // The size check comes first, so a refused size keeps both the key and the password.
  ClearPassword();
}

void TVEVCryptoParamsEditor::SetKeySize(int size) {
  CheckSize(size, MaxKeySize, err::CryptoSetKeySizeValueInvalid);
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  FKeySupplied = true;
  ClearPassword();
}

void TVEVCryptoParamsEditor::MakeRandomKey(int size) {
  CheckSize(size, MaxKeySize, err::CryptoRandomKeySizeInvalid);
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  MakeRandomBytes(FKeyInfo.Key.data(), static_cast<size_t>(size));
  FKeySupplied = true;
  ClearPassword();
}

uint8_t TVEVCryptoParamsEditor::GetKeyValue(int index) const {
  // Bounded by the current KeySize, so after SetKey with size 0 no index is readable.
  CheckIndex(index, FKeyInfo.KeySize, err::CryptoGetKeyIndexInvalid);
  return FKeyInfo.Key[static_cast<size_t>(index)];
}

void TVEVCryptoParamsEditor::SetKeyValue(int index, uint8_t value) {
  CheckIndex(index, FKeyInfo.KeySize, err::CryptoSetKeyIndexInvalid);
  FKeyInfo.Key[static_cast<size_t>(index)] = value;
  FKeySupplied = true;
  ClearPassword();
}

void TVEVCryptoParamsEditor::SetInitVector(const uint8_t* vector, int size) {
  CheckSize(size, MaxInitVectorSize, err::CryptoSetInitVectorSizeInvalid);
  if (size > 0) std::memcpy(FInitVector.data(), vector, static_cast<size_t>(size));
  FInitVectorSize = size;
  FUseInitVector = true;
}

void TVEVCryptoParamsEditor::MakeRandomInitVector() { MakeRandomInitVector(MaxInitVectorSize); }

void TVEVCryptoParamsEditor::MakeRandomInitVector(int size) {
  CheckSize(size, MaxInitVectorSize, err::CryptoRandomInitVectorSizeInvalid);
  MakeRandomBytes(FInitVector.data(), static_cast<size_t>(size));
  FInitVectorSize = size;
  FUseInitVector = true;
}

uint8_t TVEVCryptoParamsEditor::GetInitVectorValue(int index) const {
  // Bounded by the array capacity of 32 rather than FInitVectorSize, so bytes past the current
  // size can be read.
  CheckIndex(index, MaxInitVectorSize, err::CryptoGetInitVectorIndexInvalid);
  return FInitVector[static_cast<size_t>(index)];
}

void TVEVCryptoParamsEditor::SetInitVectorValue(int index, uint8_t value) {
  CheckIndex(index, MaxInitVectorSize, err::CryptoSetInitVectorIndexInvalid);
  FInitVector[static_cast<size_t>(index)] = value;
  // Grows the size to cover the written byte: index 9 on size 0 gives 10, and a later index 2
  // keeps 10.
  FInitVectorSize = std::max(FInitVectorSize, index + 1);
  FUseInitVector = true;
}

void TVEVCryptoParamsEditor::SetInitVectorSize(int size) {
  CheckSize(size, MaxInitVectorSize, err::CryptoInitVectorSizeValueInvalid);
  // Changes only the size; neither the bytes nor UseInitVector are touched.
  FInitVectorSize = size;
}

void TVEVCryptoParamsEditor::SetPassword(const std::string& password) {
  WipePassword();
  FPassword = password;
}

// An empty setting throws before anything changes, so the current password is kept.
void TVEVCryptoParamsEditor::UseDefaultPassword(const TVEVCryptoSettings& settings) {
  if (settings.DefaultPassword.empty()) {
    throw EVEVException(err::CryptoNoDefaultPassword);
  }
  SetPassword(settings.DefaultPassword);
}

}  // namespace vev
