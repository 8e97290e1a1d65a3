#include <mutex>

#include "engine/base/exception.h"
#include "engine/cursor.h"
#include "engine/session.h"
#include "platform/os.h"
#include "platform/text.h"

namespace vev {

std::string TVEVBaseSession::FileNameForOS() const {
  return FDatabaseFileNameUnicode.empty() ? AnsiToUtf8(FDatabaseFileName)
                                          : Utf16ToUtf8(FDatabaseFileNameUnicode);
}

namespace {

// The local session of a build whose storage layer cannot open database files yet: it knows
// whether the file exists and refuses every connection with a clear error, so that the
// components above it report the database as one that cannot be opened.
class TVEVUnavailableSession final : public TVEVBaseSession {
 public:
  bool GetConnected() const override { return false; }
  void SetConnected(bool value) override {
    if (value) Refuse();
  }
  void CreateDatabase() override { Refuse(); }
  void FlushFileBuffers() override { throw EVEVException(11235, "Nil pointer occured"); }
  double GetFormatVersion() override { Refuse(); }
  int64_t GetTotalPageCount() override { Refuse(); }
  int64_t GetFreePageCount() override { Refuse(); }
  bool GetDatabaseExists() override { return FileExists(FileNameForOS()); }
  void GetTablesList(std::vector<std::string>&) override {}
  bool TableExists(const std::u16string&) override { return false; }
  bool InTransaction() const override { return false; }
  void StartTransaction() override { throw EVEVException(10813, "Nil pointer occured"); }
  void Commit(bool) override { throw EVEVException(10815, "Nil pointer occured"); }
  void Rollback() override { throw EVEVException(10817, "Nil pointer occured"); }
  void RemoveAllLocks() override {}
  void ClearCache() override {}
  std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string&, bool) override { return nullptr; }

 private:
  [[noreturn]] void Refuse() const {
    throw EVEVException(10400,
                        "Cannot open database file '%s': the storage engine is not available",
                        {FileNameForOS()});
  }
};

std::mutex gFactoryLock;  // guards gFactory
TVEVSessionFactory gFactory;

}  // namespace

std::unique_ptr<TVEVBaseSession> CreateLocalSession() {
  TVEVSessionFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    factory = gFactory;
  }
  if (factory) return factory();
  return std::make_unique<TVEVUnavailableSession>();
}

void SetLocalSessionFactory(TVEVSessionFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gFactory = std::move(factory);
}

bool IsMemoryDatabaseRegistered(const std::string&) { return false; }
bool IsDatabaseFileOpen(const std::string&) { return false; }

}  // namespace vev
