// Value comparison and conversion throughput for the common key types.
//
// Workloads: Compare of 32-bit integers, of mixed integer types (a conversion per call), of ANSI
// and wide text with and without case, of prefix keys, of date-times; conversions between
// integers, text, doubles and date-times.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/types/value_convert.h"
#include "engine/types/variant.h"

namespace vev {
namespace {

// Builds n words of 12 letters from a linear congruential generator: bits 16 and up pick the
// letter modulo 26, and bit 8 picks its case, so words mix upper and lower case and the
// case-insensitive runs do different work from the case-sensitive ones.
std::vector<std::string> Words(size_t n) {
  std::vector<std::string> words;
  uint32_t x = 12345;  // fixed seed: the same words on every run
  for (size_t i = 0; i < n; ++i) {
    std::string w;
    for (int k = 0; k < 12; ++k) {
      // Unsigned arithmetic, so the step wraps modulo 2^32 rather than overflowing.
      x = x * 1103515245u + 12345u;
      const char c = static_cast<char>('a' + (x >> 16) % 26);
      w.push_back((x >> 8) & 1 ? static_cast<char>(c - 'a' + 'A') : c);
    }
    words.push_back(w);
  }
  return words;
}

// Both values are set inside the loop, so each timing also includes two SetAsInteger calls; since
// 0x55 is nonzero, i ^ 0x55 never equals i and the pair never compares equal.
void CompareIntegers(benchmark::State& state) {
  TVEVVariant a, b;
  int32_t i = 0;
  for (auto _ : state) {
    a.SetAsInteger(i);
    b.SetAsInteger(i ^ 0x55);
    benchmark::DoNotOptimize(a.Compare(b));
    ++i;
  }
}
BENCHMARK(CompareIntegers);

void CompareMixedIntegers(benchmark::State& state) {
  TVEVVariant a, b;
  // 4000000000 is above 2147483647, so this cardinal has no signed 32-bit equivalent.
  a.SetAsCardinal(4000000000u);
  b.SetAsInteger(7);
  for (auto _ : state) benchmark::DoNotOptimize(a.Compare(b));
}
BENCHMARK(CompareMixedIntegers);

// Compares neighbours of `values` in turn, case-insensitively when the argument is 1.
void CompareNeighbours(benchmark::State& state, const std::vector<TVEVVariant>& values) {
  // The argument comes from the Arg(0) and Arg(1) registrations.
  const bool caseInsensitive = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    // The modulo pairs the last value with the first; values must not be empty, or the modulo
    // divides by zero.
    benchmark::DoNotOptimize(values[i % values.size()].Compare(
        values[(i + 1) % values.size()], {.CaseInsensitive = caseInsensitive}));
    ++i;
  }
  state.SetLabel(caseInsensitive ? "case-insensitive" : "case-sensitive");
}

void CompareText(benchmark::State& state) {
  const auto words = Words(1024);
  std::vector<TVEVVariant> values(words.size());
  for (size_t i = 0; i < words.size(); ++i) values[i].SetAsString(words[i]);
  CompareNeighbours(state, values);
}
BENCHMARK(CompareText)->Arg(0)->Arg(1);

void CompareWideText(benchmark::State& state) {
  const auto words = Words(1024);
  std::vector<TVEVVariant> values(words.size());
  // Each byte is widened to one char16_t; the words hold only ASCII letters, so the code units
  // stay the same letters.
  for (size_t i = 0; i < words.size(); ++i)
    values[i].SetAsWideString(std::u16string(words[i].begin(), words[i].end()));
  CompareNeighbours(state, values);
}
BENCHMARK(CompareWideText)->Arg(0)->Arg(1);

void ComparePartialKey(benchmark::State& state) {
  TVEVVariant key, prefix;
  // The prefix below matches the start of this key, so the partial comparison runs over the whole
  // prefix.
  key.SetAsString("collection-00042-archive");
  prefix.SetAsString("collection-000");
  for (auto _ : state)
    benchmark::DoNotOptimize(key.Compare(prefix, {.CaseInsensitive = true, .PartialKey = true}));
}
BENCHMARK(ComparePartialKey);

void CompareDateTimes(benchmark::State& state) {
  TVEVVariant a, b;
  int32_t i = 0;
  for (auto _ : state) {
    // i & 7 moves the first field through 730000 to 730007, so a falls below, on and above b's
    // 730003 in turn.
    a.SetAsVEVDateTime({730000 + (i & 7), i});
    b.SetAsVEVDateTime({730003, 5000});
    benchmark::DoNotOptimize(a.Compare(b));
    ++i;
  }
}
BENCHMARK(CompareDateTimes);

// Hands ConvertValue the raw bytes of the captured value with its size, once per iteration.
template <typename T>
void Convert(benchmark::State& state, T value, TVEVBaseFieldType from, TVEVBaseFieldType to) {
  for (auto _ : state) {
    auto r = ConvertValue(reinterpret_cast<const uint8_t*>(&value), sizeof value, from, to);
    benchmark::DoNotOptimize(r.Data.get());
  }
}
void ConvertTextTo(benchmark::State& state, const char* text, TVEVBaseFieldType to) {
  const std::string s(text);
  for (auto _ : state) {
    // The length counts the terminating NUL as well as the characters.
    auto r = ConvertValue(reinterpret_cast<const uint8_t*>(s.c_str()),
                          static_cast<int32_t>(s.size() + 1), bftVarchar, to);
    benchmark::DoNotOptimize(r.Data.get());
  }
}
BENCHMARK_CAPTURE(Convert, IntegerToText, int32_t{-123456}, bftSignedInt32, bftVarchar);
BENCHMARK_CAPTURE(Convert, IntegerToInt64, int32_t{-123456}, bftSignedInt32, bftSignedInt64);
BENCHMARK_CAPTURE(Convert, DoubleToText, 1234.5678, bftDouble, bftVarchar);
BENCHMARK_CAPTURE(Convert, DoubleToDateTime, 693594.75, bftDouble, bftDateTime);
BENCHMARK_CAPTURE(Convert, DateTimeToText, (TVEVDateTime{739000, 45015000}), bftDateTime,
                  bftVarchar);
// 4000000000 fits an unsigned 32-bit integer but not a signed one.
BENCHMARK_CAPTURE(ConvertTextTo, TextToInteger, "4000000000", bftUnsignedInt32);
BENCHMARK_CAPTURE(ConvertTextTo, TextToDouble, "1234.5678", bftDouble);
BENCHMARK_CAPTURE(ConvertTextTo, TextToDateTime, "2024-02-29 12:30:15", bftDateTime);
BENCHMARK_CAPTURE(ConvertTextTo, TextToWideText, "collection-00042", bftWideVarchar);

}  // namespace
}  // namespace vev

BENCHMARK_MAIN();
