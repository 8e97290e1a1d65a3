// TVEVBTreePage: the bytes of one index page, read and changed in place.
//
// An index page has no disk page header; its own header starts at byte 0 (integers
// little-endian):
//
//   OFFSET | SIZE | FIELD          | MEANING
//   0      | 1    | IsRoot         | 1 on the root page, 0 elsewhere
//   1      | 1    | IsLeaf         | 1 on a leaf, 0 on a node
//   2      | 4    | LeftPageNo     | left neighbour on the same level, -1 for none
//   6      | 4    | RightPageNo    | right neighbour on the same level, -1 for none
//   10     | 1    | HasKeys        | 1 when initialised as root, 0 otherwise; carried along, unread
//   11     | 1    | HasSuffixes    | always 0
//   12     | 2    | KeyPrefixSize  | key bytes per entry: always the index's KeySize
//   14     | 2    | EntryCount     | entries on the page
//   16     | 2    | PagePrefixSize | always 0
//   18     | ...  | entries        | EntryCount entries of EntrySize bytes, ascending key order
//
// An entry is its key (KeySize bytes) followed by its reference: on a leaf the record ID (PageNo
// signed 32-bit, PageItemNo unsigned 16-bit: 6 bytes), on a node the child's page number (signed
// 32-bit: 4 bytes). Bytes after the last entry mean nothing and are left as they are.
//
// Capacity (PageSize is the whole page):
//   HasFreeSpace  (EntryCount + 1) * EntrySize + 18 <= PageSize
//   IsOverflowed  EntryCount * EntrySize + 18 > PageSize
//   IsUnderflowed not the root and EntryCount * EntrySize < (PageSize - 18) div 2
//   CanMergeWith  (EntryCount + N.EntryCount) * EntrySize + 18 < PageSize (strictly); a page
//                 without entries always can (an empty page never stays in the tree)
//
// The view checks nothing by itself: the tree validates a page's header (Check) before it reads
// an entry, so that every entry access of a validated page lies inside the page. A view may also
// lie over a scratch buffer one entry longer than the page, which holds a full page plus the entry
// that overflows it until the page is split.
//
// FindKeyPosition (key, Start, mode) is the page's binary search over entries Start..Count-1
// (Start is 1 on nodes, whose entry 0 key is never compared, and 0 on leaves): the first equal key
// met gives OnKey at that position (AnyEqual), or at the first (FirstEqual) or last (LastEqual) of
// the run of equal keys; no equal key gives BeforeKey at the insertion point; an empty page gives
// EndOfPage at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/le_bytes.h"
#include "engine/base/shared_types.h"
#include "index/index_keys.h"

namespace vev {

constexpr int32_t kBTreePageHeaderSize = 18;
constexpr int32_t kLeafReferenceSize = 6;
constexpr int32_t kNodeReferenceSize = 4;

enum class TVEVKeyPosition : uint8_t { OnKey, BeforeKey, EndOfPage };
enum class TVEVKeyMatch : uint8_t { AnyEqual, FirstEqual, LastEqual };

struct TVEVKeyFound {
  int32_t Position = 0;
  TVEVKeyPosition State = TVEVKeyPosition::EndOfPage;
  bool OnKey() const { return State == TVEVKeyPosition::OnKey; }
  bool BeforeKey() const { return State != TVEVKeyPosition::OnKey; }
};

class TVEVBTreePage {
 public:
  static constexpr int kIsRoot = 0;
  static constexpr int kIsLeaf = 1;
  static constexpr int kLeftPageNo = 2;
  static constexpr int kRightPageNo = 6;
  static constexpr int kHasKeys = 10;
  static constexpr int kHasSuffixes = 11;
  static constexpr int kKeyPrefixSize = 12;
  static constexpr int kEntryCount = 14;
  static constexpr int kPagePrefixSize = 16;

  TVEVBTreePage(uint8_t* buffer, int32_t pageSize, int32_t keySize)
      : FBuffer(buffer), FPageSize(pageSize), FKeySize(keySize) {}

  uint8_t* Buffer() const { return FBuffer; }
  int32_t PageSize() const { return FPageSize; }
  int32_t KeySize() const { return FKeySize; }

