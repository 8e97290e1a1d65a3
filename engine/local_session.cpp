/*
 * Implements the local engine session and cursor on top of a table session and table cursors. A
 * session connects by building a TVEVTableSession from its parameters and keeps raw pointers to
 * the cursors it created. Before dropping the connection it closes every one of those cursors'
 * tables, and session and cursor clear or unregister their links to each other when destroyed.
 * Each cursor call first moves the table cursor to the dataset's position with PlaceTable, copies
 * the record image in or out, and takes the position back with TakePosition. A process-wide
 * factory, guarded by a mutex, can replace the session that CreateLocalSession returns.
 */
#include "engine/local_session.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "engine/cursor.h"
#include "engine/session.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "platform/os.h"
#include "platform/text.h"

namespace vev {

std::string TVEVBaseSession::FileNameForOS() const {
  // The UTF-16 name wins whenever it is non-empty; otherwise the ANSI name is converted, so the
  // result is always UTF-8 for OS calls and error messages.
  return FParams.DatabaseFileNameUnicode.empty() ? AnsiToUtf8(FParams.DatabaseFileName)
                                                 : Utf16ToUtf8(FParams.DatabaseFileNameUnicode);
}

void TVEVBaseSession::SetParams(const TVEVSessionParams& params) {
  // The check comes before the copy, so a refused call leaves the old parameters in place.
  if (GetConnected()) throw std::logic_error("session parameters are fixed while connected");
  FParams = params;
}

namespace {

std::mutex gFactoryLock;  // guards gFactory
// Empty until SetLocalSessionFactory is called, and CreateLocalSession then falls back to a plain
// TVEVLocalSession.
TVEVSessionFactory gFactory;

}  // namespace

std::unique_ptr<TVEVBaseSession> CreateLocalSession() {
  TVEVSessionFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    // The factory is copied under the lock and called outside it, so a factory that itself calls
    // SetLocalSessionFactory cannot deadlock, and a replacement made meanwhile does not affect a
    // call already under way.
    factory = gFactory;
  }
  if (factory) return factory();
  return std::make_unique<TVEVLocalSession>();
}

void SetLocalSessionFactory(TVEVSessionFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gFactory = std::move(factory);
}

// Always false, matching the refusal of InMemory sessions elsewhere in this file.
bool IsMemoryDatabaseRegistered(const std::string&) { return false; }
bool IsDatabaseFileOpen(const std::string& fileName) {
  return TVEVTableSession::IsFileOpen(fileName);
}

// ---------------------------------------------------------------------------------------------
// TVEVLocalSession

namespace {

// Passes only the disk-relevant parameters; InMemory and Temporary are not carried over, so every
// caller rejects them before calling this.
TVEVDiskOpenParams OpenParamsOf(const TVEVSessionParams& params) {
  return {.DatabaseFileName = params.DatabaseFileName,
          .DatabaseFileNameUnicode = params.DatabaseFileNameUnicode,
          .LockParams = params.LockParams,
          .CryptoParams = params.CryptoParams,
          .Exclusive = params.Exclusive,
          .ReadOnly = params.ReadOnly,
          .Options = params.Options,
          .Sync = params.Sync};
}

}  // namespace

TVEVLocalSession::TVEVLocalSession() {
  TVEVSessionParams params;
  // SetParams cannot throw here because a new session is not connected yet.
  params.LockParams.RetryCount = 1;
  SetParams(params);
}

TVEVLocalSession::~TVEVLocalSession() {
  Disconnect();
  // After Disconnect has closed their tables, surviving cursors lose their session pointer, so
  // their destructors skip Unregister and their later operations raise CursorSessionNotConnected.
  for (TVEVLocalCursor* cursor : FCursors) cursor->LSession = nullptr;
}

void TVEVLocalSession::SetConnected(bool value) {
  // Repeating the current state does nothing; switching to a different file means disconnecting
  // first, since parameters are fixed while connected.
  if (value == GetConnected()) return;
  if (!value) {
    Disconnect();
    return;
  }
  const TVEVSessionParams& params = Params();
  if (params.InMemory || params.Temporary) throw EVEVException(err::SessionOperationUnsupported);
  // A failed connect leaves nothing behind: the table session registers its database object
  // only once it is connected.
  auto session = std::make_unique<TVEVTableSession>(OpenParamsOf(params));
  // The stored parameters take the values the table session actually uses, so later reads of
  // Params() describe the live connection.
  TVEVSessionParams& mine = MutableParams();
  mine.ReadOnly = session->Params().ReadOnly;
  mine.Options = session->Params().Options;
  mine.CryptoParams = session->Params().CryptoParams;
  SetSessionID(session->SessionID());
  // FSession is assigned last, so GetConnected turns true only after everything above has
  // succeeded.
  FSession = std::move(session);
}

