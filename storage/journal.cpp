#include "storage/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"

namespace vev {
namespace {

// Layout 3 checksums its records with CRC-32C and closes every Sync with a marker; layouts 2
// (CRC-32C, no markers) and 1 (the engine's CRC-32) are still read.
constexpr std::array<uint8_t, 7> kMagic = {'V', 'E', 'V', 'J', 'R', 'N', 'L'};
constexpr uint8_t kLayout = 3;
// The Offset of the two markers: far beyond any database file.
constexpr uint64_t kWritesFollow = ~uint64_t{0} - 1;
constexpr uint64_t kSealOffset = ~uint64_t{0};
constexpr size_t kSealRegionSize = 16;

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

[[noreturn]] void Fail(const std::string& path, const char* what, int error) {
  throw EVEVException(err::JournalFileFailed, {path, what, error, FileErrorText(error)});
}

// Reads exactly out.size() bytes at `position`; EIO when the file ends first.
int ReadExactly(TVEVFileHandle& file, uint64_t position, std::span<uint8_t> out) {
  size_t total = 0;
  while (total < out.size()) {
    size_t done = 0;
    if (int error = file.Read(position + total, out.subspan(total), done)) return error;
    if (done == 0) return EIO;
    total += done;
  }
  return 0;
}

int WriteExactly(TVEVFileHandle& file, uint64_t position, std::span<const uint8_t> data) {
  size_t total = 0;
  while (total < data.size()) {
    size_t done = 0;
    if (int error = file.Write(position + total, data.subspan(total), done)) return error;
    if (done == 0) return EIO;
    total += done;
  }
  return 0;
}

uint32_t RecordChecksum(uint8_t layout, uint64_t nonce, const uint8_t* recordHeader,
                        std::span<const uint8_t> bytes) {
  uint8_t n[8];
  Put64(n, nonce);
  uint32_t (*crc)(uint32_t, const void*, size_t) = &Crc32C;
  if (layout == 1) crc = &VEVCrc32;
  uint32_t sum = crc(0, n, sizeof n);
  sum = crc(sum, recordHeader, 12);
  return crc(sum, bytes.data(), bytes.size());
}

// A nonce for every unit: a generator seeded once per process from the system's randomness and
// the clock, so that units of different processes and runs do not share one.
uint64_t NewNonce() {
  static std::mutex sync;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{
        device(), device(), device(),
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  }();
  std::lock_guard guard(sync);
  uint64_t nonce = generator();
  return nonce == 0 ? 1 : nonce;
}

// Whether the database holds what the seal `bytes` describes: its final length and the checksum
// of every region. A seal that cannot be read holds nothing.
bool SealHolds(std::span<const uint8_t> bytes, TVEVFileHandle& database) {
  if (bytes.size() < 12) return false;
  const uint64_t finalLength = Get64(bytes.data());
  const uint32_t count = Get32(bytes.data() + 8);
  if (bytes.size() != 12 + static_cast<uint64_t>(count) * kSealRegionSize) return false;
  uint64_t length = 0;
  if (database.GetSize(length) != 0 || length != finalLength) return false;
  std::vector<uint8_t> now;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* region = bytes.data() + 12 + static_cast<size_t>(i) * kSealRegionSize;
    const uint64_t offset = Get64(region);
    const uint32_t n = Get32(region + 8);
    if (offset > finalLength || n > finalLength - offset) return false;
    now.resize(n);
    if (n > 0 && ReadExactly(database, offset, now) != 0) return false;
    if (Crc32C(0, now.data(), now.size()) != Get32(region + 12)) return false;
  }
  return true;
}

}  // namespace

TVEVJournalIdentity JournalIdentity(uint32_t pageSize, std::span<const uint8_t> header,
                                    uint64_t fileId) {
  return {.PageSize = pageSize, .HeaderChecksum = VEVCrc32(header), .FileId = fileId};
}

namespace {

// Whether the journal open on `journal` holds a unit: a header that is not zero (a journal
// invalidated in place keeps its length behind a zeroed header). Unreadable counts as held.
bool HoldsUnit(TVEVFileHandle& journal) {
  std::array<uint8_t, TVEVJournal::kHeaderSize> header{};
  size_t done = 0;
  const int error = journal.Read(0, std::span<uint8_t>(header.data(), header.size()), done);
  return error != 0 || std::any_of(header.begin(), header.begin() + static_cast<ptrdiff_t>(done),
                                   [](uint8_t b) { return b != 0; });
}

}  // namespace

