#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "blob/file_stream.h"
#include "engine/base/exception.h"
#include "engine/blob_blocks.h"
#include "engine/column_spec.h"
#include "engine/table_check.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

using test::TableTest;
using TBytes = std::vector<uint8_t>;

// Bytes that compress a little (words over a small alphabet) with incompressible runs between.
TBytes RandomBytes(std::mt19937& random, size_t size) {
  TBytes bytes(size);
  size_t i = 0;
  while (i < size) {
    const size_t run = std::min<size_t>(size - i, 1 + random() % 4000);
    if (random() % 4 == 0) {
      for (size_t k = 0; k < run; ++k) bytes[i + k] = static_cast<uint8_t>(random());
    } else {
      for (size_t k = 0; k < run; ++k) bytes[i + k] = static_cast<uint8_t>('a' + random() % 6);
    }
    i += run;
  }
  return bytes;
}

class BlobValueTest : public TableTest {
 protected:
  uint32_t PageSize() const override { return 1024; }

  // A table K INTEGER, B BLOB with the given compression and block size.
  void CreateBlobTable(std::string_view compression, int32_t blockSize) {
    TVEVFieldDefs fields;
    TVEVConstraintDefs constraints;
    ParseColumnSpec("K INTEGER, B BLOB " + std::string(compression), fields, constraints);
    fields.GetDef(1)->FBLOBBlockSize = blockSize;
    TVEVTableSession session(Params());
    session.CreateTable(u"T", fields, {}, constraints);
  }

  static std::optional<TBytes> Read(TVEVTableCursor& table) {
    if (table.IsNull(1)) return std::nullopt;
    return table.GetBlob(1);
  }
};

// The largest value of the model test: 8 MiB unless VEV_BLOB_MODEL_LARGEST says less (the
// sanitizer pass, where the codecs run many times slower).
size_t LargestModelValue() {
  const char* text = std::getenv("VEV_BLOB_MODEL_LARGEST");
  const size_t largest = text ? std::strtoull(text, nullptr, 10) : 0;
  return largest > 0 ? std::min(largest, size_t{8} << 20) : size_t{8} << 20;
}

// Values from nothing to 8 MiB written, appended to, truncated, grown, replaced and set to NULL
// through the value's stream in random order against a reference, reopened now and then; every
// stored value is checked after each run and by the table check; deleting every row gives every
// value page back.
class BlobModelTest : public BlobValueTest,
                      public ::testing::WithParamInterface<std::string_view> {};

