/*
 * Changes a page's entries in place by moving raw bytes, and searches them by binary search.
 * Entries have one fixed size, so each move is a single memmove or memcpy of count × EntrySize
 * bytes starting at Entry(i). No method here checks positions or capacity, so callers keep pos
 * within 0..EntryCount and the buffer large enough. Each change writes EntryCount last, after the
 * bytes are in place.
 */
#include "index/btree_page.h"

#include "engine/base/exception.h"

namespace vev {

void TVEVBTreePage::Init() {
  // Only the 18 header bytes are cleared; old entry bytes stay, and an EntryCount of 0 makes them
  // meaningless.
  std::memset(FBuffer, 0, kBTreePageHeaderSize);
  SetLeftPageNo(kNoPage);
  SetRightPageNo(kNoPage);
}

void TVEVBTreePage::InitAsRoot() {
  Init();
  FBuffer[kIsRoot] = 1;
  FBuffer[kIsLeaf] = 1;
  FBuffer[kHasKeys] = 1;
  PutLE16(FBuffer + kKeyPrefixSize, static_cast<uint16_t>(FKeySize));
}

void TVEVBTreePage::InsertEntryAt(int32_t pos, const uint8_t* key, const uint8_t* reference) {
  const int32_t count = EntryCount();
  const auto size = static_cast<size_t>(EntrySize());
  // Entries pos..count-1 move up before the new one is written; when pos equals count nothing
  // moves and the entry is appended.
  std::memmove(Entry(pos + 1), Entry(pos), static_cast<size_t>(count - pos) * size);
  std::memset(Key(pos), 0, static_cast<size_t>(FKeySize));
  if (key) std::memcpy(Key(pos), key, static_cast<size_t>(FKeySize));
  std::memcpy(Reference(pos), reference, static_cast<size_t>(ReferenceSize()));
  SetEntryCount(count + 1);
}

void TVEVBTreePage::DeleteEntryAt(int32_t pos) {
  const int32_t count = EntryCount();
  if (count <= 0) throw EVEVException(err::IndexPageEmpty);
  std::memmove(Entry(pos), Entry(pos + 1), static_cast<size_t>(count - pos - 1) * EntrySize());
  SetEntryCount(count - 1);
}

void TVEVBTreePage::CopyFrom(const TVEVBTreePage& source, int32_t start, int32_t count) {
  // The header is copied as well, so IsLeaf, IsRoot and the links come from source, and IsLeaf
  // decides this page's EntrySize.
  std::memcpy(FBuffer, source.FBuffer, kBTreePageHeaderSize);
  std::memcpy(Entry(0), source.Entry(start), static_cast<size_t>(count) * source.EntrySize());
  SetEntryCount(count);
}

void TVEVBTreePage::AppendFrom(const TVEVBTreePage& source, int32_t start, int32_t count) {
  const int32_t own = EntryCount();
  std::memcpy(Entry(own), source.Entry(start), static_cast<size_t>(count) * source.EntrySize());
  SetEntryCount(own + count);
}

void TVEVBTreePage::InsertFrom(const TVEVBTreePage& source, int32_t start, int32_t count) {
  const int32_t own = EntryCount();
  const auto size = static_cast<size_t>(EntrySize());
  // This page's own entries move up by count first, so writing the new ones at the front
  // overwrites nothing still needed.
  std::memmove(Entry(count), Entry(0), static_cast<size_t>(own) * size);
  std::memcpy(Entry(0), source.Entry(start), static_cast<size_t>(count) * size);
  SetEntryCount(own + count);
}

TVEVKeyFound TVEVBTreePage::FindKeyPosition(const TVEVBTreeKeyRef& keyRef, const uint8_t* key,
                                            int32_t fieldCount, int32_t start,
                                            TVEVKeyMatch mode) const {
  const int32_t count = EntryCount();
  if (count == 0) return {0, TVEVKeyPosition::EndOfPage};
  int32_t lo = start;
  int32_t hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int c = keyRef.CompareKeys(key, Key(mid), fieldCount);
    if (c < 0) {
      hi = mid - 1;
    } else if (c > 0) {
      lo = mid + 1;
    } else {
      // The run of equal keys around mid, found by halving rather than entry by entry: the
      // same first or last position.
      int32_t found = mid;
      // Example with keys 1,2,2,2,3 and key 2: the first probe lands on index 2; FirstEqual then
      // halves 0..1 and reaches 1, and LastEqual halves 3..4 and reaches 3.
      if (mode == TVEVKeyMatch::FirstEqual) {
        int32_t l = start, h = mid - 1;  // keys in [l, h] are <= key; mid is equal
        while (l <= h) {
          const int32_t m = (l + h) / 2;
          if (keyRef.CompareKeys(key, Key(m), fieldCount) == 0) {
            found = m;
            h = m - 1;
          } else {
            l = m + 1;
          }
        }
      } else if (mode == TVEVKeyMatch::LastEqual) {
        int32_t l = mid + 1, h = count - 1;
        while (l <= h) {
          const int32_t m = (l + h) / 2;
          if (keyRef.CompareKeys(key, Key(m), fieldCount) == 0) {
            found = m;
            l = m + 1;
          } else {
            h = m - 1;
          }
        }
      }
      return {found, TVEVKeyPosition::OnKey};
    }
  }
  // lo ends one past the last key below the searched key, which makes it the insertion point; keys
  // 1,3,5 and key 4 give position 2.
  return {lo, TVEVKeyPosition::BeforeKey};
}

}  // namespace vev