void TVEVLocalSession::Disconnect() noexcept {
  if (!FSession) return;
  for (TVEVLocalCursor* cursor : FCursors) {
    // Each close is wrapped separately, so one failing cursor neither stops the others nor escapes
    // this noexcept method.
    BestEffort("a dataset left open finds its table closed", [&] { cursor->CloseTable(); });
  }
  FSession.reset();  // rolls back an open transaction, drops every lock
  // -1 marks the absence of a session ID.
  SetSessionID(-1);
}

// Removes every copy of the pointer; CreateCursor adds each cursor exactly once.
void TVEVLocalSession::Unregister(TVEVLocalCursor* cursor) { std::erase(FCursors, cursor); }

// Lets each caller choose the error raised when there is no connection.
TVEVTableSession& TVEVLocalSession::TableSession(const TVEVErrorDef& error) const {
  if (!FSession) throw EVEVException(error);
  return *FSession;
}

void TVEVLocalSession::CreateDatabase() {
  const TVEVSessionParams& params = Params();
  if (params.InMemory || params.Temporary) throw EVEVException(err::SessionOperationUnsupported);
  // Refuses to create over a file this process already has open, looked up by the name used for
  // the OS.
  if (TVEVTableSession::IsFileOpen(FileNameForOS()))
    throw EVEVException(err::SessionCreateDatabaseOpen);
  TVEVTableSession::CreateDatabase(OpenParamsOf(params));
}

void TVEVLocalSession::FlushFileBuffers() {
  TableSession(err::SessionFlushNotConnected).Database().FlushFileBuffers();
}

double TVEVLocalSession::GetFormatVersion() {
  return TableSession(err::CursorSessionNotConnected).Database().GetFormatVersion();
}

int64_t TVEVLocalSession::GetTotalPageCount() {
  return TableSession(err::CursorSessionNotConnected).Database().GetTotalPageCount();
}

int64_t TVEVLocalSession::GetFreePageCount() {
  return TableSession(err::CursorSessionNotConnected).Database().GetFreePageCount();
}

bool TVEVLocalSession::GetDatabaseExists() {
  // Needs no connection; memory and temporary sessions never report an existing file.
  return !Params().InMemory && !Params().Temporary && FileExists(FileNameForOS());
}

void TVEVLocalSession::GetTablesList(std::vector<std::string>& list) {
  // Without a connection the list is left as it was and no error is raised; otherwise names are
  // appended, not replaced.
  if (!FSession) return;
  for (const TVEVTableInfo& info : FSession->Tables()) list.push_back(Utf16ToUtf8(info.TableName));
}

bool TVEVLocalSession::TableExists(const std::u16string& tableName) {
  if (FSession) return FSession->TableExists(tableName);
  // A missing file answers false without opening anything.
  if (!GetDatabaseExists()) return false;
  // Without a connection: a session of its own for the question.
  TVEVDiskOpenParams params = OpenParamsOf(Params());
  params.Exclusive = false;
  params.ReadOnly = true;
  // The temporary session is read-only and non-exclusive so it does not block others, and it is
  // destroyed at the end of this statement.
  return TVEVTableSession(params).TableExists(tableName);
}

// False when not connected.
bool TVEVLocalSession::InTransaction() const { return FSession && FSession->InTransaction(); }

void TVEVLocalSession::StartTransaction() {
  TVEVTableSession& session = TableSession(err::SessionStartTransactionNotConnected);
  // Nested transactions are refused, with the file name in the message.
  if (session.InTransaction())
    throw EVEVException(err::SessionTransactionAlreadyStarted, {FileNameForOS()});
  session.StartTransaction();
}

void TVEVLocalSession::Commit(bool flush) {
  TVEVTableSession& session = TableSession(err::SessionCommitNotConnected);
  if (!session.InTransaction())
    throw EVEVException(err::SessionCommitNoTransaction, {FileNameForOS()});
  session.Commit(flush);
}

