// The local engine session and cursor: what the dataset components (dataset/) use to reach
// database files in this process.
//
// TVEVLocalSession is one connection of one database component. Connecting makes a
// TVEVTableSession (engine/table_session.h), which shares the process's database object of the
// file with every other session on it (found by the file's resolved path); the session keeps its
// transaction there. Memory and temporary databases are not served by this engine: connecting
// to one raises "Error - operation is not supported".
//
// TVEVLocalCursor is one open table for one dataset. It keeps the dataset's position (before
// the first record, after the last, or a record ID) and works through a TVEVTableCursor, whose
// own buffer is only a passage: every call copies the dataset's record image in or out (the
// image has the same layout in both, engine/cursor.h), and the table cursor's buffer is emptied
// again before the call returns. In-memory BLOB values written into a dataset's record buffer
// belong to that buffer until a post stores them or a cancel frees them.
//
// Editing calls report through Result()/ResultMessage() instead of raising (engine/cursor.h):
//   insert failed  InsertFailed, "Error adding record, table name = %s, InMemory = %s,
//                  Temporary = %s" (flags -1 true, 0 false), CR LF and the error's message
//   update failed  UpdateFailed, "Error updating record: " and the error's message
//   delete failed  DeleteFailed and the error's message
//
// Cursors of a session are closed when it disconnects: a dataset left open then reports a
// closed table instead of reaching a database that has gone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "engine/session.h"

namespace vev {

class TVEVLocalCursor;
class TVEVTableCursor;
class TVEVTableSession;

class TVEVLocalSession final : public TVEVBaseSession {
 public:
  TVEVLocalSession();
  ~TVEVLocalSession() override;

  bool GetConnected() const override { return FSession != nullptr; }
  void SetConnected(bool value) override;
  void CreateDatabase() override;
  void FlushFileBuffers() override;
  double GetFormatVersion() override;
  int64_t GetTotalPageCount() override;
  int64_t GetFreePageCount() override;
  bool GetDatabaseExists() override;
  void GetTablesList(std::vector<std::string>& list) override;
  bool TableExists(const std::u16string& tableName) override;
  bool InTransaction() const override;
  void StartTransaction() override;
  void Commit(bool flush) override;
  void Rollback() override;
  void RemoveAllLocks() override;
  void ClearCache() override;
  std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string& tableName, bool openView) override;

  // The connection; `error` raised when there is none.
  TVEVTableSession& TableSession(const TVEVErrorDef& error) const;

 private:
  friend class TVEVLocalCursor;
  void Disconnect() noexcept;
  void Unregister(TVEVLocalCursor* cursor);

  std::unique_ptr<TVEVTableSession> FSession;
  std::vector<TVEVLocalCursor*> FCursors;  // made by this session and not yet destroyed
};

class TVEVLocalCursor final : public TVEVCursor {
 public:
  TVEVLocalCursor(TVEVLocalSession& session, std::u16string tableName);
  ~TVEVLocalCursor() override;

  void OpenTableByFieldDefs(const TVEVFieldDefs* fieldDefs, const TVEVIndexDefs* indexDefs,
                            const TVEVConstraintDefs* constraintDefs) override;
  void CloseTable() override;
  void RenameTable(const std::u16string& newName) override;
  void DeleteTable(bool cascade) override;
  void EmptyTable() override;
  TVEVGetRecordResult GetRecordBuffer(TVEVGetRecordMode mode) override;
  int64_t GetRecordCount() override;
  int64_t GetRecNo() override;
  void SetRecNo(int64_t recNo) override;
  bool IsRecordExists() override;
  void InternalRefresh() override;
  void InternalEdit() override;
  void InternalCancel(bool toInsert) override;
  void InternalPost(bool toInsert) override;
  void InternalDelete() override;
  int64_t LastAutoincValue(int32_t fieldNo) override;

 protected:
  std::unique_ptr<TVEVBlobValue> OpenBlobValue(int32_t fieldNo, bool empty) override;
  void WriteBlobValue(int32_t fieldNo, TVEVBlobValue& value) override;

 private:
  friend class TVEVLocalSession;
  // The open table cursor; CursorSessionNotConnected when the table is not open.
  TVEVTableCursor& Table();
  // Closes the table and answers the session for an operation on the table as a whole
  // (`missing` when the table does not exist; `inTransaction`, when given, inside one).
  TVEVTableSession& TableOperation(const TVEVErrorDef& missing, const TVEVErrorDef* inTransaction);
  // Starts an editing call on the record of the current buffer: the table cursor standing on
  // it, or nullptr with `refused` as the result for a temporary table.
  TVEVTableCursor* OnBufferRecord(TVEVCursorResult refused);
  // The table cursor stands where this cursor stands.
  void PlaceTable();
  // This cursor stands where the table cursor stands.
  void TakePosition();
  // Copies the current record buffer's record image into the table cursor, or back.
  void CopyIn();
  void CopyOut();
  std::string InsertFailure() const;

  TVEVLocalSession* LSession;
  std::unique_ptr<TVEVTableCursor> FTable;
};

}  // namespace vev
