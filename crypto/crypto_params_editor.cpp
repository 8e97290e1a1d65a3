#include "crypto/crypto_params_editor.h"

#include <algorithm>
#include <cstring>

#include "engine/base/memory_manager.h"

namespace vev {

namespace {

constexpr const char* kKeySizeMessage =
    "Error setting Key, invalid KeySize = %d. KeySize should be >= 0 and < %d";
constexpr const char* kKeyIndexMessage =
    "Error setting Key, invalid index = %d. Index should be >= 0 and < %d";
constexpr const char* kInitVectorMessage =
    "Error setting InitVector, invalid index = %d. Index should be >= 0 and < %d";

// Sizes up to and including the maximum are valid, so the bound shown is one above it.
void CheckSize(int size, int max, int code, const char* message) {
  if (size < 0 || size > max) throw EVEVException(code, message, {size, max + 1});
}

void CheckIndex(int index, int count, int code, const char* message) {
  if (index < 0 || index >= count) throw EVEVException(code, message, {index, count});
}

}  // namespace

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

void TVEVCryptoParamsEditor::ClearPassword() {
  std::memset(FPassword.data(), 0xFF, FPassword.size());
  FPassword.clear();
}

void TVEVCryptoParamsEditor::SetCryptoParams(const TVEVCryptoInfo& info) {
  if (info.KeyInfo.KeySize > kMaxKeySize) {
    throw EVEVException(10735, kKeySizeMessage, {info.KeyInfo.KeySize, MaxKeySize + 1});
  }
  FKeyInfo = info.KeyInfo;
  FInitVector = info.InitVector;
  FUseInitVector = info.UseInitVector;
  WipePassword();
  FPassword = info.Password;
  FCryptoAlgorithm = info.CryptoAlgorithm;
  FCryptoMode = info.CryptoMode;
  FKeySupplied = true;
}

void TVEVCryptoParamsEditor::GetCryptoParams(TVEVCryptoInfo& info) const {
  if (FCryptoAlgorithm != craNone && FPassword.empty() && !FKeySupplied) {
    throw EVEVException(10726, "Error - crypto algorithm = %d is set but no key or password",
                        {FCryptoAlgorithm});
  }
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
  CheckSize(size, MaxKeySize, 10719, kKeySizeMessage);
  if (size > 0) std::memcpy(FKeyInfo.Key.data(), key, static_cast<size_t>(size));
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  FKeySupplied = true;
  ClearPassword();
}

void TVEVCryptoParamsEditor::SetKeySize(int size) {
  CheckSize(size, MaxKeySize, 10720, kKeySizeMessage);
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  FKeySupplied = true;
  ClearPassword();
}

void TVEVCryptoParamsEditor::MakeRandomKey(int size) {
  CheckSize(size, MaxKeySize, 10723, kKeySizeMessage);
  FKeyInfo.KeySize = static_cast<uint16_t>(size);
  MakeRandomBytes(FKeyInfo.Key.data(), static_cast<size_t>(size));
  FKeySupplied = true;
  ClearPassword();
}

uint8_t TVEVCryptoParamsEditor::GetKeyValue(int index) const {
  CheckIndex(index, FKeyInfo.KeySize, 10721, kKeyIndexMessage);
  return FKeyInfo.Key[static_cast<size_t>(index)];
}

void TVEVCryptoParamsEditor::SetKeyValue(int index, uint8_t value) {
  CheckIndex(index, FKeyInfo.KeySize, 10722, kKeyIndexMessage);
  FKeyInfo.Key[static_cast<size_t>(index)] = value;
  FKeySupplied = true;
  ClearPassword();
}

void TVEVCryptoParamsEditor::SetInitVector(const uint8_t* vector, int size) {
  CheckSize(size, MaxInitVectorSize, 11985, kInitVectorMessage);
  if (size > 0) std::memcpy(FInitVector.data(), vector, static_cast<size_t>(size));
  FInitVectorSize = size;
  FUseInitVector = true;
}

void TVEVCryptoParamsEditor::MakeRandomInitVector() { MakeRandomInitVector(MaxInitVectorSize); }

void TVEVCryptoParamsEditor::MakeRandomInitVector(int size) {
  CheckSize(size, MaxInitVectorSize, 11984, kInitVectorMessage);
  MakeRandomBytes(FInitVector.data(), static_cast<size_t>(size));
  FInitVectorSize = size;
  FUseInitVector = true;
}

uint8_t TVEVCryptoParamsEditor::GetInitVectorValue(int index) const {
  CheckIndex(index, MaxInitVectorSize, 10717, kInitVectorMessage);
  return FInitVector[static_cast<size_t>(index)];
}

void TVEVCryptoParamsEditor::SetInitVectorValue(int index, uint8_t value) {
  CheckIndex(index, MaxInitVectorSize, 10718, kInitVectorMessage);
  FInitVector[static_cast<size_t>(index)] = value;
  FInitVectorSize = std::max(FInitVectorSize, index + 1);
  FUseInitVector = true;
}

void TVEVCryptoParamsEditor::SetInitVectorSize(int size) {
  CheckSize(size, MaxInitVectorSize, 10736, kInitVectorMessage);
  FInitVectorSize = size;
}

void TVEVCryptoParamsEditor::SetPassword(const std::string& password) {
  WipePassword();
  FPassword = password;
}

void TVEVCryptoParamsEditor::UseDefaultPassword(const TVEVCryptoSettings& settings) {
  if (settings.DefaultPassword.empty()) {
    throw EVEVException(10731, "Error - no default password is configured");
  }
  SetPassword(settings.DefaultPassword);
}

}  // namespace vev
