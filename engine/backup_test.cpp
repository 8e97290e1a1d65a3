// The backup file: its layout, round trips under every compression with and without encryption,
// what it tells about itself, and backups that are damaged, cut short, aborted or opened with the
// wrong password, which never touch the database they would replace.
#include "storage/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "blob/compression.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "engine/types/view_defs.h"
#include "tests/native_error.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

class BackupTest : public test::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    CreateCollections();
    CreateTable(u"Notes", "ID AUTOINC, Text VARCHAR(500)");
    TVEVTableSession session(Params());
    TVEVTableCursor table(session, u"Collections");
    session.StartTransaction();
    for (int i = 0; i < 2000; ++i) {
      table.ClearBuffer();
      SetText(table, "Title", "Collection " + std::to_string(i));
      SetText(table, "Description", std::string(static_cast<size_t>(i % 300), 'd'));
      table.Insert();
    }
    session.Commit();
  }
  static TVEVBackupParams Encrypted(const std::string& password) {
    TVEVBackupParams params;
    params.CryptoInfo.CryptoAlgorithm = craRijndael_256;
    params.CryptoInfo.CryptoMode = acmCBC;
    params.CryptoInfo.Password = password;
    return params;
  }
  // The files of the folder other than the database and the named ones.
  std::vector<std::string> Leftovers(std::initializer_list<std::string> known) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      const std::string name = entry.path().filename().string();
      if (name == "db.adb" || std::find(known.begin(), known.end(), name) != known.end()) continue;
      names.push_back(name);
    }
    return names;
  }
};

// Without compression or encryption the backup is the header, the information block and the file
// byte for byte.
TEST_F(BackupTest, APlainBackupIsHeaderInformationAndTheFile) {
  const std::string out = File("plain.vbk");
  TVEVBackupParams params;
  params.Description = u"Nightly ✓";
  const double before = VEVNow();
  BackupDatabase(FPath, out, params);
  const std::vector<uint8_t> database = ReadFileBytes(FPath);
  const std::vector<uint8_t> backup = ReadFileBytes(out);
  const std::string names = "Collections\r\nNotes\r\n";
  const size_t info = 4 + 2 * params.Description.size() + names.size();
  ASSERT_EQ(backup.size(), kBackupHeaderSize + info + database.size());
  EXPECT_EQ(std::string(backup.begin(), backup.begin() + 4), "VEVB");
  EXPECT_EQ(GetLE32(&backup[4]), 102400u);
  EXPECT_EQ(backup[270], 0);  // not encrypted
  EXPECT_EQ(GetLE64(&backup[286]), database.size());
  EXPECT_EQ(GetLE32(&backup[294]), 2u);
  EXPECT_EQ(GetLE32(&backup[298]), 2 * params.Description.size());
  EXPECT_EQ(GetLE32(&backup[302]), info);
  EXPECT_EQ(std::string(backup.begin() + kBackupHeaderSize + 4 + 2 * params.Description.size(),
                        backup.begin() + kBackupHeaderSize + static_cast<ptrdiff_t>(info)),
            names);
  EXPECT_TRUE(std::equal(database.begin(), database.end(),
                         backup.begin() + kBackupHeaderSize + static_cast<ptrdiff_t>(info)));
  const TVEVBackupInfo described = GetBackupInfo(out, {});
  EXPECT_TRUE(described.Complete);
  EXPECT_FALSE(described.Encrypted);
  EXPECT_EQ(described.Description, params.Description);
  EXPECT_EQ(described.Tables, (std::vector<std::string>{"Collections", "Notes"}));
  EXPECT_EQ(described.FileSize, static_cast<int64_t>(database.size()));
  EXPECT_GE(described.Date, before);
  EXPECT_LE(described.Date, VEVNow());
  EXPECT_TRUE(IsBackupFile(out));
  EXPECT_TRUE(Leftovers({"plain.vbk"}).empty());

  // No tables and no description: an information block of four bytes.
  const std::string emptyDb = File("empty.adb");
  TVEVDiskOpenParams create = Params();
  create.DatabaseFileName = emptyDb;
  TVEVTableSession::CreateDatabase(create);
  BackupDatabase(emptyDb, File("empty.vbk"), {});
  EXPECT_EQ(GetLE32(&ReadFileBytes(File("empty.vbk"))[302]), 4u);
}

