// Encrypted databases end to end: rows with text and BLOB values written under every cipher and
// mode, read back after reopening with the key, refused under another key, and absent in plain
// form from every page of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/memory_manager.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "tests/native_error.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

constexpr std::string_view kCipherNames[] = {
    "None",         "Rijndael_128",  "Rijndael_256",  "Blowfish",     "Twofish_128",
    "Twofish_256",  "Square",        "DES_Single_8",  "DES_Double_8", "DES_Double_16",
    "DES_Triple_8", "DES_Triple_16", "DES_Triple_24",
};
constexpr std::string_view kModeNames[] = {"CTS", "CBC",  "CFB",  "OFB", "CFS",
                                           "ECB", "CFB8", "OFB8", "CFS8"};

// One database to write and read: a cipher and mode under a password, or under a raw key of
// KeySize bytes.
struct TCryptCase {
  uint8_t Cipher = craNone;
  uint8_t Mode = acmCBC;
  uint16_t KeySize = 0;  // 0: by password
};

std::vector<TCryptCase> Cases() {
  std::vector<TCryptCase> cases{{craNone, acmCTS, 0}};
  auto add = [&](TCryptCase c) {
    for (const TCryptCase& known : cases)
      if (known.Cipher == c.Cipher && known.Mode == c.Mode && known.KeySize == c.KeySize) return;
    cases.push_back(c);
  };
  // Every cipher with block chaining and one more mode each, in turn through the other eight
  // (ECB lands on Twofish_256, not on the 24-byte blocks that ECB cannot take).
  constexpr uint8_t kOtherModes[] = {acmCTS, acmCFB,  acmOFB,  acmCFS,
                                     acmECB, acmCFB8, acmOFB8, acmCFS8};
  for (uint8_t cipher = craRijndael_128; cipher <= kMaxCryptoAlgorithm; ++cipher) {
    add({cipher, acmCBC, 0});
    add({cipher, kOtherModes[(cipher - 1) % std::size(kOtherModes)], 0});
  }
  // Every mode with Rijndael_128.
  for (uint8_t mode = 0; mode <= kMaxCryptoMode; ++mode) add({craRijndael_128, mode, 0});
  // Raw keys: full, the largest, a short one padded by the cipher, and one of 8-byte blocks
  // in ECB.
  add({craRijndael_256, acmCBC, 32});
  add({craBlowfish, acmCFB, 56});
  add({craDES_Triple_8, acmOFB8, 24});
  add({craSquare, acmCTS, 5});
  add({craBlowfish, acmECB, 16});
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TCryptCase>& info) {
  const TCryptCase& c = info.param;
  if (c.Cipher == craNone) return "Plain";
  std::string name = std::string(kCipherNames[c.Cipher]) + "_" + std::string(kModeNames[c.Mode]);
  return name + (c.KeySize == 0 ? "_Password" : "_Key" + std::to_string(c.KeySize));
}

TVEVCryptoInfo KeyOf(const TCryptCase& c) {
  TVEVCryptoInfo info;
  info.CryptoAlgorithm = c.Cipher;
  info.CryptoMode = c.Mode;
  if (c.Cipher == craNone) return info;
  if (c.KeySize == 0) {
    info.Password = "Correct horse battery";
  } else {
    for (uint16_t i = 0; i < c.KeySize; ++i) info.KeyInfo.Key[i] = static_cast<uint8_t>(0xA5 ^ i);
    info.KeyInfo.KeySize = c.KeySize;
  }
  return info;
}

// The rows written: a recognisable title and BLOB bytes that no cipher output would repeat by
// chance; one BLOB fits a page, the others span several.
struct TRow {
  std::string Title;
  std::vector<uint8_t> Photo;
};

constexpr uint32_t kPageSize = 1024;

