#include "crypto/crypto.h"

namespace vev {

void WipeCryptoInfo(TVEVCryptoInfo& info) { info = TVEVCryptoInfo{}; }
void EncryptBuffer(const TVEVCryptoInfo&, uint8_t*, size_t) {}
void DecryptBuffer(const TVEVCryptoInfo&, uint8_t*, size_t) {}
size_t CryptoBlockSize(uint8_t) { return 0; }
bool IsCryptoFlagSet() { return false; }
void MakeRandomBytes(uint8_t*, size_t) {}
TVEVCryptoInfo MakeTempFileCryptoInfo() { return {}; }
void TVEVCryptoHeader::Save(std::span<uint8_t, kSize>) const {}
TVEVCryptoHeader TVEVCryptoHeader::Load(std::span<const uint8_t>) { return {}; }
TVEVCryptoHeader BuildCryptoHeader(const TVEVCryptoInfo&) { return {}; }
bool CheckCryptoHeader(const TVEVCryptoHeader&, const TVEVCryptoInfo&) { return true; }

}  // namespace vev