TEST_P(BlobModelTest, ValuesFollowTheReference) {
  CreateBlobTable(GetParam(), 16384);
  int64_t freeAtStart = 0;
  int32_t pagesAtStart = 0;
  {
    TVEVTableSession session(Params());
    freeAtStart = session.Storage().GetFreePageCount();
    pagesAtStart = session.Storage().GetTotalPageCount();
  }
  const uint32_t seed = 20261217;
  const size_t largest = LargestModelValue();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", largest value " + std::to_string(largest));
  std::mt19937 random(seed);
  auto size = [&] {
    const uint32_t kind = random() % 20;
    if (kind < 3) return size_t{0};
    if (kind < 15) return size_t{random() % 3000};
    if (kind < 19) return size_t{random() % 100000};
    return largest / 40 + random() % (largest / 14);
  };
  std::map<int64_t, std::optional<TBytes>> model;
  std::map<int64_t, TVEVRecordID> ids;
  auto verify = [&](TVEVTableCursor& table) {
    test::ExpectDatabaseConsistent(table.Session().Storage(), CollectTableDataPages);
    for (const auto& [key, value] : model) {
      table.GotoRecord(ids[key]);
      ASSERT_TRUE(table.Refresh()) << "key " << key;
      const std::optional<TBytes> stored = Read(table);
      ASSERT_EQ(stored.has_value(), value.has_value()) << "key " << key;
      if (value) {
        ASSERT_TRUE(*stored == *value) << "key " << key << ", " << value->size() << " bytes";
      }
    }
  };
  int64_t nextKey = 1;
  for (int run = 0; run < 4; ++run) {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    verify(table);
    for (int step = 0; step < 40; ++step) {
      const uint32_t op = random() % 8;
      if (op < 2 || model.empty()) {
        // A new row; the first of the third run carries the largest value, appended in pieces.
        const bool huge = run == 2 && step == 0;
        TBytes value = huge ? TBytes{} : RandomBytes(random, size());
        table.ClearBuffer();
        SetInt(table, "K", nextKey);
        auto blob = table.OpenBlob(1, true);
        if (huge) {
          while (value.size() < largest) {
            const TBytes piece =
                RandomBytes(random, std::min<size_t>(largest - value.size(), 1000003));
            ASSERT_EQ(blob->Stream().Write(piece.data(), static_cast<int64_t>(piece.size())),
                      static_cast<int64_t>(piece.size()));
            value.insert(value.end(), piece.begin(), piece.end());
          }
        } else if (!value.empty()) {
          blob->Stream().Write(value.data(), static_cast<int64_t>(value.size()));
        }
        table.WriteBlob(1, *blob);
        table.Insert();
        model[nextKey] = value.empty() ? std::nullopt : std::optional<TBytes>(value);
        ids[nextKey] = table.RecordID();
        ++nextKey;
        continue;
      }
      auto it = model.begin();
      std::advance(it, random() % model.size());
      std::optional<TBytes>& value = it->second;
      table.GotoRecord(ids[it->first]);
      ASSERT_TRUE(table.Refresh());
      if (op == 7) {
        table.Delete();
        ids.erase(it->first);
        model.erase(it);
        continue;
      }
      table.Edit();
      TBytes next = value.value_or(TBytes{});
      auto blob = table.OpenBlob(1, false);
      ASSERT_EQ(blob->Size(), static_cast<int64_t>(next.size()));
      switch (op) {
        case 2:
        case 3: {  // append
          const TBytes more = RandomBytes(random, size());
          blob->Stream().Seek(0, TVEVSeekOrigin::soEnd);
          if (!more.empty()) blob->Stream().Write(more.data(), static_cast<int64_t>(more.size()));
          next.insert(next.end(), more.begin(), more.end());
          break;
        }
        case 4: {  // truncate
          const size_t to = next.empty() ? 0 : random() % next.size();
          blob->Stream().SetSize(static_cast<int64_t>(to));
          next.resize(to);
          break;
        }
        case 5: {  // grow with zeros
          const size_t to = next.size() + random() % 5000;
          blob->Stream().SetSize(static_cast<int64_t>(to));
          next.resize(to, 0);
          break;
        }
        default: {  // replace, or NULL
          next = random() % 3 == 0 ? TBytes{} : RandomBytes(random, size());
          blob = table.OpenBlob(1, true);
          if (!next.empty()) blob->Stream().Write(next.data(), static_cast<int64_t>(next.size()));
          break;
        }
      }
      table.WriteBlob(1, *blob);
      table.Post();
      value = next.empty() ? std::nullopt : std::optional<TBytes>(next);
    }
    verify(table);
  }
  {
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"T");
    for (const auto& [key, id] : ids) {
      table.GotoRecord(id);
      table.Delete();
    }
  }
  TVEVTableSession session(Params());
  test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages);
  EXPECT_EQ(session.Storage().GetTotalPageCount() - session.Storage().GetFreePageCount(),
            pagesAtStart - freeAtStart);
  EXPECT_EQ(BlobBlockCount(), 0u);
}

