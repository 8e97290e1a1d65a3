// Named page requests and the guard that holds a pinned page.
//
// A page is reached through a cache (storage/cache.h) with a TVEVPageRequest that says at the
// call site what is wanted:
//
//   TVEVPageGuard page = cache.GetPage({.SessionID = id, .PageNo = 7,
//                                       .Access = TVEVPageAccess::Update,
//                                       .Read = TVEVPageRead::FromFile,
//                                       .State = state, .StateType = dbstData});
//
// The guard owns one pin (use count) of the page and gives it back when it goes, so a page can
// never stay pinned past the scope that fetched it. Guards move and never copy; the B-tree keeps
// a path of them. Release() gives the pin back early; an empty guard (default-constructed,
// moved from or released) holds nothing.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/base/shared_types.h"
#include "storage/page.h"

namespace vev {

class TVEVCache;

enum class TVEVPageAccess : uint8_t {
  // The committed page, shared with every session.
  Read,
  // The page becomes part of the session's change; the committed image leaves the shared set
  // until the change is applied or cancelled.
  Update,
  // The page becomes part of the session's change as a private copy; the committed image stays
  // shared for other sessions.
  UpdateCopy,
};

enum class TVEVPageRead : uint8_t {
  // Read the content from the file when the page is not cached, and again when the cached page
  // carries another state or state type than requested.
  FromFile,
  // The caller lays down the content itself: a page not cached gets a fresh buffer.
  NoRead,
};

struct TVEVPageRequest {
  int32_t SessionID = -1;
  int32_t PageNo = kNoPage;
  TVEVPageAccess Access = TVEVPageAccess::Read;
  TVEVPageRead Read = TVEVPageRead::FromFile;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

// A new page in the session's change (TVEVCache::AddPage).
struct TVEVNewPageRequest {
  int32_t SessionID = -1;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

class [[nodiscard]] TVEVPageGuard {
 public:
  TVEVPageGuard() = default;
  // Takes over one pin of `page` held in `cache`.
  TVEVPageGuard(TVEVCache* cache, TVEVPage* page) : LCache(cache), LPage(page) {}
  ~TVEVPageGuard() { Release(); }
  TVEVPageGuard(TVEVPageGuard&& other) noexcept
      : LCache(std::exchange(other.LCache, nullptr)), LPage(std::exchange(other.LPage, nullptr)) {}
  TVEVPageGuard& operator=(TVEVPageGuard&& other) noexcept {
    if (this != &other) {
      Release();
      LCache = std::exchange(other.LCache, nullptr);
      LPage = std::exchange(other.LPage, nullptr);
    }
    return *this;
  }
  TVEVPageGuard(const TVEVPageGuard&) = delete;
  TVEVPageGuard& operator=(const TVEVPageGuard&) = delete;

  // Gives the pin back now; the guard is empty afterwards.
  void Release() noexcept;

  explicit operator bool() const { return LPage != nullptr; }
  TVEVPage* Get() const { return LPage; }
  TVEVPage* operator->() const { return LPage; }
  TVEVPage& operator*() const { return *LPage; }
  int32_t PageNo() const { return LPage->PageNo(); }
  uint8_t* PageBuffer() const { return LPage->PageBuffer(); }
  uint8_t* PageData() const { return LPage->PageData(); }

 private:
  TVEVCache* LCache = nullptr;
  TVEVPage* LPage = nullptr;
};

}  // namespace vev
