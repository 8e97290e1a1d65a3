// A page manager that keeps every page in memory.
//
// Serves in-memory use and the tests and benchmarks of the cache. Besides the page manager
// contract it offers fault injection (fail the Nth write or a read of one page), direct access to
// the stored bytes (as another process would see them) and counters of reads and writes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "storage/page_manager.h"

namespace vev {

class TVEVMemoryPageManager : public TVEVPageManager {
 public:
  explicit TVEVMemoryPageManager(uint16_t pageSize = 4096);
  ~TVEVMemoryPageManager() override;

  int32_t PageCount() override;
  int32_t DirectAddPage() override;
  // An own, zero-filled buffer with "VESP", PageType 1, NextPageNo -1, ObjectID -1.
  void InitPage(TVEVPage& page) override;
  void InternalAddPage(TVEVPage& page) override;
  void InternalRemovePage(int32_t pageNo) override;
  // Unallocated page numbers raise err::MemoryPageReadFailed.
  void InternalReadPage(TVEVPage& page) override;
  // Unallocated page numbers raise err::MemoryPageWriteFailed, a corrupted header
  // err::PageHeaderCorruptedOnWrite.
  void InternalWritePage(TVEVPage& page) override;
  // Page numbers below SetSystemPageCount (none by default).
  bool IsSystemPageNo(int32_t pageNo) override;
  const char* ClassName() const override { return "TVEVMemoryPageManager"; }

  void SetSystemPageCount(int32_t count) { FSystemPageCount = count; }
  // The write after `n` more successful writes fails (err::MemoryPageWriteFailed); -1 turns it
  // off.
  void FailWriteAfter(int64_t n);
  // Reads of pageNo fail (err::MemoryPageReadFailed); -1 turns it off.
  void FailReadOf(int32_t pageNo);

  bool IsAllocated(int32_t pageNo);
  int32_t AllocatedCount();
  // The stored bytes of a page (empty when unallocated).
  std::vector<uint8_t> StoredPage(int32_t pageNo);
  // Overwrites the stored bytes of an allocated page, as a writer elsewhere would.
  void StorePage(int32_t pageNo, const std::vector<uint8_t>& bytes);
  uint64_t ReadCount();
  uint64_t WriteCount();

 private:
  std::mutex FSync;  // guards everything below; taken alone
  std::map<int32_t, std::vector<uint8_t>> FPages;
  std::set<int32_t> FFreePages;  // numbers below FNextPageNo that are free
  int32_t FNextPageNo = 0;
  int32_t FSystemPageCount = 0;
  int64_t FWritesUntilFailure = -1;
  int32_t FFailReadPageNo = kNoPage;
  uint64_t FReadCount = 0;
  uint64_t FWriteCount = 0;
};

}  // namespace vev