// Every compression, plain, under AES in CBC mode with a password and under triple DES in CTS
// mode with a raw key: the restored file is the original byte for byte and opens with its rows.
TEST_F(BackupTest, RoundTripsUnderEveryCompressionAndCipher) {
  const std::vector<uint8_t> original = ReadFileBytes(FPath);
  TVEVBackupParams tripleDES;
  tripleDES.CryptoInfo.CryptoAlgorithm = craDES_Triple_24;
  tripleDES.CryptoInfo.CryptoMode = acmCTS;
  tripleDES.CryptoInfo.KeyInfo.KeySize = 24;
  for (uint8_t i = 0; i < 24; ++i)
    tripleDES.CryptoInfo.KeyInfo.Key[i] = static_cast<uint8_t>(i * 7);
  for (const uint8_t algorithm : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
    for (const int cipher : {0, 1, 2}) {
      const bool encrypted = cipher != 0;
      SCOPED_TRACE(std::to_string(algorithm) + " cipher " + std::to_string(cipher));
      TVEVBackupParams params = cipher == 0   ? TVEVBackupParams{}
                                : cipher == 1 ? Encrypted("s3cret")
                                              : tripleDES;
      params.CompressionAlgorithm = algorithm;
      params.CompressionMode = 6;
      params.BlockSize = 16384;
      const std::string out = File("b.vbk");
      const std::string restored = File("restored.adb");
      BackupDatabase(FPath, out, params);
      if (algorithm != acaNone) {
        EXPECT_LT(ReadFileBytes(out).size(), original.size());
      }
      RestoreDatabase(out, restored, params, true);
      EXPECT_EQ(ReadFileBytes(restored), original);
      const TVEVBackupInfo described = GetBackupInfo(out, params);
      EXPECT_TRUE(described.Complete);
      EXPECT_EQ(described.Encrypted, encrypted);
      EXPECT_EQ(described.EncryptedByPassword, cipher == 1);
      EXPECT_EQ(described.TableCount, 2);
      EXPECT_TRUE(Leftovers({"b.vbk", "restored.adb"}).empty());
    }
  }
  TVEVDiskOpenParams open = Params();
  open.DatabaseFileName = File("restored.adb");
  TVEVTableSession session(open);
  TVEVTableCursor table(session, u"Collections");
  EXPECT_EQ(table.RecordCount(), 2000);
}

// The wrong password, a file cut short or damaged, an abort: each fails with its error, leaves no
// partial file, and an existing target as it was.
TEST_F(BackupTest, BadBackupsNeverTouchTheTarget) {
  const std::string out = File("b.vbk");
  TVEVBackupParams params = Encrypted("right");
  params.CompressionAlgorithm = acaZLIB;
  params.CompressionMode = 6;
  params.BlockSize = 8192;
  BackupDatabase(FPath, out, params);
  const std::vector<uint8_t> backup = ReadFileBytes(out);
  const std::string target = File("target.adb");
  WriteFileBytes(target, {1, 2, 3});

  EXPECT_EQ(CodeOf([&] { RestoreDatabase(out, target, Encrypted("wrong"), true); }),
            err::BackupCryptoInvalid.Code);
  const TVEVBackupInfo locked = GetBackupInfo(out, Encrypted("wrong"));
  EXPECT_TRUE(locked.Encrypted);
  EXPECT_FALSE(locked.Complete);
  EXPECT_EQ(locked.TableCount, 0);
  EXPECT_FALSE(IsBackupFileCryptoParamsValid(out, Encrypted("wrong")));
  EXPECT_TRUE(IsBackupFileCryptoParamsValid(out, params));
  EXPECT_EQ(CodeOf([&] { RestoreDatabase(out, target, params, false); }),
            err::RestoreTargetExists.Code);

  // Cut at the header, inside the information block, inside the data, one byte short; a byte of
  // the data part changed (its chunk no longer decrypts and decompresses).
  const std::string bad = File("bad.vbk");
  for (const size_t length :
       {size_t{100}, size_t{kBackupHeaderSize + 3}, backup.size() / 2, backup.size() - 1}) {
    SCOPED_TRACE(length);
    WriteFileBytes(bad, std::vector<uint8_t>(backup.begin(), backup.begin() + length));
    EXPECT_NE(CodeOf([&] { RestoreDatabase(bad, target, params, true); }), 0);
  }
  std::vector<uint8_t> damaged = backup;
  damaged[damaged.size() * 3 / 4] ^= 0x40;
  WriteFileBytes(bad, damaged);
  EXPECT_NE(CodeOf([&] { RestoreDatabase(bad, target, params, true); }), 0);
  EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{1, 2, 3}));

  // Aborted half-way, backup and restore.
  const auto abortHalfWay = [](double percent, bool& abort) { abort = percent >= 50; };
  EXPECT_EQ(CodeOf([&] { BackupDatabase(FPath, File("aborted.vbk"), params, abortHalfWay); }),
            err::BackupAborted.Code);
  EXPECT_EQ(CodeOf([&] { RestoreDatabase(out, target, params, true, abortHalfWay); }),
            err::BackupAborted.Code);
  EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Leftovers({"b.vbk", "bad.vbk", "target.adb"}), std::vector<std::string>{});

  // A backup over its own database, a restore over its own backup.
  EXPECT_EQ(CodeOf([&] { BackupDatabase(FPath, FPath, params); }), err::BackupSameFile.Code);
  EXPECT_EQ(CodeOf([&] { RestoreDatabase(out, out, params, true); }), err::BackupSameFile.Code);
  EXPECT_TRUE(IsBackupFile(out));

  // Names and signatures.
  EXPECT_EQ(CodeOf([&] { BackupDatabase(FPath, "", params); }), err::BackupFileNameEmpty.Code);
  EXPECT_EQ(CodeOf([&] { RestoreDatabase(File("none.vbk"), target, params, true); }),
            err::BackupFileMissing.Code);
  WriteFileBytes(bad, std::vector<uint8_t>(backup.begin(), backup.begin() + kBackupHeaderSize - 1));
  EXPECT_FALSE(IsBackupFile(bad));
  WriteFileBytes(bad, std::vector<uint8_t>(backup.begin(), backup.begin() + kBackupHeaderSize));
  EXPECT_TRUE(IsBackupFile(bad));
  EXPECT_FALSE(IsBackupFile(FPath));

  // The good backup still restores over the target.
  RestoreDatabase(out, target, params, true);
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(FPath));
}

