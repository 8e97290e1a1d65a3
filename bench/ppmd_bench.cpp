// PPM codec throughput and ratio per compression mode.
//
// Usage: ppmd_bench [FILE] [REPEATS]
//   FILE     data to code (default: 2 MiB of generated text)
//   REPEATS  runs per mode; the best time counts (default 3)
//
// Prints one row per mode: order, memory, compressed size, ratio, and compression and
// decompression speed in MB/s (10^6 bytes of input per second of CPU time of this process).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blob/compression.h"
#include "blob/ppmd.h"

namespace {

std::vector<uint8_t> GeneratedText(size_t size) {
  static const char* const kWords[] = {
      "database", "page",   "record",  "index",  "the",    "of",     "and",    "table",
      "buffer",   "cache",  "lock",    "header", "stream", "value",  "number", "field",
      "key",      "block",  "file",    "write",  "read",   "commit", "a",      "session",
      "cursor",   "engine", "returns", "when",   "is",     "to",     "in",     "compression",
      "free",     "space",  "manager", "state",  "each",   "every",  "bytes",  "offset"};
  std::mt19937 rng(12345);
  // Zipf-like word choice: low indexes far more often, as in prose.
  std::string s;
  while (s.size() < size) {
    const size_t w = std::min<size_t>(std::size(kWords) - 1, (rng() % 64) * (rng() % 64) / 100);
    s += kWords[w];
    const uint32_t r = rng() % 20;
    if (r == 0) {
      s += ".\n";
    } else if (r == 1) {
      s += ", ";
    } else {
      s += ' ';
      if (r == 2) s.append(std::to_string(rng() % 4096)).push_back(' ');
    }
  }
  s.resize(size);
  return {s.begin(), s.end()};
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> data;
  std::string source = "generated text";
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    data.assign(std::istreambuf_iterator<char>(f), {});
    source = argv[1];
  } else {
    data = GeneratedText(size_t{2} << 20);
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf("%s: %zu bytes, best of %d\n", source.c_str(), data.size(), repeats);
  std::printf("mode order  MiB  compressed  ratio  comp MB/s  decomp MB/s\n");
  const size_t capacity = data.size() + data.size() / 20 + 50 - 4;
  for (size_t m = 0; m < std::size(vev::kPpmModes); m++) {
    const vev::TVEVPpmMode mode = vev::kPpmModes[m];
    double best[2] = {1e30, 1e30};
    std::vector<uint8_t> packed, unpacked;
    for (int r = 0; r < repeats; r++) {
      double t0 = CpuSeconds();
      if (!vev::PpmdCompress(data, mode.Order, mode.MemoryMiB, packed, capacity)) {
        std::printf("%4zu  compression failed\n", m + 1);
        return 1;
      }
      double t1 = CpuSeconds();
      if (!vev::PpmdDecompress(packed, mode.Order, mode.MemoryMiB, data.size(), unpacked) ||
          unpacked != data) {
        std::printf("%4zu  round trip failed\n", m + 1);
        return 1;
      }
      double t2 = CpuSeconds();
      best[0] = std::min(best[0], t1 - t0);
      best[1] = std::min(best[1], t2 - t1);
    }
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("%4zu %5d %4d %11zu %6.3f %10.1f %12.1f\n", m + 1, mode.Order, mode.MemoryMiB,
                packed.size() + 4, static_cast<double>(packed.size() + 4) / data.size(),
                mb / std::max(best[0], 1e-9), mb / std::max(best[1], 1e-9));
  }
  return 0;
}
