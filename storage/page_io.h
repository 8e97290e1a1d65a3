// TVEVPageIO: page reads and writes of a database file, through the database cipher.
//
// Pages are read and written whole at PageOffset(pageNo) = OffsetToFirstPage + pageNo *
// PageSize. In an encrypted database every page travels through a scratch buffer and is
// enciphered as one block, except the exempt pages (free-space pages, table lock files and
// active-sessions pages), which are stored plain; an exempt page is recognised by its state type
// or by the plain header it carries on disk. The cached content always stays plain. Parts of a
// page are enciphered as one block of their own unless the caller asks for plain bytes.
//
// Every positioned read and write and every length change of the file passes the file-access
// mutex, the innermost lock of the database (storage/reserved_locks.h): it is held only around
// one file access and never while another lock is taken. Writes and length changes are made in
// a scope of a unit of change (storage/write_unit.h), entered before the mutex is taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "crypto/crypto.h"
#include "engine/base/error_codes.h"
#include "storage/page_io_types.h"

namespace vev {

class TVEVDatabaseFile;
class TVEVWriteUnits;
class TVEVPage;
class TVEVPageManager;

// Whether a page count far beyond the pages on disk is taken for damage.
enum class TVEVGrowthCheck : uint8_t {
  // A count from a header: growing the file that far would make a huge file from one bad byte.
  Check,
  // A count of pages just allocated.
  Trust,
};

class TVEVPageIO {
 public:
  // `file` and `cryptoInfo` are borrowed from the page manager and outlive this object.
  TVEVPageIO(TVEVDatabaseFile& file, const TVEVCryptoInfo& cryptoInfo);

  // The geometry of the open database; Attach({}) before a database is open.
  struct TGeometry {
    int64_t OffsetToFirstPage = 0;
    uint16_t PageSize = 4096;
    bool Encrypted = false;
  };
  void Attach(const TGeometry& geometry) { FGeometry = geometry; }
  // Every write and length change is a unit of its own, or joins the unit its thread has open
  // (storage/write_unit.h). Borrowed; nullptr: written straight to the file.
  void SetWriteUnits(TVEVWriteUnits* units) { FUnits = units; }
  std::recursive_mutex& FileAccess() { return FFileAccess; }

  // Negative page numbers: 10471.
  int64_t PageOffset(int32_t pageNo) const;
  void ReadPage(TVEVPage& page);
  // A page whose header is damaged is refused (12291) before anything is written.
  void WritePage(TVEVPage& page, const TVEVPageManager& pageManager);
  // buffer.size() bytes at `offset` inside page pageNo; outside the page: 10476 / 10477.
  void ReadPart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset, TVEVPageCipher cipher);
  void WritePart(std::span<const uint8_t> buffer, int32_t pageNo, int32_t offset,
                 TVEVPageCipher cipher);
  // Refuses (10477) a part that WritePart would refuse, without touching the file.
  void CheckWritePart(size_t count, int32_t offset) const {
    CheckPart(count, offset, err::PagePartWriteOutsidePage);
  }
  void Encipher(std::span<uint8_t> block) const;
  void Decipher(std::span<uint8_t> block) const;

  // Byte ranges outside the pages (headers); a failed access raises `failure`.
  void ReadAt(std::span<uint8_t> buffer, const TVEVErrorDef& failure, int64_t position);
  void WriteAt(std::span<const uint8_t> buffer, const TVEVErrorDef& failure, int64_t position);
  void Flush();
  // The offset of the database header in the file (after an executable), or -1.
  int64_t FindDatabaseHeader();
  // Sets the length to OffsetToFirstPage + totalPageCount * PageSize. With Check, a count far
  // beyond the pages on disk raises 10483 naming `headerOffset`.
  void AdjustLength(int32_t totalPageCount, TVEVGrowthCheck growth, int64_t headerOffset);

 private:
  bool IsPlainPage(const TVEVPage& page, const uint8_t* headerBytes) const;
  // Runs `write` under the file-access mutex inside a scope of a unit.
  template <typename F>
  void InUnit(F&& write);
  void CheckPart(size_t count, int32_t offset, const TVEVErrorDef& outside) const;

  TVEVDatabaseFile& LFile;
  const TVEVCryptoInfo& LCryptoInfo;
  TGeometry FGeometry;
  std::recursive_mutex FFileAccess;
  TVEVWriteUnits* FUnits = nullptr;
};

}  // namespace vev
