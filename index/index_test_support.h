// Test helpers of the index library: a page source over an in-memory page manager, and keys made
// by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/le_bytes.h"
#include "index/btree.h"
#include "storage/cache.h"
#include "storage/memory_page_manager.h"

namespace vev::test {

// Index pages in one open change of session 1 of a memory database. Page 0 is taken by a dummy
// page (as in a database file), so index pages start at 1. Tracks the pages the tree holds.
class TTestIndexPages : public TVEVIndexPages {
 public:
  static constexpr int32_t kSession = 1;

  explicit TTestIndexPages(uint16_t pageSize) : FManager(pageSize) {
    TVEVPageGuard dummy = Cache().AddPage({.SessionID = kSession, .StateType = dbstData});
  }
  uint16_t PageSize() const override { return FPageSize; }
  TVEVPageGuard GetIndexPage(int32_t pageNo, bool forUpdate) override {
    ++Fetches;
    return Cache().GetPage({.SessionID = kSession,
                            .PageNo = pageNo,
                            .Access = forUpdate ? TVEVPageAccess::Update : TVEVPageAccess::Read,
                            .StateType = dbstIndex});
  }
  TVEVPageGuard AddIndexPage() override {
    TVEVPageGuard page = Cache().AddPage({.SessionID = kSession, .StateType = dbstIndex});
    Live.insert(page.PageNo());
    return page;
  }
  void RemoveIndexPage(int32_t pageNo) override {
    Cache().RemovePage({.SessionID = kSession, .PageNo = pageNo, .StateType = dbstIndex});
    Live.erase(pageNo);
  }

  // The page's bytes as they stand now.
  std::vector<uint8_t> Bytes(int32_t pageNo) {
    TVEVPageGuard page = GetIndexPage(pageNo, false);
    return {page.PageBuffer(), page.PageBuffer() + FPageSize};
  }
  // Changes the page's bytes in place, as damage would.
  template <typename F>
  void Poke(int32_t pageNo, F&& change) {
    TVEVPageGuard page = GetIndexPage(pageNo, true);
    change(page.PageBuffer());
  }

  // Writes the change to the page manager, as closing the database does; the next change starts
  // from the written pages.
  void Commit() { Cache().ApplyChanges({}); }

  std::set<int32_t> Live;  // pages added and not removed
  uint64_t Fetches = 0;

 private:
  TVEVCache& Cache() { return *FManager.Cache(); }

  TVEVMemoryPageManager FManager;
  uint16_t FPageSize = FManager.PageSize();
};

// Key bytes made by hand, part by part, as the engine makes them from a record buffer.
class TKeyBuilder {
 public:
  explicit TKeyBuilder(const TVEVBTreeKeyRef& keyRef)
      : FKeyRef(keyRef), FBytes(static_cast<size_t>(keyRef.KeySize()), 0) {}

  TKeyBuilder& Null() {
    FBytes[Offset()] = 1;
    ++FPart;
    return *this;
  }
  template <typename T>
  TKeyBuilder& Number(T value) {
    PutLE<T>(&FBytes[Offset() + 1], value);
    ++FPart;
    return *this;
  }
  // Text in the part's character array, zero-terminated when it is shorter.
  TKeyBuilder& Text(const std::string& value) {
    const size_t room = static_cast<size_t>(FKeyRef.Part(FPart).Size - 1);
    std::memcpy(&FBytes[Offset() + 1], value.data(), std::min(room, value.size()));
    ++FPart;
    return *this;
  }
  TKeyBuilder& WideText(const std::u16string& value) {
    const size_t room = static_cast<size_t>(FKeyRef.Part(FPart).Size - 1) / 2;
    for (size_t i = 0; i < std::min(room, value.size()); ++i) {
      PutLE16(&FBytes[Offset() + 1 + 2 * i], static_cast<uint16_t>(value[i]));
    }
    ++FPart;
    return *this;
  }
  std::vector<uint8_t> Bytes() const { return FBytes; }

 private:
  size_t Offset() const { return static_cast<size_t>(FKeyRef.Part(FPart).OffsetInKeyBuffer); }

  const TVEVBTreeKeyRef& FKeyRef;
  std::vector<uint8_t> FBytes;
  int32_t FPart = 0;
};

inline TVEVKeyPart KeyPart(TVEVBaseFieldType type, int32_t dataSize, bool descending = false,
                           bool caseInsensitive = false) {
  return {.Size = dataSize + 1,
          .DataType = type,
          .Descending = descending,
          .CaseInsensitive = caseInsensitive};
}

}  // namespace vev::test
