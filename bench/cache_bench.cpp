// Page cache costs against the in-memory page manager (no file I/O, so the cache itself is
// measured):
//   GetPut            one cached page fetched and handed back (shared read path)
//   GetPutThreads     the same from several threads at once
//   ApplyChange/N     one change of N pages: fetch each for update with a private copy, modify,
//                     put back, apply (writes N pages and publishes them)
//
//   cache_bench --benchmark_filter='ApplyChange'
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "storage/cache.h"
#include "storage/memory_page_manager.h"

namespace {

using namespace vev;

constexpr int32_t kSession = 1;
constexpr int32_t kPages = 256;

std::unique_ptr<TVEVMemoryPageManager> MakeDatabase() {
  auto pm = std::make_unique<TVEVMemoryPageManager>(4096);
  TVEVCache& cache = *pm->Cache();
  for (int32_t i = 0; i < kPages; ++i) {
    cache.PutPage(cache.AddPage(kSession, dbstData, false, 1));
  }
  cache.ApplyChanges(1, dbstNone, 0);
  return pm;
}

// One database for every thread of the read benchmarks, built before any of them runs.
TVEVCache& SharedCache() {
  static const std::unique_ptr<TVEVMemoryPageManager> pm = MakeDatabase();
  return *pm->Cache();
}

void GetPut(benchmark::State& state) {
  TVEVCache& cache = SharedCache();
  int32_t pageNo = static_cast<int32_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    TVEVPage* page =
        cache.GetPage(10 + state.thread_index(), pageNo, false, false, true, 1, dbstData);
    benchmark::DoNotOptimize(page->PageData()[0]);
    cache.PutPage(page);
    pageNo = (pageNo + 1) % kPages;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetPut);
BENCHMARK(GetPut)->Name("GetPutThreads")->Threads(2)->UseRealTime();

void ApplyChange(benchmark::State& state) {
  auto pm = MakeDatabase();
  TVEVCache& cache = *pm->Cache();
  const auto count = static_cast<int32_t>(state.range(0));
  int32_t value = 0;
  for (auto _ : state) {
    for (int32_t pageNo = 0; pageNo < count; ++pageNo) {
      TVEVPage* page = cache.GetPage(kSession, pageNo, true, true, true, 1, dbstData);
      std::memcpy(page->PageData(), &value, sizeof value);
      cache.PutPage(page);
    }
    cache.ApplyChanges(1, dbstNone, 0);
    ++value;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["pages/change"] = static_cast<double>(count);
}
BENCHMARK(ApplyChange)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