// An encrypted database is read with its own key, which the backup's parameters carry apart from
// the backup's key; the restored file is checked with it before it replaces anything.
TEST_F(BackupTest, AnEncryptedDatabaseNeedsItsOwnKey) {
  TVEVDiskOpenParams create = Params();
  create.DatabaseFileName = File("enc.adb");
  create.CryptoParams.CryptoAlgorithm = craBlowfish;
  create.CryptoParams.CryptoMode = acmCBC;
  create.CryptoParams.Password = "database key";
  TVEVTableSession::CreateDatabase(create);
  {
    TVEVTableSession session(create);
    CreateTable(session, u"Secrets", "ID AUTOINC, Text VARCHAR(50)");
  }
  const std::vector<uint8_t> original = ReadFileBytes(File("enc.adb"));
  TVEVBackupParams params = Encrypted("backup key");
  EXPECT_EQ(CodeOf([&] { BackupDatabase(File("enc.adb"), File("e.vbk"), params); }),
            err::DatabaseEncryptionKeyInvalid.Code);
  EXPECT_FALSE(std::filesystem::exists(File("e.vbk")));
  params.DatabaseCryptoInfo = create.CryptoParams;
  BackupDatabase(File("enc.adb"), File("e.vbk"), params);
  EXPECT_EQ(GetBackupInfo(File("e.vbk"), params).Tables, std::vector<std::string>{"Secrets"});
  TVEVBackupParams noDatabaseKey = Encrypted("backup key");
  EXPECT_EQ(CodeOf([&] { RestoreDatabase(File("e.vbk"), File("r.adb"), noDatabaseKey, false); }),
            err::RestoreNotADatabase.Code);
  EXPECT_FALSE(std::filesystem::exists(File("r.adb")));
  RestoreDatabase(File("e.vbk"), File("r.adb"), params, false);
  EXPECT_EQ(ReadFileBytes(File("r.adb")), original);
}

// While the file is copied no other open of it writes a unit through.
TEST_F(BackupTest, WritersWaitWhileTheFileIsCopied) {
  TVEVBackupParams params;
  params.BlockSize = 4096;
  bool tried = false;
  BackupDatabase(FPath, File("b.vbk"), params, [&](double percent, bool&) {
    if (tried || percent < 30) return;
    tried = true;
    TVEVDiskOpenParams open = Params();
    open.LockParams = {20, 1};
    TVEVTableSession session(open);
    TVEVTableCursor table(session, u"Notes");
    table.ClearBuffer();
    SetText(table, "Text", "written during the backup");
    EXPECT_NE(CodeOf([&] { table.Insert(); }), 0);
  });
  EXPECT_TRUE(tried);
  TVEVBackupParams none;
  RestoreDatabase(File("b.vbk"), File("r.adb"), none, false);
  TVEVDiskOpenParams open = Params();
  open.DatabaseFileName = File("r.adb");
  TVEVTableSession session(open);
  TVEVTableCursor table(session, u"Notes");
  EXPECT_EQ(table.RecordCount(), 0);
}

}  // namespace
}  // namespace vev
