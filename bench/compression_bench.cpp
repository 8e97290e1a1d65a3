// Compression throughput: for every algorithm and mode, the compression and decompression speed
// (MB/s of plain data) and the ratio, through the engine's dispatcher, on one buffer.
//
//   compression_bench [FILE] [--block N] [--repeat N]
//
// Without FILE the buffer is 1 MiB of generated text; pass a large text document for figures that
// compare with other compressors. With --block the buffer is coded in blocks of N bytes, as BLOB
// streams do (default: the whole file at once).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blob/compression.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> GeneratedText(size_t size) {
  static const char* kWords[] = {"the ",   "page ",  "record ", "index ",  "block ", "of ",
                                 "table ", "field ", "value ",  "stream ", "\n"};
  std::mt19937 rng(42);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(size);
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vev;
  std::string file;
  size_t block = 0;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--block" && i + 1 < argc) {
      block = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--help") {
      std::printf("usage: compression_bench [FILE] [--block N] [--repeat N]\n");
      return 0;
    } else {
      file = a;
    }
  }
  std::vector<uint8_t> data;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (data.empty()) {
    file = "(generated text)";
    data = GeneratedText(1 << 20);
  }
  if (block == 0 || block > data.size()) block = data.size();
  std::printf("input: %s, %zu bytes, blocks of %zu bytes, best of %d\n\n", file.c_str(),
              data.size(), block, repeat);
  std::printf("%-5s %4s %12s %12s %8s\n", "alg", "mode", "comp MB/s", "decomp MB/s", "ratio");

  for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
    for (int mode = 0; mode <= 9; ++mode) {
      double bestComp = 1e30, bestDecomp = 1e30;
      size_t packedSize = 0;
      bool ok = true;
      for (int r = 0; r < repeat && ok; ++r) {
        std::vector<std::vector<uint8_t>> packed;
        auto t0 = Clock::now();
        for (size_t at = 0; at < data.size() && ok; at += block) {
          std::span<const uint8_t> part(data.data() + at, std::min(block, data.size() - at));
          packed.emplace_back();
          ok = CompressBuffer(alg, static_cast<uint8_t>(mode), part, packed.back());
        }
        auto t1 = Clock::now();
        if (!ok) break;
        packedSize = 0;
        std::vector<uint8_t> out;
        for (size_t i = 0; i < packed.size() && ok; ++i) {
          size_t expect = std::min(block, data.size() - i * block);
          ok = DecompressBuffer(alg, packed[i], expect, out) && out.size() == expect;
          packedSize += packed[i].size();
        }
        auto t2 = Clock::now();
        bestComp = std::min(bestComp, Seconds(t1 - t0));
        bestDecomp = std::min(bestDecomp, Seconds(t2 - t1));
      }
      std::string name = CompressionAlgorithmName(alg);
      if (!ok) {
        std::printf("%-5s %4d %12s %12s %8s\n", name.c_str(), mode, "invalid", "-", "-");
        continue;
      }
      double mb = static_cast<double>(data.size()) / 1e6;
      std::printf("%-5s %4d %12.1f %12.1f %8.3f\n", name.c_str(), mode, mb / bestComp,
                  mb / bestDecomp, static_cast<double>(data.size()) / packedSize);
    }
  }
  return 0;
}
