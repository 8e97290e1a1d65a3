/*
 * Tests the stream primitives and the name list. Writes are compared with their exact bytes and
 * read back. Short reads and writes must raise the field's own code with the exact position
 * message. Hostile lengths and counts, and damaged name lists, must fail with the size or body
 * code or load as empty. The checks assert the error text, the position after a failed read and
 * the emptying of a list that held a stale name.
 */
#include "engine/types/metadata_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "tests/native_error.h"

namespace vev {
namespace {

using Bytes = std::vector<uint8_t>;

// The field error of reads and writes that succeed: any entry names the field.
const TVEVErrorDef& kField = err::FieldDefSizeReadFailed;

// Reading back in writing order, ending with nothing left, shows that each reader consumes exactly
// what its writer produced.
TEST(MetaStream, PrimitivesAreLittleEndianAndRoundTrip) {
  TVEVMetaWriter w;
  w.WriteByte(0xAB, kField);
  w.WriteInt32(-2, kField);
  w.WriteInt64(0x0102030405060708LL, kField);
  w.WriteDouble(6.0, kField);
  w.WriteFlag(true, kField);
  w.WriteFlag(false, kField);
  w.WriteWideString(u"ID", kField);
  w.WriteWideString(u"", kField);
  const Bytes expected = {0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                          0x01, 0,    0,    0,    0,    0,    0,    0x18, 0x40, 0xFF, 0x00, 4,
                          0,    0,    0,    'I',  0,    'D',  0,    0,    0,    0,    0};
  EXPECT_EQ(w.Data(), expected);

  TVEVMetaReader r(w.Data());
  EXPECT_EQ(r.ReadByte(kField), 0xAB);
  EXPECT_EQ(r.ReadInt32(kField), -2);
  EXPECT_EQ(r.ReadInt64(kField), 0x0102030405060708LL);
  EXPECT_EQ(r.ReadDouble(kField), 6.0);
  EXPECT_TRUE(r.ReadFlag(kField));
  EXPECT_FALSE(r.ReadFlag(kField));
  EXPECT_EQ(r.ReadWideString(kField), u"ID");
  EXPECT_EQ(r.ReadWideString(kField), u"");
  EXPECT_EQ(r.Remaining(), 0u);
}

// After one byte only 2 of 3 bytes remain, so the 4-byte read must fail, and it must do so before
// moving.
TEST(MetaStream, ShortReadNamesFieldPositionAndSizes) {
  const Bytes bytes = {1, 2, 3};
  TVEVMetaReader r(bytes);
  r.ReadByte(kField);
  try {
    r.ReadInt32(err::FieldDefSizeReadFailed);
    FAIL() << "no error";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::FieldDefSizeReadFailed.Code);
    EXPECT_EQ(e.Message(),
              "Cannot read from stream. Position = 1, Stream size = 3, Block size = 4, Bytes Read "
              "= 2");
  }
  EXPECT_EQ(r.Position(), 1) << "a failed read does not move";
}

TEST(MetaStream, HostileLengthsAndCountsFailWithTheFieldCode) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The huge length must fail in Take, before any string of that size is built.
  const std::vector<Case> strings = {
      {"length past the end", {10, 0, 0, 0, 'A', 0}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'A', 0}},
      {"length field cut", {2, 0}},
  };
  for (const auto& c : strings) {
    TVEVMetaReader r(c.bytes);
    EXPECT_EQ(CodeOf([&] { r.ReadWideString(err::MetaHeaderNameReadFailed); }),
              err::MetaHeaderNameReadFailed.Code)
        << c.what;
  }
  // A negative length is the empty string (stored form); a negative count is damage.
  const Bytes negative = {0xFE, 0xFF, 0xFF, 0xFF};
  // Each reader starts at position 0, so the same four bytes are read once as a length and once as
  // a count.
  TVEVMetaReader r1(negative);
  EXPECT_EQ(r1.ReadWideString(kField), u"");
  TVEVMetaReader r2(negative);
  EXPECT_EQ(CodeOf([&] { r2.ReadCount(err::MetaListCountReadFailed); }),
            err::MetaListCountReadFailed.Code);
}

TEST(MetaStream, WriterWithCapacityReportsShortWrite) {
  // Capacity 6 holds the first Int32 and leaves room 2 for the second.
  TVEVMetaWriter w(6);
  w.WriteInt32(1, kField);
  try {
    w.WriteInt32(2, err::FieldDefSizeWriteFailed);
    FAIL() << "no error";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::FieldDefSizeWriteFailed.Code);
    EXPECT_EQ(e.Message(),
              "Cannot write to stream. Position = 4, Stream size = 4, Block size = 4, Bytes Write "
              "= 2");
  }
}

TEST(NameList, StoredFormMatchesLayout) {
  TVEVMetaWriter w;
  TVEVObjectNameArray().SaveToStream(w, err::NameListWriteFailed);
  EXPECT_EQ(w.Data(), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));

  TVEVMetaWriter w2;
  // One name "AB": T = 8 + 4 + 4 = 16, C = 1, then the 4-byte length and the text.
  TVEVObjectNameArray({u"AB"}).SaveToStream(w2, err::NameListWriteFailed);
  EXPECT_EQ(w2.Data(), (Bytes{16, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 'A', 0, 'B', 0}));

  // An empty name and a non-ASCII unit check that StoredSize agrees with the bytes actually
  // written and that the list loads back equal.
  const TVEVObjectNameArray names({u"Orders", u"", u"Kunde\u00df"});
  TVEVMetaWriter w3;
  names.SaveToStream(w3, err::NameListWriteFailed);
  EXPECT_EQ(static_cast<int64_t>(w3.Data().size()), names.StoredSize());
  TVEVMetaReader r(w3.Data());
  TVEVObjectNameArray back;
  back.LoadFromStream(r, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
  EXPECT_EQ(back, names);
}

TEST(NameList, DamagedFormsFailWithSizeOrBodyCode) {
  struct Case {
    const char* what;
    Bytes bytes;
    int code;  // 0: loads as the empty list
  };
  const std::vector<Case> cases = {
      {"T cut", {8, 0}, err::NameListSizeReadFailed.Code},
      {"T zero", {0, 0, 0, 0}, 0},
      {"T negative", {0xF0, 0xFF, 0xFF, 0xFF}, 0},
      {"T too small for the count", {6, 0, 0, 0, 0, 0}, err::NameListBodyReadFailed.Code},
      {"T past the end", {16, 0, 0, 0, 1, 0, 0, 0}, err::NameListBodyReadFailed.Code},
      {"negative count", {8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, err::NameListBodyReadFailed.Code},
      {"count beyond the block",
       {12, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
       err::NameListBodyReadFailed.Code},
      {"entry length beyond the block",
       {14, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'A', 0},
       err::NameListBodyReadFailed.Code},
      {"negative entry length",
       {12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       err::NameListBodyReadFailed.Code},
  };
  for (const auto& c : cases) {
    TVEVMetaReader r(c.bytes);
    // Each case starts with a stale name, so the count check below shows that a load that gives
    // the empty list also clears what was there.
    TVEVObjectNameArray names({u"stale"});
    EXPECT_EQ(CodeOf([&] {
                names.LoadFromStream(r, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
              }),
              c.code)
        << c.what;
    if (c.code == 0) {
      EXPECT_EQ(names.Count(), 0u) << c.what;
    }
  }
}

}  // namespace
}  // namespace vev