void TVEVLocalSession::Rollback() {
  TVEVTableSession& session = TableSession(err::SessionRollbackNotConnected);
  if (!session.InTransaction())
    throw EVEVException(err::SessionRollbackNoTransaction, {FileNameForOS()});
  session.Rollback();
}

void TVEVLocalSession::RemoveAllLocks() {
  // Drops only the locks held under this connection's session ID; does nothing when not connected.
  if (FSession) FSession->Database().RemoveAllLocks(FSession->SessionID());
}

void TVEVLocalSession::ClearCache() {
  if (FSession) FSession->Database().ClearCache();
}

std::unique_ptr<TVEVCursor> TVEVLocalSession::CreateCursor(const std::u16string& tableName,
                                                           bool /*openView*/) {
  // The openView flag is not used. The cursor is registered so that Disconnect can close its table
  // and its destructor can unregister it.
  auto cursor = std::make_unique<TVEVLocalCursor>(*this, tableName);
  FCursors.push_back(cursor.get());
  return cursor;
}

// ---------------------------------------------------------------------------------------------
// TVEVLocalCursor

TVEVLocalCursor::TVEVLocalCursor(TVEVLocalSession& session, std::u16string tableName)
    : TVEVCursor(&session, std::move(tableName)), LSession(&session) {}

TVEVLocalCursor::~TVEVLocalCursor() {
  // Errors from closing are swallowed; LSession is null when the session was destroyed first.
  BestEffort("a cursor that goes closes its table", [&] { CloseTable(); });
  if (LSession) LSession->Unregister(this);
}

TVEVTableCursor& TVEVLocalCursor::Table() {
  if (!FTable) throw EVEVException(err::CursorSessionNotConnected);
  return *FTable;
}

void TVEVLocalCursor::OpenTableByFieldDefs(const TVEVFieldDefs*, const TVEVIndexDefs*,
                                           const TVEVConstraintDefs*) {
  // An already open cursor is left as it is; the definitions passed in are not used, since fields,
  // indexes and constraints come from the table.
  if (IsOpen()) return;
  if (!LSession) throw EVEVException(err::CursorSessionNotConnected);
  TVEVTableSession& session = LSession->TableSession(err::CursorSessionNotConnected);
  const TVEVCursorOptions& options = Options();
  if (options.InMemory || options.Temporary) throw EVEVException(err::SessionOperationUnsupported);
  // The table opens read-only when either the cursor asks for it or the connection is read-only.
  const bool readOnly = options.ReadOnly || session.Params().ReadOnly;
  if (!session.TableExists(TableName()))
    throw EVEVException(err::CursorOpenTableNotFound, {Utf16ToUtf8(TableName())});
  auto table = std::make_unique<TVEVTableCursor>(
      session, TableName(),
      TVEVTableCursorOptions{
          .Exclusive = options.Exclusive, .ReadOnly = readOnly, .Repair = options.Repair});
  // Marked only when the session forced read-only and the cursor did not ask for it.
  if (readOnly && !options.ReadOnly) SetReadOnlyAtOpen();
  MutableFieldDefs().Assign(table->Fields());
  MutableVisibleFieldDefs().Clear();
  // The layout must be computed after the field definitions are assigned, because CopyIn and
  // CopyOut size their copies from Layout().
  ComputeRecordLayout();
  MutableIndexDefs().Assign(table->Indexes());
  MutableConstraintDefs().Assign(table->Constraints());
  // Takes the name as the table cursor reports it.
  SetTableName(table->TableName());
  SetComment(session.Database().GetTableComment(TableName()));
  // The table cursor's buffer is emptied before the cursor is stored, as after every call.
  table->ForgetBuffer();
  FTable = std::move(table);
  InternalFirst();
  SetOpen(true);
}

void TVEVLocalCursor::CloseTable() {
  ClearBLOBStreams(false);
  FTable.reset();
  SetOpen(false);
}

TVEVTableSession& TVEVLocalCursor::TableOperation(const TVEVErrorDef& missing,
                                                  const TVEVErrorDef* inTransaction) {
  // Closes this cursor's own table first, so it stays closed even when a check below throws.
  CloseTable();
  if (!LSession) throw EVEVException(err::CursorSessionNotConnected);
  TVEVTableSession& session = LSession->TableSession(err::CursorSessionNotConnected);
  // A null inTransaction (EmptyTable) allows the operation inside a transaction.
  if (inTransaction && session.InTransaction()) throw EVEVException(*inTransaction);
  if (!session.TableExists(TableName())) throw EVEVException(missing, {Utf16ToUtf8(TableName())});
  return session;
}

