// Page cache costs against the in-memory page manager (no file I/O, so the cache itself is
// measured):
//   GetPut            one cached page fetched and handed back (shared read path)
//   GetPutThreads     the same from several threads at once
//   ApplyChange/N     one change of N pages: fetch each for update with a private copy, modify,
//                     put back, apply (writes N pages and publishes them)
//   LargeChange*      one change of kLargeChange pages, cancelled afterwards (the cancel is not
//                     timed): AddPages allocating them, RemovePages releasing committed pages,
//                     GetPage for update of committed pages in ascending and in shuffled order
//
//   cache_bench --benchmark_filter='ApplyChange'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "storage/cache.h"
#include "storage/memory_page_manager.h"

namespace {

using namespace vev;

constexpr int32_t kSession = 1;
constexpr int32_t kPages = 256;

std::unique_ptr<TVEVMemoryPageManager> MakeDatabase() {
  auto pm = std::make_unique<TVEVMemoryPageManager>(4096);
  TVEVCache& cache = *pm->Cache();
  for (int32_t i = 0; i < kPages; ++i) cache.AddPage({.SessionID = kSession, .State = 1}).Release();
  cache.ApplyChanges({.State = 1});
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
    TVEVPageGuard page =
        cache.GetPage({.SessionID = 10 + static_cast<int32_t>(state.thread_index()),
                       .PageNo = pageNo,
                       .State = 1});
    benchmark::DoNotOptimize(page.PageData()[0]);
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
      TVEVPageGuard page = cache.GetPage({.SessionID = kSession,
                                          .PageNo = pageNo,
                                          .Access = TVEVPageAccess::UpdateCopy,
                                          .State = 1});
      std::memcpy(page.PageData(), &value, sizeof value);
    }
    cache.ApplyChanges({.State = 1});
    ++value;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["pages/change"] = static_cast<double>(count);
}
BENCHMARK(ApplyChange)->Arg(1)->Arg(10)->Arg(100);

constexpr int32_t kLargeChange = 20000;

// kLargeChange committed pages of 512 bytes (small pages keep the allocator below the cache's
// memory limit, so trimming does not interfere).
std::unique_ptr<TVEVMemoryPageManager> MakeLargeDatabase(TVEVPageArray& pages) {
  auto pm = std::make_unique<TVEVMemoryPageManager>(512);
  TVEVCache& cache = *pm->Cache();
  cache.AddPages(pages, {.SessionID = kSession,
                         .Count = kLargeChange,
                         .Numbers = TVEVPageNumbers::Consecutive,
                         .State = 1});
  cache.ApplyChanges({.State = 1});
  return pm;
}

// Times `change` once per iteration; cancelling the change afterwards is not timed.
template <typename F>
void TimeLargeChanges(benchmark::State& state, TVEVCache& cache, F change) {
  for (auto _ : state) {
    change();
    state.PauseTiming();
    cache.CancelChanges();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLargeChange);
}

void LargeChangeAddPages(benchmark::State& state) {
  TVEVMemoryPageManager pm(512);
  TVEVCache& cache = *pm.Cache();
  TimeLargeChanges(state, cache, [&] {
    TVEVPageArray pages;
    cache.AddPages(pages, {.SessionID = kSession, .Count = kLargeChange, .State = 1});
  });
}
BENCHMARK(LargeChangeAddPages)->Unit(benchmark::kMillisecond);

void LargeChangeRemovePages(benchmark::State& state) {
  TVEVPageArray pages;
  auto pm = MakeLargeDatabase(pages);
  TVEVCache& cache = *pm->Cache();
  TimeLargeChanges(state, cache,
                   [&] { cache.RemovePages(pages, {.SessionID = kSession, .State = 1}); });
}
BENCHMARK(LargeChangeRemovePages)->Unit(benchmark::kMillisecond);

void LargeChangeGetForUpdate(benchmark::State& state) {
  TVEVPageArray pages;
  auto pm = MakeLargeDatabase(pages);
  TVEVCache& cache = *pm->Cache();
  std::vector<int32_t> order = pages.Items();
  if (state.range(0) != 0) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  TimeLargeChanges(state, cache, [&] {
    for (int32_t pageNo : order) {
      cache
          .GetPage({.SessionID = kSession,
                    .PageNo = pageNo,
                    .Access = TVEVPageAccess::Update,
                    .State = 1})
          .Release();
    }
  });
}
BENCHMARK(LargeChangeGetForUpdate)
    ->ArgName("shuffled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