std::vector<TRow> MakeRows() {
  std::mt19937 random(20261217);
  std::vector<TRow> rows;
  constexpr size_t kBlobSizes[] = {700, 3000, 5500};
  for (int i = 0; i < 9; ++i) {
    TRow row;
    row.Title = "Plain title of row " + std::to_string(i) + ": the quick brown fox jumps";
    row.Photo.resize(kBlobSizes[i % 3] + i);
    for (uint8_t& b : row.Photo) b = static_cast<uint8_t>(random());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Offsets in `file` of 16-byte runs that occur in the rows' titles or BLOB values.
std::vector<size_t> PlainRunsIn(const std::vector<uint8_t>& file, const std::vector<TRow>& rows) {
  constexpr size_t kRun = 16;
  std::unordered_set<std::string_view> runs;
  auto add = [&](std::string_view data) {
    for (size_t i = 0; i + kRun <= data.size(); ++i) runs.insert(data.substr(i, kRun));
  };
  for (const TRow& row : rows) {
    add(row.Title);
    add({reinterpret_cast<const char*>(row.Photo.data()), row.Photo.size()});
  }
  std::vector<size_t> found;
  const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  for (size_t i = 0; i + kRun <= bytes.size(); ++i)
    if (runs.contains(bytes.substr(i, kRun))) found.push_back(i);
  return found;
}

class EncryptedDatabaseTest : public test::TableTest {
 protected:
  void SetUp() override {}  // each test makes its own file
  uint32_t PageSize() const override { return kPageSize; }

  TVEVDiskOpenParams ParamsWith(const TVEVCryptoInfo& key) const {
    TVEVDiskOpenParams params = Params();
    params.CryptoParams = key;
    return params;
  }
};

class EncryptedDatabaseCaseTest : public EncryptedDatabaseTest,
                                  public ::testing::WithParamInterface<TCryptCase> {};

TEST_P(EncryptedDatabaseCaseTest, RowsComeBackWithTheKeyAndNoPageHoldsThemPlain) {
  const TCryptCase& c = GetParam();
  const TVEVCryptoInfo key = KeyOf(c);
  const std::vector<TRow> rows = MakeRows();
  TVEVTableSession::CreateDatabase(ParamsWith(key));
  {
    TVEVTableSession session(ParamsWith(key));
    CreateTable(session, u"Books", "ID AUTOINC, Title VARCHAR(200), Photo BLOB");
    TVEVTableCursor table(session, u"Books");
    for (const TRow& row : rows) {
      table.ClearBuffer();
      SetText(table, "Title", row.Title);
      table.SetBlob(Field(table, "Photo"), row.Photo);
      table.Insert();
    }
  }
  {
    TVEVTableSession session(ParamsWith(key));
    EXPECT_EQ(session.Storage().IsDatabaseEncrypted(), c.Cipher != craNone);
    TVEVTableCursor table(session, u"Books");
    ASSERT_EQ(table.RecordCount(), static_cast<int64_t>(rows.size()));
    size_t i = 0;
    for (table.First(); table.Next() && i < rows.size(); ++i) {
      EXPECT_EQ(GetInt(table, "ID"), static_cast<int64_t>(i + 1));
      EXPECT_EQ(GetText(table, "Title"), rows[i].Title);
      EXPECT_EQ(table.GetBlob(Field(table, "Photo")), rows[i].Photo) << "row " << i;
    }
    EXPECT_EQ(i, rows.size());
  }

  const std::vector<size_t> plain = PlainRunsIn(test::ReadFileBytes(FPath), rows);
  if (c.Cipher == craNone) {
    // The scan sees the rows where nothing hides them.
    EXPECT_FALSE(plain.empty());
    return;
  }
  EXPECT_TRUE(plain.empty()) << plain.size() << " plain runs, the first at file offset "
                             << plain.front();

  // Another password, another key byte, and no key at all are each refused.
  TVEVCryptoInfo wrong = key;
  if (c.KeySize == 0) {
    wrong.Password = "correct horse battery";
  } else {
    wrong.KeyInfo.Key[c.KeySize - 1] ^= 0x10;  // not a DES parity bit, which no key uses
  }
  const TVEVCryptoInfo none{};
  for (const TVEVCryptoInfo& refused : {wrong, none}) {
    EXPECT_EQ(CodeOf([&] { TVEVTableSession session(ParamsWith(refused)); }),
              err::DatabaseEncryptionKeyInvalid.Code);
  }
}

INSTANTIATE_TEST_SUITE_P(EncryptedEveryCipher, EncryptedDatabaseCaseTest,
                         ::testing::ValuesIn(Cases()), CaseName);

TEST_F(EncryptedDatabaseTest, WipeFlagStaysSetWhenAPlainDatabaseOpensAfterAnEncryptedOne) {
  const TVEVCryptoInfo key = KeyOf({craBlowfish, acmCBC, 0});
  TVEVTableSession::CreateDatabase(ParamsWith(key));
  { TVEVTableSession session(ParamsWith(key)); }
  EXPECT_TRUE(IsWipeFlagSet());
  FPath = File("plain.adb");
  TVEVTableSession::CreateDatabase(Params());
  TVEVTableSession session(Params());
  EXPECT_FALSE(session.Storage().IsDatabaseEncrypted());
  EXPECT_TRUE(IsWipeFlagSet());
}

TEST_F(EncryptedDatabaseTest, TripleDes24InEcbIsRefusedAndLeavesNoFile) {
  // ECB takes whole 24-byte blocks only; the 256-byte control block is not.
  EXPECT_EQ(CodeOf([&] {
              TVEVTableSession::CreateDatabase(ParamsWith(KeyOf({craDES_Triple_24, acmECB, 0})));
            }),
            err::CryptoECBLengthNotWholeBlocks.Code);
  EXPECT_FALSE(std::filesystem::exists(FPath));
}

}  // namespace
}  // namespace vev