void TVEVLocalCursor::RenameTable(const std::u16string& newName) {
  TableOperation(err::CursorOpenTableNotFound, &err::CursorRenameTableInTransaction)
      .RenameTable(TableName(), newName);
  // The cursor's name changes only after the rename has succeeded.
  SetTableName(newName);
}

void TVEVLocalCursor::DeleteTable(bool cascade) {
  TableOperation(err::CursorDeleteTableNotFound, &err::CursorDeleteTableInTransaction)
      .DropTable(TableName(), cascade);
}

void TVEVLocalCursor::EmptyTable() {
  TableOperation(err::CursorEmptyTableNotFound, nullptr).EmptyTable(TableName());
}

void TVEVLocalCursor::PlaceTable() {
  TVEVTableCursor& table = Table();
  // Index ID -1 means no index, and the empty name selects the table's default order.
  if (table.IndexID() != IndexID()) table.SetIndex(IndexID() == -1 ? u"" : IndexName());
  if (IsBeforeFirst()) {
    table.First();
  } else if (IsAfterLast()) {
    table.Last();
  } else {
    table.GotoRecord(CurrentRecordID());
  }
}

void TVEVLocalCursor::TakePosition() {
  // Reached only after Table() has succeeded, so FTable is set.
  const TVEVTableCursor& table = *FTable;
  if (table.BeforeFirst()) {
    InternalFirst();
  } else if (table.AfterLast()) {
    InternalLast();
  } else {
    GotoRecord(table.RecordID());
  }
}

void TVEVLocalCursor::CopyIn() {
  // Copies bytes up to BookmarkOffset only, so the bookmark data stays in the dataset's buffer.
  std::memcpy(Table().Buffer(), CurrentRecordBuffer(),
              static_cast<size_t>(Layout().BookmarkOffset));
}

void TVEVLocalCursor::CopyOut() {
  std::memcpy(CurrentRecordBuffer(), Table().Buffer(),
              static_cast<size_t>(Layout().BookmarkOffset));
}

TVEVGetRecordResult TVEVLocalCursor::GetRecordBuffer(TVEVGetRecordMode mode) {
  TVEVTableCursor& table = Table();
  PlaceTable();
  const TVEVGetRecordResult result = table.Read(mode);
  // The position is taken for OK, BOF and EOF; any other result leaves the dataset's position
  // unchanged.
  if (result == grrOK || result == grrBOF || result == grrEOF) TakePosition();
  // With no current buffer only the position moves.
  if (result == grrOK && CurrentRecordBuffer()) {
    CopyOut();
    GetCalcFieldsAndBookMarkData(false);
  }
  table.ForgetBuffer();
  return result;
}

int64_t TVEVLocalCursor::GetRecordCount() { return Table().RecordCount(); }

int64_t TVEVLocalCursor::GetRecNo() {
  PlaceTable();
  return Table().RecNo();
}

void TVEVLocalCursor::SetRecNo(int64_t recNo) {
  PlaceTable();
  Table().SetRecNo(recNo);
  TakePosition();
}

bool TVEVLocalCursor::IsRecordExists() {
  PlaceTable();
  return Table().IsRecordExists();
}

void TVEVLocalCursor::InternalRefresh() {
  if (CurrentRecordBuffer()) {
    // Tries the current record, then the next, then the prior, stopping at the first OK. For
    // example, if the current record is gone the next one is taken, and if none answers the cursor
    // goes to the first.
    for (TVEVGetRecordMode mode : {grmCurrent, grmNext, grmPrior})
      if (GetRecordBuffer(mode) == grrOK) return;
  }
  InternalFirst();
}

TVEVTableCursor* TVEVLocalCursor::OnBufferRecord(TVEVCursorResult refused) {
  SetResult(TVEVCursorResult::Success);
  // Temporary tables refuse editing with the caller's result and return nullptr.
  if (Options().Temporary) {
    SetResult(refused);
    return nullptr;
  }
  TVEVTableCursor& table = Table();
  // The dataset first moves to the buffer's bookmarked record, then the table cursor follows it
  // there.
  GotoRecord(GetBookmarkID(CurrentRecordBuffer()));
  PlaceTable();
  return &table;
}

void TVEVLocalCursor::InternalEdit() {
  TVEVTableCursor* table = OnBufferRecord(TVEVCursorResult::EditRefused);
  if (!table) return;
  table->Edit();
  table->ForgetBuffer();
}

