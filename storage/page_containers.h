// Page-number containers used by the cache and its callers.
//
// TVEVPageArray is a list of page numbers in the order they were added; Insert keeps them
// distinct (AppendFrom, MoveFrom and SetSize do not check). From kIndexFrom entries on it also
// counts the occurrences of each number in a hash table, so that membership tests, and the
// duplicate check of Insert, take constant time however long a change's lists grow.
// TVEVSortedPageArray maps page numbers to the page objects it owns, kept sorted ascending by
// page number and searched by binary search; an entry above every key is appended in amortised
// constant time, one in the middle shifts the entries behind it. Bulk removal (ExtractIf,
// DeleteFront) takes one pass however many entries go.
// Both grow their capacity in steps: the step starts at the default, doubles at each growth up to
// a cap, and capacity is only given back when more than the current release step would be free
// (size 0 gives everything back).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "storage/page.h"

namespace vev {

// Capacity steps shared by both containers.
class TVEVGrowthPolicy {
 public:
  TVEVGrowthPolicy(int32_t allocBy, int32_t maxAllocBy)
      : FAllocBy(allocBy), FDeAllocBy(allocBy), FMaxAllocBy(maxAllocBy) {}
  // Capacity needed to hold `count` items given the current capacity.
  int32_t Grow(int32_t capacity, int32_t count);
  // Capacity after shrinking to `count` items; the current one when not worth releasing.
  int32_t Shrink(int32_t capacity, int32_t count);

 private:
  int32_t FAllocBy;
  int32_t FDeAllocBy;
  int32_t FMaxAllocBy;
};

class TVEVPageArray {
 public:
  explicit TVEVPageArray(int32_t allocBy = 1, int32_t maxAllocBy = 100)
      : FPolicy(allocBy, maxAllocBy) {}

  int32_t ItemCount() const { return static_cast<int32_t>(FItems.size()); }
  int32_t Item(int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  const std::vector<int32_t>& Items() const { return FItems; }
  int32_t Capacity() const { return static_cast<int32_t>(FItems.capacity()); }

  // Appends value when absent and returns its position. When present: -1 if silent, else
  // raises err::PageArrayDuplicate.
  int32_t Insert(int32_t value, bool silent = false);
  // Position of the first occurrence of value, -1 when absent. Absence is answered from the
  // index; a present value's position is searched for.
  int32_t Find(int32_t value) const;
  bool Contains(int32_t value) const;
  // Removes the first occurrence of value when present.
  void Delete(int32_t value);
  void DeleteByPosition(int32_t index);
  // Removes every entry for which pred(value) holds, keeping the order of the rest, in one pass.
  template <typename Pred>
  void DeleteIf(Pred pred);
  void Assign(const TVEVPageArray& source);
  // Appends the last n entries of source (all when n is 0 or not below its count), in order.
  void AppendFrom(const TVEVPageArray& source, int32_t n);
  // The same, removing them from source.
  void MoveFrom(TVEVPageArray& source, int32_t n);
  // Truncates, or extends with -1.
  void SetSize(int32_t size);
  void Clear() { SetSize(0); }

 private:
  // Entries from which the occurrence index is kept.
  static constexpr int32_t kIndexFrom = 32;

  void Reserve(int32_t count);
  void AfterShrink();
  // Keeps the index in step with one entry of value added (delta 1) or removed (delta -1).
  void Counted(int32_t value, int32_t delta);
  // Builds the index once the list is long enough to need it.
  void IndexIfLong();

  std::vector<int32_t> FItems;
  // With FIndexed: the number of entries of each value in FItems (values present only).
  std::unordered_map<int32_t, int32_t> FCounts;
  bool FIndexed = false;
  TVEVGrowthPolicy FPolicy;
};

template <typename Pred>
void TVEVPageArray::DeleteIf(Pred pred) {
  const auto removed = std::erase_if(FItems, [&](int32_t value) {
    if (!pred(value)) return false;
    Counted(value, -1);
    return true;
  });
  if (removed > 0) AfterShrink();
}

class TVEVSortedPageArray {
 public:
  explicit TVEVSortedPageArray(int32_t allocBy = 10, int32_t maxAllocBy = 1000)
      : FPolicy(allocBy, maxAllocBy) {}
  ~TVEVSortedPageArray();
  TVEVSortedPageArray(const TVEVSortedPageArray&) = delete;
  TVEVSortedPageArray& operator=(const TVEVSortedPageArray&) = delete;

  int32_t ItemCount() const { return static_cast<int32_t>(FKeyItems.size()); }
  int32_t Capacity() const { return static_cast<int32_t>(FKeyItems.capacity()); }

  // Index of key and its page, or -1 and nullptr.
  int32_t Find(int32_t key, TVEVPage** page = nullptr) const;
  TVEVPage* FindPage(int32_t key) const;
  // Inserts keeping the order; a duplicate key raises err::SortedPageArrayDuplicateKey. The
  // array owns the page.
  void Insert(int32_t key, std::unique_ptr<TVEVPage> page);
  // Removes key and hands its page back. An empty array raises err::SortedPageArrayEmpty, a
  // missing key err::SortedPageArrayKeyNotFound, unless ignoreErrors (then nullptr).
  std::unique_ptr<TVEVPage> Delete(int32_t key, bool ignoreErrors = false);
  // Removes the entry at index and hands its page back.
  std::unique_ptr<TVEVPage> DeleteByIndex(int32_t index);
  // Removes the first n entries (all when n is not below the count); their pages are freed.
  void DeleteFront(int32_t n);
  // Removes every entry whose page satisfies pred and hands their pages back in key order; the
  // rest keep their order. pred sees every page once, in key order, and must not throw.
  template <typename Pred>
  std::vector<std::unique_ptr<TVEVPage>> ExtractIf(Pred pred);

  int32_t GetKey(int32_t index) const { return FKeyItems.at(static_cast<size_t>(index)); }
  // Changes the key at index; a key that would break the order raises
  // err::SortedPageArrayKeyOutOfOrder.
  void SetKey(int32_t index, int32_t key);
  TVEVPage* GetValue(int32_t index) const { return FValueItems.at(static_cast<size_t>(index)); }
  // Replaces the page at index and hands the old one back.
  std::unique_ptr<TVEVPage> SetValue(int32_t index, std::unique_ptr<TVEVPage> page);
  // Hands every page back and empties the array.
  std::vector<std::unique_ptr<TVEVPage>> TakeAll();

 private:
  // First index whose key is not below key.
  int32_t LowerBound(int32_t key) const;
  void Reserve(int32_t count);
  void AfterShrink();

  std::vector<int32_t> FKeyItems;
  // Owned, one per key. Plain pointers, so that inserting and removing in the middle of a cache's
  // thousands of pages moves them as one block of memory.
  std::vector<TVEVPage*> FValueItems;
  TVEVGrowthPolicy FPolicy;
};

template <typename Pred>
std::vector<std::unique_ptr<TVEVPage>> TVEVSortedPageArray::ExtractIf(Pred pred) {
  std::vector<std::unique_ptr<TVEVPage>> removed;
  size_t kept = 0;
  for (size_t i = 0; i < FKeyItems.size(); ++i) {
    if (pred(*FValueItems[i])) {
      removed.emplace_back(FValueItems[i]);
      continue;
    }
    if (kept != i) {
      FKeyItems[kept] = FKeyItems[i];
      FValueItems[kept] = FValueItems[i];
    }
    ++kept;
  }
  FKeyItems.resize(kept);
  FValueItems.resize(kept);
  if (!removed.empty()) AfterShrink();
  return removed;
}

}  // namespace vev
