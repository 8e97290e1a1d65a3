// Cost of encrypting one 4096-byte page per cipher and mode, key setup and start vector
// included (every page operation builds its cipher afresh). Target: AES in CBC mode under
// 20 microseconds per page in a Release build.
//
//   crypto_bench --benchmark_filter='Page/Rijndael_128/CBC'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace {

using namespace vev;

constexpr size_t kPageSize = 4096;

const char* const kAlgorithmNames[] = {
    "None",         "Rijndael_128",  "Rijndael_256", "Blowfish",     "Twofish_128",
    "Twofish_256",  "Square",        "DES_Single_8", "DES_Double_8", "DES_Double_16",
    "DES_Triple_8", "DES_Triple_16", "DES_Triple_24"};
const char* const kModeNames[] = {"CTS", "CBC", "CFB", "OFB", "CFS", "ECB", "CFB8", "OFB8", "CFS8"};

// Every key is full length with the fixed bytes i * 13 cut to eight bits (byte 3 is 39, byte 20 is
// 260 - 256 = 4), so runs are repeatable; the password is set only when asked for.
TVEVCryptoInfo MakeInfo(uint8_t algorithm, uint8_t mode, bool password) {
  TVEVCryptoInfo info;
  info.CryptoAlgorithm = algorithm;
  info.CryptoMode = mode;
  info.KeyInfo.KeySize = kMaxKeySize;
  for (size_t i = 0; i < kMaxKeySize; ++i) info.KeyInfo.Key[i] = static_cast<uint8_t>(i * 13);
  if (password) info.Password = "a page password";
  return info;
}

// The page is encrypted in place, so each pass works on the output of the pass before it;
// DoNotOptimize keeps the call from being dropped, and the byte count is iterations times 4096.
void EncryptPage(benchmark::State& state, uint8_t algorithm, uint8_t mode, bool password) {
  const TVEVCryptoInfo info = MakeInfo(algorithm, mode, password);
  std::vector<uint8_t> page(kPageSize, 0x5A);
  for (auto _ : state) {
    EncryptBuffer(info, page.data(), page.size());
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}

// The buffer starts as 0x5A bytes rather than real ciphertext and is decrypted in place over and
// over.
void DecryptPage(benchmark::State& state, uint8_t algorithm, uint8_t mode) {
  const TVEVCryptoInfo info = MakeInfo(algorithm, mode, false);
  std::vector<uint8_t> page(kPageSize, 0x5A);
  for (auto _ : state) {
    DecryptBuffer(info, page.data(), page.size());
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}

void RegisterAll() {
  // The names come from the tables above, indexed by the algorithm and mode numbers, so both
  // tables must stay in the order of those numbers.
  for (uint8_t a = craRijndael_128; a <= kMaxCryptoAlgorithm; ++a) {
    for (uint8_t m = 0; m <= kMaxCryptoMode; ++m) {
      // With a block size of 24, 4096 % 24 leaves 16 bytes over, so that algorithm is not
      // registered for ECB.
      if (m == acmECB && kPageSize % CryptoBlockSize(a) != 0) continue;  // refused by ECB
      const std::string name =
          std::string("EncryptPage/") + kAlgorithmNames[a] + "/" + kModeNames[m];
      benchmark::RegisterBenchmark(name.c_str(), EncryptPage, a, m, false)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // Beside the full encryption grid, only one decryption case and two password cases are
  // registered.
  benchmark::RegisterBenchmark("DecryptPage/Rijndael_128/CBC", DecryptPage, craRijndael_128, acmCBC)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("EncryptPage/Rijndael_128/CBC/password", EncryptPage,
                               craRijndael_128, acmCBC, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("EncryptPage/Blowfish/CTS/password", EncryptPage, craBlowfish,
                               acmCTS, true)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  // Any argument left after Initialize has taken its own flags ends the program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