void TVEVLocalCursor::InternalCancel(bool toInsert) {
  SetResult(TVEVCursorResult::Success);
  if (Options().Temporary) {
    SetResult(TVEVCursorResult::CancelRefused);
    return;
  }
  ClearBLOBStreams(true);
  TVEVTableCursor& table = Table();
  // Frees the buffer's in-memory BLOB values, which belong to it until a post or a cancel.
  if (CurrentRecordBuffer()) table.FreeBlobValues(CurrentRecordBuffer());
  // When cancelling an insert the table cursor has started nothing, so there is nothing for it to
  // cancel.
  if (!toInsert) table.Cancel();
  table.ForgetBuffer();
}

std::string TVEVLocalCursor::InsertFailure() const {
  // Flags are written as -1 for true and 0 for false.
  auto flag = [](bool value) { return value ? "-1" : "0"; };
  return Format("Error adding record, table name = %s, InMemory = %s, Temporary = %s",
                {Utf16ToUtf8(TableName()), flag(Options().InMemory), flag(Options().Temporary)});
}

void TVEVLocalCursor::InternalPost(bool toInsert) {
  SetResult(TVEVCursorResult::Success);
  ClearBLOBStreams(true);
  TVEVTableCursor& table = Table();
  // The dataset's buffer keeps its in-memory BLOB values whatever happens: a failed post can
  // be tried again; a stored one has replaced them with references.
  TVEVScopeExit forget([&] { table.ForgetBuffer(); });
  if (toInsert) {
    CopyIn();
    try {
      table.Insert();
      CopyOut();
      // The new record's ID becomes the dataset's position.
      GotoRecord(table.RecordID());
    } catch (const std::exception& e) {
      SetResult(TVEVCursorResult::InsertFailed, InsertFailure() + "\r\n" + e.what());
    }
    // Runs whether or not the insert succeeded: the buffer's bookmark takes the current record ID
    // with flag 3.
    SetBookmarkID(CurrentRecordBuffer(), CurrentRecordID());
    SetBookmarkFlag(CurrentRecordBuffer(), 3);
    return;
  }
  // Updating moves to the buffer's bookmarked record before copying the image in.
  GotoRecord(GetBookmarkID(CurrentRecordBuffer()));
  PlaceTable();
  CopyIn();
  try {
    table.Post();
    CopyOut();
  } catch (const std::exception& e) {
    SetResult(TVEVCursorResult::UpdateFailed, std::string("Error updating record: ") + e.what());
  }
}

void TVEVLocalCursor::InternalDelete() {
  TVEVTableCursor* table = OnBufferRecord(TVEVCursorResult::DeleteRefused);
  if (!table) return;
  try {
    table->Delete();
  } catch (const std::exception& e) {
    SetResult(TVEVCursorResult::DeleteFailed, e.what());
  }
  table->ForgetBuffer();
}

std::unique_ptr<TVEVBlobValue> TVEVLocalCursor::OpenBlobValue(int32_t fieldNo, bool empty) {
  TVEVTableCursor& table = Table();
  // An empty BLOB needs no record image, so nothing is copied in.
  if (empty) return table.OpenBlob(fieldNo, true);
  // The table buffer is forgotten whether OpenBlob returns or throws.
  TVEVScopeExit forget([&] { table.ForgetBuffer(); });
  CopyIn();
  return table.OpenBlob(fieldNo, false);
}

void TVEVLocalCursor::WriteBlobValue(int32_t fieldNo, TVEVBlobValue& value) {
  TVEVTableCursor& table = Table();
  // The buffer's old in-memory value of the field is freed by WriteBlob, and the new one belongs
  // to the buffer from here: what the table cursor's buffer holds goes back even when storing
  // the new value fails after freeing the old.
  CopyIn();
  TVEVScopeExit back([&] {
    CopyOut();
    table.ForgetBuffer();
  });
  table.WriteBlob(fieldNo, value);
}

int64_t TVEVLocalCursor::LastAutoincValue(int32_t fieldNo) {
  // Field numbers outside the visible fields give -1 without touching the table; valid ones map to
  // the underlying field through FFieldNoReference.
  if (fieldNo < 0 || fieldNo >= VisibleFieldDefs().Count()) return -1;
  return Table().LastAutoincValue(VisibleFieldDefs().GetDef(fieldNo)->FFieldNoReference);
}

}  // namespace vev