bool TVEVJournal::Present(TVEVFileSystem& fileSystem, const std::string& databasePath) {
  const std::string path = PathFor(databasePath);
  uint64_t size = 0;
  if (fileSystem.FileSize(path, size) != 0 || size == 0) return false;
  std::unique_ptr<TVEVFileHandle> journal;
  if (fileSystem.Open(path, {}, journal) != 0) return true;  // there, but unreadable: hot
  const bool holds = HoldsUnit(*journal);
  journal->Close();
  return holds;
}

bool TVEVJournal::PresentHere() const {
  if (TVEVFileHandle* handle = FReadHandle.load(std::memory_order_acquire))
    return HoldsUnit(*handle);
  return Present(LFileSystem, FDatabasePath);
}

TVEVJournal::TVEVJournal(TVEVFileSystem& fileSystem, std::string databasePath,
                         TVEVFileHandle& database, TVEVJournalIdentity identity, TVEVSyncMode mode)
    : LFileSystem(fileSystem),
      FDatabasePath(databasePath),
      FPath(PathFor(databasePath)),
      LDatabase(database),
      FIdentity(identity),
      FMode(mode) {}

TVEVJournal::~TVEVJournal() {
  // A unit still open here was cut short by an exception: its journal stays hot for the next
  // opener. The handle only closes.
  if (FHandle) FHandle->Close();  // a close failure is ignored here: nothing is left to write
}

void TVEVJournal::Begin() {
  uint64_t length = 0;
  if (int error = LDatabase.GetSize(length)) Fail(FPath, "sizing the database", error);
  Begin(length);
}

void TVEVJournal::Begin(uint64_t originalLength) {
  if (!FHandle) {
    // Made once and then opened shared: other processes keep their own handles on it.
    if (!LFileSystem.Exists(FPath)) {
      std::unique_ptr<TVEVFileHandle> created;
      if (int error =
              LFileSystem.Open(FPath, {.Kind = TVEVOpenKind::CreateAlways, .Write = true}, created))
        Fail(FPath, "creating", error);
      if (int error = created->Close()) Fail(FPath, "creating", error);
      if (FMode == TVEVSyncMode::Full) {
        if (int error = LFileSystem.SyncFolder(FPath)) Fail(FPath, "flushing the folder of", error);
      }
    }
    const int error =
        LFileSystem.Open(FPath, {.Kind = TVEVOpenKind::OpenExisting, .Write = true}, FHandle);
    if (error != 0) Fail(FPath, "opening", error);
    FReadHandle.store(FHandle.get(), std::memory_order_release);
    if (int error = FHandle->SetSize(0)) Fail(FPath, "emptying", error);
  } else if (!FEmpty) {
    if (int error = FHandle->SetSize(0)) Fail(FPath, "emptying", error);
  }
  FEmpty = false;
  FOriginalLength = originalLength;
  FNonce = NewNonce();
  FSealed = false;
  FSynced = false;
  FSaved.clear();
  std::array<uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  header[7] = kLayout;
  Put32(&header[8], FIdentity.PageSize);
  Put32(&header[12], FIdentity.HeaderChecksum);
  Put64(&header[16], FOriginalLength);
  Put64(&header[24], FNonce);
  Put64(&header[32], FIdentity.FileId);
  Put32(&header[60], VEVCrc32(std::span<const uint8_t>(header.data(), 60)));
  FEnd = 0;
  FCollected.clear();
  Append(header);
  FInUnit = true;
}

void TVEVJournal::Append(std::span<const uint8_t> bytes) {
  FCollected.insert(FCollected.end(), bytes.begin(), bytes.end());
  if (FCollected.size() >= kMaxRecordBytes) WriteCollected();
}

void TVEVJournal::WriteCollected() {
  if (FCollected.empty()) return;
  if (int error = WriteExactly(*FHandle, FEnd, FCollected)) Fail(FPath, "writing", error);
  FEnd += FCollected.size();
  FCollected.clear();
}

