// Disk storage costs, as a plain table:
//   allocate        100,000 pages one at a time (each one change of the allocation maps)
//   release         the same pages again, in random order
//   change N        one table-cache change of N existing pages: fetching them for update and
//                   modifying them ("prepare"), then applying the change to the file ("apply")
//   raw N           pwrite of the same N pages at the same offsets of another file
// The ratio apply/raw is what applying a change costs over the writes it must make; the target
// is at most 1.5. The whole change (prepare + apply) is shown beside it.
//
//   storage_bench [DIR]     (default: $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/cache.h"
#include "storage/disk_page_manager.h"

namespace {

using namespace vev;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int32_t kPages = 100000;
constexpr uint32_t kPageSize = 4096;
constexpr int32_t kSession = 1;

// Allocates kPages pages one at a time, releases them in random order, prints both.
void MeasureAllocation(TVEVDiskPageManager& pm) {
  std::vector<int32_t> pages;
  pages.reserve(kPages);
  auto start = Clock::now();
  for (int32_t i = 0; i < kPages; ++i) pages.push_back(pm.DirectAddPage());
  const double allocate = Seconds(start);

  std::vector<int32_t> order = pages;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  start = Clock::now();
  for (int32_t pageNo : order) pm.InternalRemovePage(pageNo);
  const double release = Seconds(start);
  std::printf("%-28s %12s %14s\n", "workload", "total s", "per page us");
  std::printf("%-28s %12.3f %14.2f\n", "allocate 100000 pages", allocate, allocate / kPages * 1e6);
  std::printf("%-28s %12.3f %14.2f\n", "release 100000 pages", release, release / kPages * 1e6);
  std::printf("(pages left after releasing: %d)\n\n", pm.GetTotalPageCount());
}

// 100 pages of the table, committed under `state`.
TVEVPageArray MakeTablePages(TVEVTableCache& cache, uint32_t state) {
  TVEVPageArray tablePages;
  cache.AddPages(tablePages, {.SessionID = kSession,
                              .Count = 100,
                              .Numbers = TVEVPageNumbers::Consecutive,
                              .State = state});
  for (int32_t pageNo : tablePages.Items()) {
    cache
        .GetPage({.SessionID = kSession,
                  .PageNo = pageNo,
                  .Access = TVEVPageAccess::Update,
                  .Read = TVEVPageRead::NoRead,
                  .State = state})
        .Release();
  }
  cache.ApplyChanges({.State = state});
  return tablePages;
}

struct ChangeTimes {
  double Prepare = 0;
  double Apply = 0;
  double Raw = 0;
};

// `repeats` changes of the first n table pages, each followed by pwrite of the same pages at
// their offsets in rawFd. `state` is the stamp of the last commit and advances with each change.
// False when a raw write fails.
bool MeasureChanges(TVEVDiskPageManager& pm, TVEVTableCache& cache, const TVEVPageArray& tablePages,
                    int rawFd, int32_t n, int repeats, uint32_t& state, ChangeTimes& times) {
  std::vector<uint8_t> buffer(kPageSize, 0x5A);
  for (int r = 0; r < repeats; ++r) {
    ++state;
    auto t = Clock::now();
    for (int32_t i = 0; i < n; ++i) {
      TVEVPageGuard page = cache.GetPage({.SessionID = kSession,
                                          .PageNo = tablePages.Item(i),
                                          .Access = TVEVPageAccess::UpdateCopy,
                                          .State = state - 1});
      page.PageData()[r % 100] = uint8_t(r);
    }
    times.Prepare += Seconds(t);
    t = Clock::now();
    cache.ApplyChanges({.State = state});
    times.Apply += Seconds(t);
    t = Clock::now();
    for (int32_t i = 0; i < n; ++i) {
      buffer[r % 100] = uint8_t(r);
      if (pwrite(rawFd, buffer.data(), kPageSize, pm.GetPageOffset(tablePages.Item(i))) !=
          ssize_t(kPageSize)) {
        std::perror("pwrite");
        return false;
      }
    }
    times.Raw += Seconds(t);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  const std::string path = dir + "/storage_bench.adb";
  const std::string rawPath = dir + "/storage_bench.raw";

  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.CreateAndOpenDatabase({.AnsiName = path, .ExtentPageCount = 8, .PageSize = kPageSize});
  MeasureAllocation(pm);

  // Changes of existing pages through a table cache.
  TVEVTableCache cache(pm.Cache(), 1);
  cache.ImportPagesFromParent();
  uint32_t state = 1;
  const TVEVPageArray tablePages = MakeTablePages(cache, state);

  const int rawFd = open(rawPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (rawFd < 0) {
    std::perror("open");
    return 1;
  }
  std::printf("%-12s %10s %12s %12s %12s %8s %10s\n", "pages/change", "changes", "prepare us",
              "apply us", "raw us", "ratio", "whole/raw");
  bool met = true;
  for (int32_t n : {1, 10, 100}) {
    const int repeats = 20000 / n;
    ChangeTimes times;
    if (!MeasureChanges(pm, cache, tablePages, rawFd, n, repeats, state, times)) return 1;
    const double ratio = times.Apply / times.Raw;
    met = met && ratio <= 1.5;
    std::printf("%-12d %10d %12.2f %12.2f %12.2f %8.2f %10.2f\n", n, repeats,
                times.Prepare / repeats * 1e6, times.Apply / repeats * 1e6,
                times.Raw / repeats * 1e6, ratio, (times.Prepare + times.Apply) / times.Raw);
  }
  std::printf("target apply/raw <= 1.5: %s\n", met ? "met" : "NOT met");
  close(rawFd);
  cache.ExportPagesToParent();
  pm.CloseDatabase();
  std::remove(path.c_str());
  std::remove(rawPath.c_str());
  return 0;
}
