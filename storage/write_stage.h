// TVEVWriteStage: the writes and length changes of one unit of change, held in memory until the
// unit is written to the database file through its journal (storage/write_unit.h).
//
// The database file (storage/database_file.h) sends its writes and length changes here while a
// unit is open, and every read, by any thread, sees the file as the unit has left it so far: the
// bytes on disk up to the lowest length the unit set, zeros beyond, and the staged bytes over
// them.
//
// Other processes may grow the file while a unit is open (their own units, under the free-space
// lock this one does not hold yet): until the unit sets a length of its own, the stage follows
// the file's length on disk (FollowPhysical) and never cuts or extends the file by itself; once
// it has set one (under the free-space lock, which keeps others from changing the length), the
// unit's length is the file's.
//
// Invariants:
//   * the staged regions are disjoint and lie below Length();
//   * LowestLength() <= min(PhysicalLength(), Length()): the file bytes at or past it are gone
//     for this unit (read as zero) and their before-image must be saved when the unit is written;
//   * an inactive stage holds nothing and forwards nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <span>
#include <vector>

namespace vev {

// Bytes of a file by position (regions that do not touch one another's positions need not be
// disjoint in length).
using TVEVKnownBytes = std::map<int64_t, std::vector<uint8_t>>;

class TVEVWriteStage {
 public:
  // Starts staging over a file of `physicalLength` bytes.
  void Open(int64_t physicalLength) {
    FRegions.clear();
    FBefore.clear();
    FBytes = 0;
    FPhysical = FLength = FLowest = physicalLength;
    FLengthSet = false;
    FActive = true;
  }
  // Forgets everything and stops staging.
  void Close() noexcept {
    FRegions.clear();
    FBefore.clear();
    FBytes = 0;
    FActive = false;
  }
  bool Active() const { return FActive; }
  // Something would change on disk.
  bool Changed() const { return !FRegions.empty() || FLength != FPhysical || FLowest != FPhysical; }

  int64_t Length() const { return FLength; }
  // The unit has set a length of its own.
  bool LengthSet() const { return FLengthSet; }
  // The file's length on disk now, while the unit has set none of its own.
  void FollowPhysical(int64_t physicalLength) {
    if (FLengthSet) return;
    FPhysical = FLowest = physicalLength;
    FLength = physicalLength;
    if (!FRegions.empty()) {
      const auto& last = *std::prev(FRegions.end());
      FLength = std::max(FLength, last.first + static_cast<int64_t>(last.second.size()));
    }
  }
  // Before-images the writers knew (see Write), by position; regions may overlap staged bytes
  // written later, never ones staged earlier. Only bytes the journal has not saved yet in this
  // unit are taken from here, and those are still on the disk as they were when it began.
  const TVEVKnownBytes& BeforeImages() const { return FBefore; }
  int64_t PhysicalLength() const { return FPhysical; }
  int64_t LowestLength() const { return FLowest; }
  size_t StagedBytes() const { return FBytes; }
  const std::map<int64_t, std::vector<uint8_t>>& Regions() const { return FRegions; }

  // `before`, when given, is what the file holds at `position` (bytes.size() of them) as the
  // writer knows it; it is kept as the region's before-image when nothing of the unit was staged
  // there yet, so that the journal need not read it back (BeforeImages).
  void Write(int64_t position, std::span<const uint8_t> bytes,
             std::span<const uint8_t> before = {}) {
    if (bytes.empty()) return;
    const int64_t end = position + static_cast<int64_t>(bytes.size());
    auto it = FRegions.upper_bound(position);
    if (it != FRegions.begin()) {
      auto previous = std::prev(it);
      if (previous->first + static_cast<int64_t>(previous->second.size()) > position) it = previous;
    }
    if (before.size() == bytes.size() && (it == FRegions.end() || it->first >= end))
      FBefore.try_emplace(position, before.begin(), before.end());
    // The common case: a region rewritten inside itself (a page written twice).
    if (it != FRegions.end() && it->first <= position &&
        it->first + static_cast<int64_t>(it->second.size()) >= end) {
      std::memcpy(it->second.data() + (position - it->first), bytes.data(), bytes.size());
      return;
    }
    int64_t start = position, stop = end;
    auto last = it;
    while (last != FRegions.end() && last->first < end) {
      start = std::min(start, last->first);
      stop = std::max(stop, last->first + static_cast<int64_t>(last->second.size()));
      ++last;
    }
    std::vector<uint8_t> merged(static_cast<size_t>(stop - start));
    for (auto at = it; at != last; ++at) {
      std::memcpy(merged.data() + (at->first - start), at->second.data(), at->second.size());
      FBytes -= at->second.size();
    }
    std::memcpy(merged.data() + (position - start), bytes.data(), bytes.size());
    FRegions.erase(it, last);
    FBytes += merged.size();
    FRegions.emplace(start, std::move(merged));
    FLength = std::max(FLength, stop);
  }

  // Call FollowPhysical first while LengthSet() is false.
  void SetLength(int64_t length) {
    FLengthSet = true;
    if (length < FLength) {
      // Staged bytes past the new end are gone.
      auto it = FRegions.lower_bound(length);
      if (it != FRegions.begin()) {
        auto before = std::prev(it);
        const int64_t beforeEnd = before->first + static_cast<int64_t>(before->second.size());
        if (beforeEnd > length) {
          FBytes -= static_cast<size_t>(beforeEnd - length);
          before->second.resize(static_cast<size_t>(length - before->first));
        }
      }
      for (auto at = it; at != FRegions.end(); ++at) FBytes -= at->second.size();
      FRegions.erase(it, FRegions.end());
      FLowest = std::min(FLowest, length);
    }
    FLength = length;
  }

  // How many bytes at `position` come from the file on disk; the rest up to Length() are zero
  // before the staged bytes are laid over them.
  int64_t DiskBytesAt(int64_t position, int64_t count) const {
    return std::clamp<int64_t>(VisiblePhysical() - position, 0, count);
  }
  // The bytes of the file on disk that the unit still sees: below this, reads come from the disk
  // (with the staged bytes laid over them).
  int64_t VisiblePhysical() const { return std::min(FLowest, FPhysical); }

  // Lays the staged bytes over `out`, which holds the file's content at `position`.
  void Overlay(int64_t position, std::span<uint8_t> out) const {
    const int64_t end = position + static_cast<int64_t>(out.size());
    auto it = FRegions.upper_bound(position);
    if (it != FRegions.begin()) --it;
    for (; it != FRegions.end() && it->first < end; ++it) {
      const int64_t regionEnd = it->first + static_cast<int64_t>(it->second.size());
      const int64_t from = std::max(position, it->first);
      const int64_t to = std::min(end, regionEnd);
      if (from >= to) continue;
      std::memcpy(out.data() + (from - position), it->second.data() + (from - it->first),
                  static_cast<size_t>(to - from));
    }
  }

  // The staged writes reached the disk: the file now has Length() bytes and nothing is staged.
  void Settled() {
    FRegions.clear();
    FBefore.clear();
    FBytes = 0;
    FPhysical = FLowest = FLength;
    FLengthSet = false;
  }

 private:
  std::map<int64_t, std::vector<uint8_t>> FRegions;  // position -> bytes
  TVEVKnownBytes FBefore;
  size_t FBytes = 0;
  int64_t FPhysical = 0;
  int64_t FLength = 0;
  int64_t FLowest = 0;
  bool FLengthSet = false;
  bool FActive = false;
};

}  // namespace vev