void TVEVJournal::Protect(uint64_t offset, uint64_t length, const TVEVKnownBytes* known) {
  const uint64_t end = std::min(offset + length, FOriginalLength);
  if (offset >= end) return;
  // The first saved region that may touch [offset, end): the last one starting at or before it.
  auto it = FSaved.upper_bound(offset);
  if (it != FSaved.begin() && std::prev(it)->second >= offset) --it;
  uint64_t start = offset, stop = end, at = offset;
  while (it != FSaved.end() && it->first <= end) {
    if (it->first > at) SaveRegion(at, std::min(it->first, end), known);
    at = std::max(at, it->second);
    start = std::min(start, it->first);
    stop = std::max(stop, it->second);
    it = FSaved.erase(it);
  }
  if (at < end) SaveRegion(at, end, known);
  FSaved.emplace(start, stop);
}

void TVEVJournal::SaveRegion(uint64_t start, uint64_t end, const TVEVKnownBytes* known) {
  std::vector<uint8_t> record;
  while (start < end) {
    // The known region holding `start`, or the next one: this record ends where either ends.
    const uint8_t* from = nullptr;
    uint64_t stop = end;
    if (known && !known->empty()) {
      auto it = known->upper_bound(static_cast<int64_t>(start));
      if (it != known->begin()) {
        auto holding = std::prev(it);
        const uint64_t regionEnd = static_cast<uint64_t>(holding->first) + holding->second.size();
        if (regionEnd > start) {
          from = holding->second.data() + (start - static_cast<uint64_t>(holding->first));
          stop = std::min(stop, regionEnd);
        }
      }
      if (!from && it != known->end()) stop = std::min(stop, static_cast<uint64_t>(it->first));
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(stop - start, kMaxRecordBytes));
    record.assign(kRecordHeaderSize + n, 0);
    Put64(&record[0], start);
    Put32(&record[8], n);
    std::span<uint8_t> bytes(record.data() + kRecordHeaderSize, n);
    if (from) {
      std::memcpy(bytes.data(), from, n);
#ifndef NDEBUG
      // Checked builds hold the caller to its word.
      std::vector<uint8_t> onDisk(n);
      if (int error = ReadExactly(LDatabase, start, onDisk))
        Fail(FPath, "reading the database", error);
      if (!std::equal(onDisk.begin(), onDisk.end(), bytes.begin()))
        Fail(FPath, "matching a before-image known in memory with the database", EINVAL);
#endif
    } else if (int error = ReadExactly(LDatabase, start, bytes)) {
      Fail(FPath, "reading the database", error);
    }
    Put32(&record[12], RecordChecksum(kLayout, FNonce, record.data(), bytes));
    Append(record);
    start += n;
  }
}

void TVEVJournal::Sync(const TVEVJournalSeal* seal) {
  std::vector<uint8_t> marker(kRecordHeaderSize + 8, 0);
  Put64(&marker[0], kWritesFollow);
  // A seal larger than a record can be is left out: the unit ends as an unsealed one.
  if (seal && !FSynced && 12 + seal->Regions.size() * kSealRegionSize <= kMaxRecordBytes) {
    marker.assign(kRecordHeaderSize + 12 + seal->Regions.size() * kSealRegionSize, 0);
    Put64(&marker[0], kSealOffset);
    uint8_t* at = &marker[kRecordHeaderSize];
    Put64(at, seal->FinalLength);
    Put32(at + 8, static_cast<uint32_t>(seal->Regions.size()));
    at += 12;
    for (const TVEVJournalSeal::TRegion& region : seal->Regions) {
      Put64(at, region.Offset);
      Put32(at + 8, region.Length);
      Put32(at + 12, region.Crc);
      at += kSealRegionSize;
    }
    FSealed = true;
  }
  const auto n = static_cast<uint32_t>(marker.size() - kRecordHeaderSize);
  Put32(&marker[8], n);
  Put32(&marker[12], RecordChecksum(kLayout, FNonce, marker.data(),
                                    std::span<const uint8_t>(&marker[kRecordHeaderSize], n)));
  Append(marker);
  FSynced = true;
  WriteCollected();
  if (FMode == TVEVSyncMode::Off) return;
  if (int error = FHandle->Flush()) Fail(FPath, "flushing", error);
}

