/*
 * Implements two page containers that share one capacity policy. TVEVPageArray keeps page numbers
 * in a vector and, once it reaches kIndexFrom entries, a count of each value in a hash map; the
 * mutators pass through Counted so the map stays in step. TVEVSortedPageArray keeps two parallel
 * vectors of ascending keys and owned page pointers, and every change edits both at the same
 * index. The growth policy's steps persist between calls, so each container enlarges in wider
 * steps over its life.
 */
#include "storage/page_containers.h"

#include <algorithm>

#include "engine/base/exception.h"

namespace vev {

// The step doubles after each increment and stays doubled for later calls. With allocBy 1 and max
// 100, capacity 0 and count 5 go 1, 3, 7, and the result is 7 with the step left at 8.
int32_t TVEVGrowthPolicy::Grow(int32_t capacity, int32_t count) {
  if (count <= capacity) return capacity;
  int32_t result = capacity;
  while (result < count) {
    result += FAllocBy;
    FAllocBy = std::min(FAllocBy * 2, FMaxAllocBy);
  }
  return result;
}

// With capacity 10, count 8 and a release step of 1, two slots are free, which exceeds 1, so the
// result is 8 and the step becomes 2. Count 0 returns 0 without changing the step.
int32_t TVEVGrowthPolicy::Shrink(int32_t capacity, int32_t count) {
  if (count == 0) return 0;
  if (capacity - count <= FDeAllocBy) return capacity;
  FDeAllocBy = std::min(FDeAllocBy * 2, FMaxAllocBy);
  return count;
}

// ---- TVEVPageArray ----

void TVEVPageArray::Reserve(int32_t count) {
  const int32_t capacity = FPolicy.Grow(Capacity(), count);
  // The policy can return the current capacity, and reserve never shrinks, so only a larger value
  // is passed on.
  if (capacity > Capacity()) FItems.reserve(static_cast<size_t>(capacity));
}

void TVEVPageArray::AfterShrink() {
  const int32_t capacity = FPolicy.Shrink(Capacity(), ItemCount());
  if (capacity < Capacity()) {
    // shrink_to_fit is only a request, so a fresh vector sized by the policy is filled and swapped
    // in.
    std::vector<int32_t> items;
    items.reserve(static_cast<size_t>(capacity));
    items.assign(FItems.begin(), FItems.end());
    FItems.swap(items);
  }
}

void TVEVPageArray::Counted(int32_t value, int32_t delta) {
  if (!FIndexed) return;
  // try_emplace creates a zero entry for an unseen value. The entry is erased when it falls to
  // zero, so presence in FCounts means presence in FItems.
  const auto it = FCounts.try_emplace(value, 0).first;
  it->second += delta;
  if (it->second <= 0) FCounts.erase(it);
}

void TVEVPageArray::IndexIfLong() {
  if (FIndexed || ItemCount() < kIndexFrom) return;
  FCounts.clear();
  FCounts.reserve(FItems.size());
  // Counts are built from scratch here, duplicates included, because Counted ignored every change
  // made before FIndexed was set.
  for (int32_t value : FItems) ++FCounts[value];
  FIndexed = true;
}

int32_t TVEVPageArray::Insert(int32_t value, bool silent) {
  const int32_t index = Find(value);
  if (index >= 0) {
    if (silent) return -1;
    throw EVEVException(err::PageArrayDuplicate, {value, index});
  }
  // The index is built after the push, so the insert that brings the count to 32 is the one that
  // builds it.
  Reserve(ItemCount() + 1);
  FItems.push_back(value);
  Counted(value, 1);
  IndexIfLong();
  return ItemCount() - 1;
}

bool TVEVPageArray::Contains(int32_t value) const {
  // Constant time with the index, a linear scan without it.
  if (FIndexed) return FCounts.contains(value);
  return std::find(FItems.begin(), FItems.end(), value) != FItems.end();
}

int32_t TVEVPageArray::Find(int32_t value) const {
  // The index only answers absence. A present value still needs a linear scan for its position.
  if (FIndexed && !FCounts.contains(value)) return -1;
  const auto it = std::find(FItems.begin(), FItems.end(), value);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

void TVEVPageArray::Delete(int32_t value) {
  const int32_t index = Find(value);
  if (index >= 0) DeleteByPosition(index);
}

void TVEVPageArray::DeleteByPosition(int32_t index) {
  // An out-of-range position is silently ignored.
  if (index < 0 || index >= ItemCount()) return;
  Counted(FItems[static_cast<size_t>(index)], -1);
  FItems.erase(FItems.begin() + index);
  AfterShrink();
}

void TVEVPageArray::Assign(const TVEVPageArray& source) {
  if (&source == this) return;
  FItems.clear();
  Reserve(source.ItemCount());
  FItems.assign(source.FItems.begin(), source.FItems.end());
  // The index is copied along with the items, so Contains and Find answer the same way on both
  // arrays.
  FCounts = source.FCounts;
  FIndexed = source.FIndexed;
}

void TVEVPageArray::AppendFrom(const TVEVPageArray& source, int32_t n) {
  const int32_t total = source.ItemCount();
  // With 5 source entries, n 2 takes the last two, while n 0 or 7 takes all five.
  if (n <= 0 || n >= total) n = total;
  // The tail is copied first because source may be this array, and inserting into FItems could
  // invalidate the iterators being read.
  const std::vector<int32_t> tail(source.FItems.end() - n, source.FItems.end());
  Reserve(ItemCount() + n);
  FItems.insert(FItems.end(), tail.begin(), tail.end());
  for (int32_t value : tail) Counted(value, 1);
  IndexIfLong();
}

void TVEVPageArray::MoveFrom(TVEVPageArray& source, int32_t n) {
  const int32_t total = source.ItemCount();
  if (n <= 0 || n >= total) n = total;
  AppendFrom(source, n);
  // n has already been normalised the same way AppendFrom does it, so the source loses exactly the
  // entries appended.
  if (&source != this) source.SetSize(total - n);
}

void TVEVPageArray::SetSize(int32_t size) {
  if (size < 0) size = 0;
  if (size > ItemCount()) {
    Reserve(size);
    // Padding entries are kNoPage and are counted like any other value.
    Counted(kNoPage, size - ItemCount());
    FItems.resize(static_cast<size_t>(size), kNoPage);
    IndexIfLong();
  } else if (size < ItemCount()) {
    for (size_t i = static_cast<size_t>(size); i < FItems.size(); ++i) Counted(FItems[i], -1);
    FItems.resize(static_cast<size_t>(size));
    AfterShrink();
  }
  if (size == 0) {
    // Size 0 frees all storage and drops the index, so it is rebuilt only when the array reaches
    // 32 entries again.
    std::vector<int32_t>().swap(FItems);
    if (FIndexed) {
      std::unordered_map<int32_t, int32_t>().swap(FCounts);
      FIndexed = false;
    }
  }
}

// ---- TVEVSortedPageArray ----

TVEVSortedPageArray::~TVEVSortedPageArray() {
  // Pages still held are owned and deleted with the array.
  for (TVEVPage* page : FValueItems) delete page;
}

void TVEVSortedPageArray::Reserve(int32_t count) {
  const int32_t capacity = FPolicy.Grow(Capacity(), count);
  if (capacity > Capacity()) {
    FKeyItems.reserve(static_cast<size_t>(capacity));
    FValueItems.reserve(static_cast<size_t>(capacity));
  }
}

void TVEVSortedPageArray::AfterShrink() {
  const int32_t capacity = FPolicy.Shrink(Capacity(), ItemCount());
  if (capacity < Capacity()) {
    // Both vectors shrink together. shrink_to_fit is a non-binding request.
    FKeyItems.shrink_to_fit();
    FValueItems.shrink_to_fit();
  }
}

int32_t TVEVSortedPageArray::LowerBound(int32_t key) const {
  return static_cast<int32_t>(std::lower_bound(FKeyItems.begin(), FKeyItems.end(), key) -
                              FKeyItems.begin());
}

int32_t TVEVSortedPageArray::Find(int32_t key, TVEVPage** page) const {
  const int32_t index = LowerBound(key);
  // With keys {3,7,9}, key 7 gives lower bound 1, a match, so 1 is returned. Key 8 gives 2, where
  // 9 is not 8, so -1.
  if (index < ItemCount() && FKeyItems[static_cast<size_t>(index)] == key) {
    if (page) *page = FValueItems[static_cast<size_t>(index)];
    return index;
  }
  if (page) *page = nullptr;
  return -1;
}

TVEVPage* TVEVSortedPageArray::FindPage(int32_t key) const {
  TVEVPage* page = nullptr;
  Find(key, &page);
  return page;
}

void TVEVSortedPageArray::Insert(int32_t key, std::unique_ptr<TVEVPage> page) {
  const int32_t index = LowerBound(key);
  if (index < ItemCount() && FKeyItems[static_cast<size_t>(index)] == key) {
    throw EVEVException(err::SortedPageArrayDuplicateKey, {key, index});
  }
  Reserve(ItemCount() + 1);
  FKeyItems.insert(FKeyItems.begin() + index, key);
  // If inserting the pointer throws, the key is erased so both vectors keep the same length. The
  // page is released only after both inserts succeed, so on failure the unique_ptr still frees it.
  try {
    FValueItems.insert(FValueItems.begin() + index, page.get());
  } catch (...) {
    FKeyItems.erase(FKeyItems.begin() + index);
    throw;
  }
  page.release();
}

std::unique_ptr<TVEVPage> TVEVSortedPageArray::Delete(int32_t key, bool ignoreErrors) {
  // An empty array is checked first so that it raises its own error rather than key-not-found.
  if (FKeyItems.empty()) {
    if (ignoreErrors) return nullptr;
    throw EVEVException(err::SortedPageArrayEmpty, {ItemCount()});
  }
  const int32_t index = Find(key);
  if (index < 0) {
    if (ignoreErrors) return nullptr;
    throw EVEVException(err::SortedPageArrayKeyNotFound, {key, ItemCount()});
  }
  return DeleteByIndex(index);
}

std::unique_ptr<TVEVPage> TVEVSortedPageArray::DeleteByIndex(int32_t index) {
  if (index < 0 || index >= ItemCount()) {
    throw EVEVException(err::SortedPageArrayKeyNotFound, {index, ItemCount()});
  }
  // Ownership passes to the returned pointer before the slot is erased.
  std::unique_ptr<TVEVPage> page(FValueItems[static_cast<size_t>(index)]);
  FKeyItems.erase(FKeyItems.begin() + index);
  FValueItems.erase(FValueItems.begin() + index);
  AfterShrink();
  return page;
}

void TVEVSortedPageArray::DeleteFront(int32_t n) {
  if (n <= 0) return;
  const auto count = static_cast<ptrdiff_t>(std::min(n, ItemCount()));
  // Pages are freed first, then both vectors lose the range in one erase each.
  for (ptrdiff_t i = 0; i < count; ++i) delete FValueItems[static_cast<size_t>(i)];
  FKeyItems.erase(FKeyItems.begin(), FKeyItems.begin() + count);
  FValueItems.erase(FValueItems.begin(), FValueItems.begin() + count);
  AfterShrink();
}

void TVEVSortedPageArray::SetKey(int32_t index, int32_t key) {
  const auto i = static_cast<size_t>(index);
  // Neighbours are compared strictly. With keys {3,7,9}, index 1 accepts 4 to 8.
  if (index < 0 || index >= ItemCount() || (index > 0 && FKeyItems[i - 1] >= key) ||
      (index + 1 < ItemCount() && FKeyItems[i + 1] <= key)) {
    throw EVEVException(err::SortedPageArrayKeyOutOfOrder, {key, index});
  }
  FKeyItems[i] = key;
}

std::unique_ptr<TVEVPage> TVEVSortedPageArray::SetValue(int32_t index,
                                                        std::unique_ptr<TVEVPage> page) {
  // at() throws before any ownership moves, and the incoming page is then freed by its own
  // unique_ptr.
  TVEVPage*& slot = FValueItems.at(static_cast<size_t>(index));
  std::unique_ptr<TVEVPage> old(slot);
  slot = page.release();
  return old;
}

std::vector<std::unique_ptr<TVEVPage>> TVEVSortedPageArray::TakeAll() {
  std::vector<std::unique_ptr<TVEVPage>> pages;
  pages.reserve(FValueItems.size());
  for (TVEVPage* page : FValueItems) pages.emplace_back(page);
  // Swapping with empty vectors releases their storage, and the array no longer holds the pointers
  // that the returned vector now owns.
  std::vector<TVEVPage*>().swap(FValueItems);
  std::vector<int32_t>().swap(FKeyItems);
  return pages;
}

}  // namespace vev