  uint8_t RawIsRoot() const { return FBuffer[kIsRoot]; }
  uint8_t RawIsLeaf() const { return FBuffer[kIsLeaf]; }
  bool IsRoot() const { return FBuffer[kIsRoot] != 0; }
  bool IsLeaf() const { return FBuffer[kIsLeaf] != 0; }
  int32_t LeftPageNo() const { return GetLE<int32_t>(FBuffer + kLeftPageNo); }
  int32_t RightPageNo() const { return GetLE<int32_t>(FBuffer + kRightPageNo); }
  uint8_t HasKeys() const { return FBuffer[kHasKeys]; }
  uint8_t HasSuffixes() const { return FBuffer[kHasSuffixes]; }
  uint16_t KeyPrefixSize() const { return GetLE16(FBuffer + kKeyPrefixSize); }
  int32_t EntryCount() const { return GetLE16(FBuffer + kEntryCount); }
  uint16_t PagePrefixSize() const { return GetLE16(FBuffer + kPagePrefixSize); }

  void SetIsRoot(bool v) { FBuffer[kIsRoot] = v ? 1 : 0; }
  void SetIsLeaf(bool v) { FBuffer[kIsLeaf] = v ? 1 : 0; }
  void SetLeftPageNo(int32_t v) { PutLE<int32_t>(FBuffer + kLeftPageNo, v); }
  void SetRightPageNo(int32_t v) { PutLE<int32_t>(FBuffer + kRightPageNo, v); }
  void SetEntryCount(int32_t v) { PutLE16(FBuffer + kEntryCount, static_cast<uint16_t>(v)); }

  int32_t ReferenceSize() const { return IsLeaf() ? kLeafReferenceSize : kNodeReferenceSize; }
  int32_t EntrySize() const { return FKeySize + ReferenceSize(); }
  uint8_t* Entry(int32_t i) const {
    return FBuffer + kBTreePageHeaderSize + static_cast<ptrdiff_t>(i) * EntrySize();
  }
  uint8_t* Key(int32_t i) const { return Entry(i); }
  uint8_t* Reference(int32_t i) const { return Entry(i) + FKeySize; }
  int32_t ChildPageNo(int32_t i) const { return GetLE<int32_t>(Reference(i)); }
  TVEVRecordID RecordID(int32_t i) const {
    const uint8_t* r = Reference(i);
    return {GetLE<int32_t>(r), GetLE16(r + 4)};
  }

  bool HasFreeSpace() const {
    return (EntryCount() + 1) * EntrySize() + kBTreePageHeaderSize <= FPageSize;
  }
  bool IsOverflowed() const {
    return EntryCount() * EntrySize() + kBTreePageHeaderSize > FPageSize;
  }
  bool IsUnderflowed() const {
    return !IsRoot() && EntryCount() * EntrySize() < (FPageSize - kBTreePageHeaderSize) / 2;
  }
  bool CanMergeWith(const TVEVBTreePage& neighbour) const {
    return EntryCount() == 0 ||
           (EntryCount() + neighbour.EntryCount()) * EntrySize() + kBTreePageHeaderSize <
               neighbour.PageSize();
  }

  // Init: every header field zero, both links -1. InitAsRoot: then IsRoot 1, IsLeaf 1, HasKeys
  // 1 and KeyPrefixSize = KeySize (an empty index is one empty leaf root).
  void Init();
  void InitAsRoot();

  // Moves the entries from pos on up by one and writes the new entry: its key bytes zeroed and
  // then set from key when given, then ReferenceSize bytes of reference. The buffer must have
  // room for one more entry.
  void InsertEntryAt(int32_t pos, const uint8_t* key, const uint8_t* reference);
  // Moves the following entries down by one; IndexPageEmpty on a page without entries.
  void DeleteEntryAt(int32_t pos);
  void UpdateKey(int32_t pos, const uint8_t* key) {
    std::memcpy(Key(pos), key, static_cast<size_t>(FKeySize));
  }
  // The header of source and its entries start..start+count-1; EntryCount := count.
  void CopyFrom(const TVEVBTreePage& source, int32_t start, int32_t count);
  // Source's entries start..start+count-1 behind this page's entries.
  void AppendFrom(const TVEVBTreePage& source, int32_t start, int32_t count);
  // Source's entries start..start+count-1 in front of this page's entries.
  void InsertFrom(const TVEVBTreePage& source, int32_t start, int32_t count);

  TVEVKeyFound FindKeyPosition(const TVEVBTreeKeyRef& keyRef, const uint8_t* key,
                               int32_t fieldCount, int32_t start, TVEVKeyMatch mode) const;

 private:
  uint8_t* FBuffer;
  int32_t FPageSize;
  int32_t FKeySize;
};

}  // namespace vev