void TVEVJournal::End() {
  if (FMode != TVEVSyncMode::Off) {
    if (int error = LDatabase.Flush()) Fail(FPath, "flushing the database", error);
  }
  // Invalidated in place (a zeroed header) while it is small: the next unit rewrites blocks the
  // file already has, so flushing it writes no metadata. A large one is emptied.
  int error = 0;
  if (FEnd + FCollected.size() <= kKeptJournalBytes) {
    static constexpr std::array<uint8_t, kHeaderSize> kZeros{};
    error = WriteExactly(*FHandle, 0, kZeros);
  } else {
    error = FHandle->SetSize(0);
  }
  if (error != 0) {
    // A sealed unit has ended once the database holds it: its journal, left behind, is
    // recognised as that of an ended unit. The next Begin empties it.
    if (!FSealed) Fail(FPath, "invalidating", error);
    FEmpty = false;
  } else {
    FEmpty = true;
  }
  FInUnit = false;
  // The unit is complete on the disk. A sealed one cannot be undone by its journal coming back
  // after a power loss; for another, should this flush fail, a power loss may bring the journal
  // back and undo the unit (the file stays whole, as in mode normal) until the next unit's Sync
  // makes the empty journal durable; the unit itself has succeeded.
  if (FMode == TVEVSyncMode::Full && !FSealed) FHandle->Flush();
  FSealed = false;
  FSaved.clear();
  FCollected.clear();
}

void TVEVJournal::Abandon() noexcept {
  FInUnit = false;
  FSaved.clear();
  FCollected.clear();
  // Left as it is when this fails: a journal whose database writes never happened puts back
  // bytes the database still holds.
  if (FHandle) FHandle->SetSize(0);
}

