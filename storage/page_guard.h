// Named page requests, the requests of a cache's other changes, and the guard that holds a
// pinned page.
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

// How AddPages numbers the new pages.
enum class TVEVPageNumbers : uint8_t {
  // Numbers released earlier in the same change come back first (the most recent first), then
  // the page manager allocates the rest.
  ReuseReleasedFirst,
  // Every page comes from the page manager as one run of consecutive numbers; released numbers
  // stay released.
  Consecutive,
};

// New pages in the session's change (TVEVCache::AddPages); nobody pins them: fetch one through a
// guard to work on it.
struct TVEVAddPagesRequest {
  int32_t SessionID = -1;
  int32_t Count = 0;
  TVEVPageNumbers Numbers = TVEVPageNumbers::ReuseReleasedFirst;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

// A page released in the session's change (TVEVCache::RemovePage).
struct TVEVRemovePageRequest {
  int32_t SessionID = -1;
  int32_t PageNo = kNoPage;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

// Pages of a list released in the session's change (TVEVCache::RemovePages).
struct TVEVRemovePagesRequest {
  int32_t SessionID = -1;
  // The last CountFromEnd entries of the list; 0 (or at least the list's count) for all.
  int32_t CountFromEnd = 0;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

// A fetched page made part of the session's change (TVEVCache::UpdatePage).
enum class TVEVUpdateAccess : uint8_t {
  // The page object itself moves into the change; other sessions read the page again.
  Update,
  // The change gets a private copy; the committed page stays shared.
  UpdateCopy,
};

struct TVEVUpdatePageRequest {
  int32_t SessionID = -1;
  TVEVUpdateAccess Access = TVEVUpdateAccess::Update;
  uint32_t State = 0;
  TVEVDBStateType StateType = dbstData;
};

// The state stamps a commit gives its pages: those of SecondStateType (when not dbstNone) are
// stamped SecondState, all others State.
struct TVEVCommitStamps {
  uint32_t State = 0;
  TVEVDBStateType SecondStateType = dbstNone;
  uint32_t SecondState = 0;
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
