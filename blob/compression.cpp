#include "blob/compression.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "blob/ppmd.h"
#include "engine/base/scope_exit.h"

namespace vev {
namespace {

constexpr size_t RoundUp256(size_t n) { return (n + 255) & ~size_t{255}; }

// First output estimate of zlib and bzip2: n + n div 10 + 12, rounded up to 256.
constexpr size_t CompressEstimate(size_t n) { return RoundUp256(n + n / 10 + 12); }

// The libraries count in unsigned int; larger buffers are refused rather than split.
bool FitsCodec(size_t n) { return n <= UINT_MAX; }

// Output limit of one decompression and the first size of its output area. With an expected
// size the area starts near the input's likely output and grows up to the expected size, so a
// hostile header cannot make us allocate more than the data really produces.
struct TOutputPlan {
  size_t Limit;
  size_t Initial;
};

TOutputPlan PlanOutput(size_t inSize, size_t expectedSize) {
  TOutputPlan plan;
  plan.Limit =
      expectedSize > 0 ? std::min(expectedSize, kMaxDecompressedSize) : kMaxDecompressedSize;
  size_t guess =
      expectedSize > 0 ? std::max<size_t>(RoundUp256(inSize) * 4, 65536) : RoundUp256(inSize);
  plan.Initial = std::max<size_t>(1, std::min(plan.Limit, guess));
  return plan;
}

// Next size of a growing output area: at least the input rounded to 256, at least doubling, never
// beyond the limit.
size_t GrowOutput(size_t current, size_t inSize, size_t limit) {
  size_t step = std::max(RoundUp256(inSize), current);
  return std::min(limit, current + step);
}

bool CompressZlib(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (mode > 9 || !FitsCodec(in.size())) return false;
  z_stream zs{};
  if (deflateInit2(&zs, mode, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  TVEVScopeExit end([&zs] { deflateEnd(&zs); });
  out.resize(CompressEstimate(in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    out.resize(out.size() + 256);
  }
  out.resize(zs.total_out);
  return true;
}

bool DecompressZlib(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (!FitsCodec(in.size())) return false;
  TOutputPlan plan = PlanOutput(in.size(), expectedSize);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  TVEVScopeExit end([&zs] { inflateEnd(&zs); });
  out.resize(plan.Initial);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    size_t produced = zs.total_out;
    if (produced == out.size()) {
      if (out.size() >= plan.Limit) {
        // The area is full at the limit: the stream may still end (trailer only). Offer one
        // spare byte; any output into it means the stream is longer than allowed.
        uint8_t spare = 0;
        zs.next_out = &spare;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_FINISH);
        return rc == Z_STREAM_END && zs.avail_out == 1;
      }
      out.resize(GrowOutput(out.size(), in.size(), plan.Limit));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Input used up with room left for output: the stream was cut short.
    if (zs.avail_out > 0) return false;
  }
  out.resize(zs.total_out);
  return true;
}

bool CompressBzip(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (mode < 1 || mode > 9 || !FitsCodec(in.size())) return false;
  bz_stream bs{};
  if (BZ2_bzCompressInit(&bs, mode, 0, 0) != BZ_OK) return false;
  TVEVScopeExit end([&bs] { BZ2_bzCompressEnd(&bs); });
  out.resize(CompressEstimate(in.size()));
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  bs.avail_in = static_cast<unsigned>(in.size());
  size_t produced = 0;
  for (;;) {
    bs.next_out = reinterpret_cast<char*>(out.data() + produced);
    bs.avail_out = static_cast<unsigned>(out.size() - produced);
    unsigned before = bs.avail_out;
    int rc = BZ2_bzCompress(&bs, BZ_FINISH);
    produced += before - bs.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_FINISH_OK) return false;
    out.resize(out.size() + 256);
  }
  out.resize(produced);
  return true;
}

bool DecompressBzip(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (!FitsCodec(in.size())) return false;
  TOutputPlan plan = PlanOutput(in.size(), expectedSize);
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return false;
  TVEVScopeExit end([&bs] { BZ2_bzDecompressEnd(&bs); });
  out.resize(plan.Initial);
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  bs.avail_in = static_cast<unsigned>(in.size());
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= plan.Limit) {
        char spare = 0;
        bs.next_out = &spare;
        bs.avail_out = 1;
        int rc = BZ2_bzDecompress(&bs);
        return rc == BZ_STREAM_END && bs.avail_out == 1;
      }
      out.resize(GrowOutput(out.size(), in.size(), plan.Limit));
    }
    bs.next_out = reinterpret_cast<char*>(out.data() + produced);
    bs.avail_out = static_cast<unsigned>(std::min<size_t>(out.size() - produced, UINT_MAX));
    unsigned before = bs.avail_out;
    int rc = BZ2_bzDecompress(&bs);
    produced += before - bs.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) return false;
    if (bs.avail_out > 0 && bs.avail_in == 0) return false;  // cut short
  }
  out.resize(produced);
  return true;
}