std::string CompressionName(const ::testing::TestParamInfo<std::string_view>& info) {
  static const char* const kNames[] = {"None", "Zlib", "Bzip2", "Ppmd"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Compression, BlobModelTest,
                         ::testing::Values("", "COMPRESS ZLIB 6", "COMPRESS BZIP2 9",
                                           "COMPRESS PPMD 4"),
                         CompressionName);

// One byte at a time re-encodes the last block each time and stores what one write stores.
TEST_F(BlobValueTest, ByteByByteWritesStoreWhatOneWriteStores) {
  CreateBlobTable("COMPRESS ZLIB 6", 1000);
  std::mt19937 random(7);
  const TBytes value = RandomBytes(random, 3500);
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  auto whole = table.OpenBlob(1, true);
  whole->Stream().Write(value.data(), static_cast<int64_t>(value.size()));
  auto single = table.OpenBlob(1, true);
  for (uint8_t byte : value) ASSERT_EQ(single->Stream().Write(&byte, 1), 1);
  EXPECT_EQ(single->MakeBlock(), whole->MakeBlock());
  EXPECT_EQ(whole->Stream().Headers().ItemCount(), 4);
  // A write before the end of a compressed value writes nothing.
  whole->Stream().Seek(10, TVEVSeekOrigin::soBeginning);
  EXPECT_EQ(whole->Stream().Write(value.data(), 5), 0);
  table.ClearBuffer();
  table.WriteBlob(1, *single);
  table.Insert();
  table.ClearBuffer();
  table.WriteBlob(1, *whole);
  table.Insert();
  int rows = 0;
  for (table.First(); table.Next(); ++rows) EXPECT_EQ(table.GetBlob(1), value);
  EXPECT_EQ(rows, 2);
}

// An empty value leaves the field NULL; a NULL value opens empty; a value whose compressed form
// is larger than the memory limit is held in a temporary file while it is open.
TEST_F(BlobValueTest, EmptyNullAndLargeValues) {
  CreateBlobTable("", 102400);
  TVEVTableSession session(Params());
  TVEVTableCursor table(session, u"T");
  table.ClearBuffer();
  SetInt(table, "K", 1);
  auto empty = table.OpenBlob(1, true);
  table.WriteBlob(1, *empty);
  EXPECT_TRUE(table.IsNull(1));
  table.Insert();
  EXPECT_EQ(table.OpenBlob(1, false)->Size(), 0);
  std::mt19937 random(3);
  const TBytes large = RandomBytes(random, 1500000);
  table.Edit();
  table.SetBlob(1, large);
  table.Post();
  ASSERT_TRUE(table.Refresh());
  auto open = table.OpenBlob(1, false);
  EXPECT_FALSE(open->Working().InMemory());
  EXPECT_EQ(open->ReadAll(), large);
  // Reading a range decodes only what it touches: a read at the end gives the last bytes.
  uint8_t tail[10];
  open->Stream().Seek(-10, TVEVSeekOrigin::soEnd);
  EXPECT_EQ(open->Stream().Read(tail, 10), 10);
  EXPECT_TRUE(std::equal(tail, tail + 10, large.end() - 10));
}

// A changed value's block that does not match its stream is refused when it is opened, not read
// past its end.
TEST_F(BlobValueTest, DamagedStoredStreamIsRefused) {
  CreateBlobTable("COMPRESS ZLIB 6", 4096);
  TVEVFieldDefs fields;
  TVEVConstraintDefs constraints;
  ParseColumnSpec("B BLOB COMPRESS ZLIB 6", fields, constraints);
  fields.GetDef(0)->FBLOBBlockSize = 4096;
  std::mt19937 random(5);
  TVEVBlobValue value(*fields.GetDef(0));
  const TBytes data = RandomBytes(random, 10000);
  value.Stream().Write(data.data(), static_cast<int64_t>(data.size()));
  TBytes block = value.MakeBlock();
  const std::span<const uint8_t> stream = std::span<const uint8_t>(block).subspan(12);
  EXPECT_EQ(ReadBlobValue(*fields.GetDef(0), 3, 10000, stream), data);
  // One block more than the stream holds (its short last block is then not last), and a cut
  // stream.
  EXPECT_EQ(CodeOf([&] { ReadBlobValue(*fields.GetDef(0), 4, 14096, stream); }),
            err::BlobStreamBlockHeaderInvalid.Code);
  EXPECT_EQ(CodeOf([&] { ReadBlobValue(*fields.GetDef(0), 3, 10000, stream.first(30)); }),
            err::BlobStreamTooShortForHeader.Code);
  // A changed byte in a block's data fails that block's check.
  block.back() ^= 0x55;
  const int code = CodeOf([&] {
    ReadBlobValue(*fields.GetDef(0), 3, 10000, std::span<const uint8_t>(block).subspan(12));
  });
  EXPECT_TRUE(code == err::BlobStreamDecompressFailed.Code ||
              code == err::BlobStreamChecksumWrong.Code)
      << code;
}

}  // namespace
}  // namespace vev