TVEVJournalRecovery TVEVJournal::Recover(TVEVFileSystem& fileSystem,
                                         const std::string& databasePath, TVEVFileHandle& database,
                                         TVEVJournalIdentity identity, bool force, bool undoEnded) {
  const std::string path = PathFor(databasePath);
  TVEVJournalRecovery result;
  if (!fileSystem.Exists(path)) return result;
  std::unique_ptr<TVEVFileHandle> journal;
  if (int error =
          fileSystem.Open(path, {.Kind = TVEVOpenKind::OpenExisting, .Write = true}, journal))
    Fail(path, "opening", error);
  struct TCloser {
    TVEVFileHandle& File;
    ~TCloser() { File.Close(); }  // ignored: the journal is settled before it closes
  } closer{*journal};
  uint64_t size = 0;
  if (int error = journal->GetSize(size)) Fail(path, "sizing", error);
  std::array<uint8_t, kHeaderSize> header{};
  if (size < kHeaderSize) {
    if (size == 0) return result;
    result.Kind = TVEVJournalRecovery::Discarded;
    result.Reason = "the journal ends inside its header";
  } else if (int error = ReadExactly(*journal, 0, header)) {
    Fail(path, "reading", error);
  } else if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) {
    // An invalidated journal that kept its length: emptied, so that it no longer looks hot.
    if (int error = journal->SetSize(0)) Fail(path, "invalidating", error);
    return result;
  } else if (!std::equal(kMagic.begin(), kMagic.end(), header.begin()) ||
             Get32(&header[60]) != VEVCrc32(std::span<const uint8_t>(header.data(), 60))) {
    result.Kind = TVEVJournalRecovery::Discarded;
    result.Reason = "the journal's header is not whole";
  } else if (header[7] < 1 || header[7] > kLayout) {
    // Written by another version of the engine: left alone for it.
    result.Kind = TVEVJournalRecovery::Refused;
    result.Reason = "the journal has layout " + std::to_string(header[7]) +
                    ", which this version does not read";
    return result;
  } else if (Get32(&header[8]) != identity.PageSize ||
             Get32(&header[12]) != identity.HeaderChecksum) {
    result.Kind = TVEVJournalRecovery::Refused;
    result.Reason = "the journal belongs to another database";
    return result;
  } else if (!force && Get64(&header[32]) != 0 && identity.FileId != 0 &&
             Get64(&header[32]) != identity.FileId) {
    result.Kind = TVEVJournalRecovery::Refused;
    result.Reason =
        "the journal was written for another file of this database (a copy); recover it "
        "explicitly if this file is the one it belongs to";
    return result;
  }
  if (result.Kind == TVEVJournalRecovery::Discarded) {
    // Nothing was written to the database after a journal whose header never became whole.
    if (int error = journal->SetSize(0)) Fail(path, "invalidating", error);
    if (int error = journal->Flush()) Fail(path, "flushing", error);
    return result;
  }
  const uint8_t layout = header[7];
  const uint64_t originalLength = Get64(&header[16]);
  const uint64_t nonce = Get64(&header[24]);
  // First the records are read through: where the before-images are, whether a marker says that
  // database writes may have followed, and whether the last record is a seal.
  struct TRecord {
    uint64_t At = 0;  // of its bytes in the journal
    uint64_t Offset = 0;
    uint32_t Length = 0;
  };
  std::vector<TRecord> images;
  bool marked = layout < 3;   // older layouts have no markers: every valid record counts
  std::vector<uint8_t> seal;  // the last valid record's bytes when it is a seal
  std::vector<uint8_t> record;
  for (uint64_t at = kHeaderSize; at < size;) {
    if (size - at < kRecordHeaderSize) {
      result.Reason = "the journal ends inside a record";
      break;
    }
    std::array<uint8_t, kRecordHeaderSize> head{};
    if (int error = ReadExactly(*journal, at, head)) Fail(path, "reading", error);
    const uint64_t offset = Get64(&head[0]);
    const uint32_t n = Get32(&head[8]);
    const bool isMarker = layout >= 3 && (offset == kWritesFollow || offset == kSealOffset);
    if (n == 0 || n > kMaxRecordBytes ||
        (!isMarker && (offset >= originalLength || n > originalLength - offset))) {
      result.Reason = "a record names a region outside the original file";
      break;
    }
    if (size - at - kRecordHeaderSize < n) {
      result.Reason = "the journal ends inside a record";
      break;
    }
    record.resize(n);
    if (int error = ReadExactly(*journal, at + kRecordHeaderSize, record))
      Fail(path, "reading", error);
    const uint64_t next = at + kRecordHeaderSize + n;
    if (Get32(&head[12]) != RecordChecksum(layout, nonce, head.data(), record)) {
      result.Reason = "a record does not match its checksum";
      // An older layout stops here; a marked one looks on for a marker of its own unit.
      if (layout < 3) break;
      at = next;
      continue;
    }
    seal.clear();
    if (isMarker) {
      marked = true;
      if (offset == kSealOffset) seal = record;
    } else {
      images.push_back({at + kRecordHeaderSize, offset, n});
    }
    at = next;
  }
  if (!marked) {
    // The unit never finished a Sync, so it never wrote the database.
    result.Kind = TVEVJournalRecovery::Discarded;
    if (result.Reason.empty()) result.Reason = "the journal was never completed";
    if (int error = journal->SetSize(0)) Fail(path, "invalidating", error);
    if (int error = journal->Flush()) Fail(path, "flushing", error);
    return result;
  }
  if (!undoEnded && !seal.empty() && SealHolds(seal, database)) {
    result.Kind = TVEVJournalRecovery::Completed;
    result.Reason = "the change had ended; its journal was left behind";
    if (int error = journal->SetSize(0)) Fail(path, "invalidating", error);
    if (int error = journal->Flush()) Fail(path, "flushing", error);
    return result;
  }
  result.Kind = TVEVJournalRecovery::RolledBack;
  for (const TRecord& image : images) {
    record.resize(image.Length);
    if (int error = ReadExactly(*journal, image.At, record)) Fail(path, "reading", error);
    if (int error = WriteExactly(database, image.Offset, record))
      Fail(path, "writing the database", error);
    ++result.RecordsApplied;
  }
  if (int error = database.SetSize(originalLength)) Fail(path, "restoring the length", error);
  if (int error = database.Flush()) Fail(path, "flushing the database", error);
  if (int error = journal->SetSize(0)) Fail(path, "invalidating", error);
  if (int error = journal->Flush()) Fail(path, "flushing", error);
  return result;
}

}  // namespace vev