bool CompressPpm(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  int order = 0;
  int memoryMiB = 0;
  if (!PpmParamsForMode(mode, order, memoryMiB)) return false;
  size_t capacity = in.size() + in.size() / 20 + 50;
  std::vector<uint8_t> coded;
  if (!PpmdCompress(in, order, memoryMiB, coded, capacity - 4)) return false;
  if (coded.size() > capacity - 4) return false;
  uint32_t word = PpmdParamWord(order, memoryMiB);
  out.resize(4 + coded.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  std::copy(coded.begin(), coded.end(), out.begin() + 4);
  return true;
}

bool DecompressPpm(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (in.size() < 4 || expectedSize == 0 || expectedSize > kMaxDecompressedSize) return false;
  uint32_t word =
      uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
  int order = 0;
  int memoryMiB = 0;
  if ((word >> 12) != 6 || !PpmdParseParamWord(word, order, memoryMiB)) return false;
  if (!PpmdDecompress(in.subspan(4), order, memoryMiB, expectedSize, out)) return false;
  return out.size() <= expectedSize;
}

}  // namespace

bool PpmParamsForMode(int mode, int& order, int& memoryMiB) {
  if (mode < 1 || mode > kMaxCompressionMode) return false;
  order = kPpmModes[mode - 1].Order;
  memoryMiB = kPpmModes[mode - 1].MemoryMiB;
  return true;
}

namespace {

// Runs one codec call: an empty input, a failure or an exception gives false with an empty
// output, so the dispatcher never raises.
template <typename Call>
bool Guarded(std::span<const uint8_t> in, std::vector<uint8_t>& out, Call&& call) noexcept {
  bool ok = false;
  BestEffort("a codec's exception means the buffer does not code: the caller gets false", [&] {
    out.clear();
    ok = !in.empty() && call();
  });
  if (!ok || out.empty()) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

bool CompressBuffer(TVEVCompressionAlgorithm algorithm, uint8_t mode, std::span<const uint8_t> in,
                    std::vector<uint8_t>& out) noexcept {
  return Guarded(in, out, [&] {
    switch (algorithm) {
      case acaZLIB:
        return CompressZlib(mode, in, out);
      case acaBZIP:
        return CompressBzip(mode, in, out);
      case acaPPM:
        return CompressPpm(mode, in, out);
      default:
        return false;
    }
  });
}

bool DecompressBuffer(TVEVCompressionAlgorithm algorithm, std::span<const uint8_t> in,
                      size_t expectedSize, std::vector<uint8_t>& out) noexcept {
  return Guarded(in, out, [&] {
    switch (algorithm) {
      case acaZLIB:
        return DecompressZlib(in, expectedSize, out);
      case acaBZIP:
        return DecompressBzip(in, expectedSize, out);
      case acaPPM:
        return DecompressPpm(in, expectedSize, out);
      default:
        return false;
    }
  });
}

TVEVCompressionAlgorithm CompressionAlgorithmFromName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ZLIB") return acaZLIB;
  if (upper == "BZIP") return acaBZIP;
  if (upper == "PPM") return acaPPM;
  return acaNone;
}

std::string CompressionAlgorithmName(TVEVCompressionAlgorithm algorithm) {
  switch (algorithm) {
    case acaZLIB:
      return "ZLIB";
    case acaBZIP:
      return "BZIP";
    case acaPPM:
      return "PPM";
    default:
      return "NONE";
  }
}

}  // namespace vev
