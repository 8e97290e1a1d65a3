#include <mutex>
#include <stdexcept>

#include "engine/base/exception.h"
#include "engine/cursor.h"
#include "engine/session.h"
#include "platform/os.h"
#include "platform/text.h"

namespace vev {

std::string TVEVBaseSession::FileNameForOS() const {
  return FParams.DatabaseFileNameUnicode.empty() ? AnsiToUtf8(FParams.DatabaseFileName)
                                                 : Utf16ToUtf8(FParams.DatabaseFileNameUnicode);
}

void TVEVBaseSession::SetParams(const TVEVSessionParams& params) {
  if (GetConnected()) throw std::logic_error("session parameters are fixed while connected");
  FParams = params;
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
  void FlushFileBuffers() override { throw EVEVException(err::UnavailableSessionFlush); }
  double GetFormatVersion() override { Refuse(); }
  int64_t GetTotalPageCount() override { Refuse(); }
  int64_t GetFreePageCount() override { Refuse(); }
  bool GetDatabaseExists() override { return FileExists(FileNameForOS()); }
  void GetTablesList(std::vector<std::string>&) override {}
  bool TableExists(const std::u16string&) override { return false; }
  bool InTransaction() const override { return false; }
  void StartTransaction() override { throw EVEVException(err::UnavailableSessionStartTransaction); }
  void Commit(bool) override { throw EVEVException(err::UnavailableSessionCommit); }
  void Rollback() override { throw EVEVException(err::UnavailableSessionRollback); }
  void RemoveAllLocks() override {}
  void ClearCache() override {}
  std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string&, bool) override { return nullptr; }

 private:
  [[noreturn]] void Refuse() const {
    throw EVEVException(err::EngineUnavailableCannotOpen, {FileNameForOS()});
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
