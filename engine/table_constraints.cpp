// The table data's constraint work: checking a record, testing a foreign key against its
// parent, and the actions a parent's change runs in its children (engine/table_data.h).
//
// Searches are structured: a foreign key's parent is found through the parent's primary index
// with the child's values converted to the parent's types, the children of a parent record by
// comparing their key fields with the parent's values. No record value ever becomes text that
// is parsed again.
#include <algorithm>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/disk_table_data.h"
#include "engine/table_cursor.h"
#include "engine/table_data.h"
#include "engine/table_record_operation.h"
#include "engine/table_session.h"
#include "platform/text.h"

namespace vev {

namespace {

// Checks a record against its table's constraints, decides whether a foreign key's values are
// present in the parent table, and runs a parent's delete or update actions in its child tables.
// CheckConstraints gives the constraint manager a callback into IsForeignKeyConstraintFailed,
// which finds the parent and asks ForeignKeyBroken; that lets the key's NULL pattern decide, or
// searches the parent through KeyExists or ScanRecordsByValues, whose ContainsKey and
// FindRecordsByValues wrappers first open a TRecordOperation on the searched table.
// ExecuteForeignKeyActions gathers every companion action of the change, raises any refusal before
// touching a child, and only then rewrites or deletes the children it finds. SetGroupMark and
// EndGroupMark set a change mark, then drop it or discard back to it while the table is locked.
std::string Text(std::u16string_view text) { return Utf16ToUtf8(text); }

// What a foreign key's NULL pattern decides.
enum class TNullPattern { Satisfied, Violated, Search };

// Maps match type, NULL count and column count to a decision. For a two-column key with one NULL:
// default matching is satisfied, full matching is violated, and partial matching searches. With no
// NULLs, every type searches.
TNullPattern MatchNulls(TVEVConstraintForeignKeyMatchType matchType, int32_t nulls,
                        int32_t columns) {
  switch (matchType) {
    case cfkmtDefault:
      return nulls > 0 ? TNullPattern::Satisfied : TNullPattern::Search;
    case cfkmtFull:
      if (nulls == columns) return TNullPattern::Satisfied;
      return nulls > 0 ? TNullPattern::Violated : TNullPattern::Search;
    case cfkmtPartial:
      return nulls == columns ? TNullPattern::Satisfied : TNullPattern::Search;
  }
  return TNullPattern::Violated;  // not reached: the caller checks the type first
}

}  // namespace

void TVEVAdvancedTableData::CheckConstraints(TVEVTableCursor& cursor, const uint8_t* newRecord,
                                             const uint8_t* oldRecord, bool toInsert,
                                             bool skipFKCheck) {
  // A table without constraints builds no check, so no foreign key search runs.
  if (FConstraintManager.Empty()) return;
  TVEVConstraintCheck check;
  check.SessionID = cursor.Session().SessionID();
  check.NewRecord = newRecord;
  check.OldRecord = oldRecord;
  check.ToInsert = toInsert;
  check.SkipFKCheck = skipFKCheck;
  check.Indexes = FIndexManager.get();
  // A table without a record manager reports zero records to the check.
  check.RecordCount = FRecordManager ? FRecordManager->GetRecordCount() : 0;
  // The callback captures the cursor and record by reference, so it is only valid during the
  // CheckConstraints call below.
  check.ForeignKeyFailed = [&](const TVEVConstraintDefForeignKey& fk) {
    return IsForeignKeyConstraintFailed(cursor, fk, newRecord);
  };
  FConstraintManager.CheckConstraints(FFieldDefs, TableName(), check);
}

bool TVEVAdvancedTableData::IsForeignKeyConstraintFailed(TVEVTableCursor& cursor,
                                                         const TVEVConstraintDefForeignKey& fk,
                                                         const uint8_t* record) {
  // The parent: this table itself, or a cursor of the session kept by the checking cursor.
  const auto parent = [&]() -> TVEVAdvancedTableData& {
    // A self-referencing key makes this table its own parent; the names are compared with
    // SameName.
    if (SameName(fk.FReferencedTableName, TableName())) return *this;
    try {
      return *cursor.OtherTable(fk.FReferencedTableName).LTableData;
    } catch (const EVEVException& e) {
      // An open failure is rethrown with the key's name, the table's name and the original
      // message.
      throw EVEVException(err::ForeignKeyParentOpenFailed,
                          {Text(fk.Name()), Text(TableName()), e.what()});
    }
  };
  // Passing true sends the parent search through ContainsKey or FindRecordsByValues, which hold a
  // record operation on the parent.
  return ForeignKeyBroken(fk, record, parent, cursor.Session(), true);
}

// Returns true when the record's key breaks the foreign key. The parent is resolved only after the
// NULL pattern asks for a search, so a key that NULLs decide never opens its parent.
bool TVEVAdvancedTableData::ForeignKeyBroken(
    const TVEVConstraintDefForeignKey& fk, const uint8_t* record,
    const std::function<TVEVAdvancedTableData&()>& findParent, TVEVTableSession& session,
    bool lockParent) {
  const std::string name = Text(fk.Name());
  const std::string table = Text(TableName());
  const auto columns = static_cast<int32_t>(fk.Columns.size());
  std::vector<int32_t> fieldNos;
  int32_t nulls = 0;
  for (int32_t k = 0; k < columns; ++k) {
    // Key columns are found by object ID; a missing one reports its position k in the key.
    const int32_t fieldNo = FFieldDefs.GetDefNumberByObjectId(fk.Columns[k].ColumnObjectID);
    if (fieldNo < 0) {
      throw EVEVException(err::ForeignKeyColumnInvalid,
                          {name, table, k, fk.Columns[k].ColumnObjectID});
    }
    fieldNos.push_back(fieldNo);
    if (IsFieldNull(record, fieldNo)) ++nulls;
  }
  // The match type is validated before MatchNulls runs, so MatchNulls' fallback return is not
  // reached for out-of-range types.
  if (fk.FMatchType > cfkmtPartial) {
    throw EVEVException(err::ForeignKeyMatchTypeInvalid,
                        {name, table, static_cast<int32_t>(fk.FMatchType)});
  }
  switch (MatchNulls(fk.FMatchType, nulls, columns)) {
    case TNullPattern::Satisfied:
      return false;
    case TNullPattern::Violated:
      return true;
    case TNullPattern::Search:
      break;
  }
  TVEVAdvancedTableData& parent = findParent();
  const std::string parentName = Text(parent.TableName());
  const TVEVIndexDef* primary = parent.FIndexDefs.FindPrimaryIndex();
  if (!primary) throw EVEVException(err::ForeignKeyParentNoPrimary, {name, table, parentName});
  // The parent's primary index pairs its first `columns` index columns with the key's columns by
  // position, so it needs at least that many.
  if (primary->ColumnCount() < columns) {
    throw EVEVException(err::ForeignKeyParentPrimaryColumns,
                        {name, table, Text(primary->Name()), parentName});
  }
  const TVEVFieldDefs& parentFields = parent.FFieldDefs;
  std::vector<int32_t> parentFieldNos;
  for (int32_t k = 0; k < columns; ++k) {
    const int32_t fieldNo = parentFields.GetDefNumberByName(primary->FIndexColumns[k].FFieldName);
    if (fieldNo < 0) throw EVEVException(err::ForeignKeyParentNoPrimary, {name, table, parentName});
    parentFieldNos.push_back(fieldNo);
  }
  if (nulls == 0) {
    // The whole key: one descent of the parent's primary index.
    std::vector<uint8_t> key(static_cast<size_t>(parent.GetRecordBufferSize()), 0);
    // Every field starts NULL, so only the key's fields carry values into the prefix search below.
    for (int32_t i = 0; i < parentFields.Count(); ++i) SetFieldNull(key.data(), i, true);
    for (int32_t k = 0; k < columns; ++k) {
      const TVEVVariant value = RecordFieldValue(FFieldDefs, fieldNos[k], record);
      // A value the parent's field cannot hold is in no parent record.
      if (!WriteRecordFieldValue(parentFields, parentFieldNos[k], key.data(), value)) return true;
    }
    // Only the first `columns` fields of the key buffer take part in the equality search of the
    // primary index.
    return lockParent
               ? !parent.ContainsKey(session, primary->ObjectID(), key.data(), columns)
               : !parent.KeyExists(session.SessionID(), primary->ObjectID(), key.data(), columns);
  }
  // Partial matching with some NULLs: a parent whose other key fields are equal.
  std::vector<int32_t> searched;
  std::vector<TVEVVariant> values;
  // Only the non-NULL key fields are searched. For a key (A, B) whose B is NULL, any parent with
  // an equal A satisfies it, and a limit of 1 is enough to decide.
  for (int32_t k = 0; k < columns; ++k) {
    if (IsFieldNull(record, fieldNos[k])) continue;
    searched.push_back(parentFieldNos[k]);
    values.push_back(RecordFieldValue(FFieldDefs, fieldNos[k], record));
  }
  return lockParent ? parent.FindRecordsByValues(session, searched, values, 1).empty()
                    : parent.ScanRecordsByValues(session.SessionID(), searched, values, 1).empty();
}

// Compares the two records through the primary index's own comparison. With no primary index, no
// index manager or no such index, it reports no change, so updates then run no foreign key
// actions.
bool TVEVAdvancedTableData::IsPrimaryKeyUpdated(const uint8_t* oldRecord,
                                                const uint8_t* newRecord) const {
  const TVEVIndexDef* primary = FIndexDefs.FindPrimaryIndex();
  if (!primary || !FIndexManager) return false;
  TVEVIndex* index = FIndexManager->Find(primary->ObjectID());
  return index && index->CompareRecordBuffers(oldRecord, newRecord, 0) != 0;
}

bool TVEVAdvancedTableData::ContainsKey(TVEVTableSession& session, int32_t indexID,
                                        const uint8_t* keyRecord, int32_t keyFieldCount) {
  // The lookup runs inside a TRecordOperation on this table that lasts until the function returns.
  TRecordOperation operation(*this, session, false, err::TableLockGetRecordFailed);
  return KeyExists(session.SessionID(), indexID, keyRecord, keyFieldCount);
}

bool TVEVAdvancedTableData::KeyExists(int32_t sessionID, int32_t indexID, const uint8_t* keyRecord,
                                      int32_t keyFieldCount) {
  TVEVRecordID recordID;
  // Equality search over the first keyFieldCount fields; the found record ID itself is discarded.
  return FIndexManager->Get(indexID).FindKey(
      sessionID, {scEqual, keyRecord, keyFieldCount, indexID}, false, recordID);
}

std::vector<TVEVRecordID> TVEVAdvancedTableData::FindRecordsByValues(
    TVEVTableSession& session, const std::vector<int32_t>& fieldNos,
    const std::vector<TVEVVariant>& values, size_t limit) {
  TRecordOperation operation(*this, session, false, err::TableLockGetRecordFailed);
  return ScanRecordsByValues(session.SessionID(), fieldNos, values, limit);
}

// Returns at most `limit` records whose listed fields equal the given values. A NULL on either
// side never matches, and an empty field list matches every record in the full scan.
std::vector<TVEVRecordID> TVEVAdvancedTableData::ScanRecordsByValues(
    int32_t sessionID, const std::vector<int32_t>& fieldNos, const std::vector<TVEVVariant>& values,
    size_t limit) {
  std::vector<TVEVRecordID> found;
  const auto matches = [&](const uint8_t* record) {
    for (size_t k = 0; k < fieldNos.size(); ++k) {
      if (IsFieldNull(record, fieldNos[k]) || values[k].IsNull() ||
          RecordFieldValue(FFieldDefs, fieldNos[k], record).Compare(values[k]) != cmprEqual) {
        return false;
      }
    }
    return true;
  };
  // An index that leads with the fields, with values of the fields' own types, narrows the
  // search to the rows with the key; each is still compared (a case-insensitive column finds more).
  const auto leads = [&](const TVEVIndexDef& definition) {
    // An index is used only if its leading columns are exactly the searched fields, in the same
    // order, and every value is non-NULL and of the field's base type.
    if (fieldNos.empty() || definition.FIndexColumns.size() < fieldNos.size()) return false;
    for (size_t k = 0; k < fieldNos.size(); ++k) {
      if (FFieldDefs.GetDefNumberByName(definition.FIndexColumns[k].FFieldName) != fieldNos[k] ||
          values[k].IsNull() ||
          values[k].DataType() != FFieldDefs.GetDef(fieldNos[k])->FBaseFieldType) {
        return false;
      }
    }
    return true;
  };
  TVEVIndex* index = nullptr;
  if (FIndexManager) {
    // The first qualifying index in the manager's order is used.
    for (const auto& candidate : FIndexManager->Indexes()) {
      if (leads(candidate->Definition())) {
        index = candidate.get();
        break;
      }
    }
  }
  if (!index) {
    // The scan callback returns whether fewer than `limit` records have been found yet.
    ScanStoredRecords(sessionID, [&](const uint8_t* record, TVEVRecordID recordID) {
      if (matches(record)) found.push_back(recordID);
      return found.size() < limit;
    });
    return found;
  }
  std::vector<uint8_t> key(static_cast<size_t>(GetRecordBufferSize()), 0);
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) SetFieldNull(key.data(), i, true);
  for (size_t k = 0; k < fieldNos.size(); ++k) {
    // If a value cannot be written into its field, no record can hold it, so the search returns an
    // empty result.
    if (!WriteRecordFieldValue(FFieldDefs, fieldNos[k], key.data(), values[k])) return found;
  }
  const TVEVScanSearchCondition bound{scEqual, key.data(), static_cast<int32_t>(fieldNos.size()),
                                      index->IndexID()};
  std::vector<uint8_t> record(key.size(), 0);
  TVEVIndexSearchInfo info;
  TVEVRecordID recordID;
  // The first call restarts the index search and later calls continue it. The loop ends at `limit`
  // or when no further record matches the bound.
  for (bool restart = true; found.size() < limit; restart = false) {
    if (!index->FindRecord(sessionID, restart, true, &bound, nullptr, nullptr, recordID, info)) {
      break;
    }
    // An index entry whose record cannot be read is reported as table damage, naming the entry's
    // page.
    if (ReadRecordInto(sessionID, recordID, record.data()) != grrOK) {
      throw EVEVException(err::TableDamaged,
                          {Text(TableName()), recordID.PageNo, "a record cannot be read"});
    }
    if (matches(record.data())) found.push_back(recordID);
  }
  return found;
}

void TVEVAdvancedTableData::ExecuteForeignKeyActions(TVEVTableCursor& cursor,
                                                     const uint8_t* oldRecord,
                                                     const uint8_t* newRecord) {
  // A null newRecord means the parent record is being deleted.
  const bool toUpdate = newRecord != nullptr;
  // An update that leaves the primary key unchanged leaves children untouched.
  if (toUpdate && !IsPrimaryKeyUpdated(oldRecord, newRecord)) return;
  const std::string table = Text(TableName());
  struct TAction {
    const TVEVConstraintDefForeignKeyAction* Def;
    TVEVConstraintForeignKeyAction Action;
    TVEVTableCursor* Child;
    std::vector<int32_t> ChildFieldNos;
    std::vector<int32_t> ParentFieldNos;    // the primary key's fields
    std::vector<TVEVVariant> ParentValues;  // the old key, what children refer to
  };
  std::vector<TAction> actions;
  const TVEVIndexDef* primary = FIndexDefs.FindPrimaryIndex();
  // Each ctFKAction companion names a child table and the child's foreign key that refers to this
  // table.
  for (int32_t i = 0; i < ConstraintDefs().Count(); ++i) {
    const TVEVConstraintDef& def = *ConstraintDefs().GetDef(i);
    if (def.ConstraintType() != ctFKAction) continue;
    const auto& companion = static_cast<const TVEVConstraintDefForeignKeyAction&>(def);
    const TVEVConstraintForeignKeyAction action =
        toUpdate ? companion.FUpdateAction : companion.FDeleteAction;
    if (action == cfkaNoAction) continue;
    const std::string fkName = Text(companion.FReferencedFKName);
    const std::string childName = Text(companion.FReferencedTableName);
    // Action values above cfkaSetDefault are rejected, with an error chosen by whether this is an
    // update or a delete.
    if (action > cfkaSetDefault) {
      throw EVEVException(
          toUpdate ? err::ForeignKeyUpdateActionInvalid : err::ForeignKeyActionInvalid,
          {static_cast<int32_t>(action), table, fkName, childName});
    }
    if (!primary) throw EVEVException(err::ForeignKeyActionNoPrimary, {fkName, childName, table});
    const auto columns = static_cast<int32_t>(companion.Columns.size());
    if (primary->ColumnCount() < columns) {
      throw EVEVException(err::ForeignKeyActionPrimaryColumns,
                          {fkName, childName, Text(primary->Name()), table});
    }
    TAction entry{&companion, action, nullptr, {}, {}, {}};
    try {
      // The child table is opened through the checking cursor, in the same session.
      entry.Child = &cursor.OtherTable(companion.FReferencedTableName);
    } catch (const EVEVException& e) {
      // A companion left behind by a child table that is gone serves nothing.
      if (e.NativeError() == err::OpenTableMissing.Code) continue;
      throw;
    }
    const TVEVFieldDefs& childFields = entry.Child->Fields();
    for (int32_t k = 0; k < columns; ++k) {
      const int32_t childFieldNo = childFields.GetDefNumberByName(companion.Columns[k].ColumnName);
      if (childFieldNo < 0) {
        throw EVEVException(err::ForeignKeyActionChildField,
                            {fkName, childName, Text(companion.Columns[k].ColumnName)});
      }
      const int32_t parentFieldNo =
          FFieldDefs.GetDefNumberByName(primary->FIndexColumns[k].FFieldName);
      if (parentFieldNo < 0) {
        throw EVEVException(err::ForeignKeyActionNoPrimary, {fkName, childName, table});
      }
      entry.ChildFieldNos.push_back(childFieldNo);
      entry.ParentFieldNos.push_back(parentFieldNo);
      // The parent values come from oldRecord, because children still hold the old key.
      entry.ParentValues.push_back(RecordFieldValue(FFieldDefs, parentFieldNo, oldRecord));
    }
    actions.push_back(std::move(entry));
  }
  TVEVTableSession& session = cursor.Session();
  // Finds the children whose key fields equal the old parent key, locking the child table for the
  // search.
  const auto referencing = [&](TAction& action, size_t limit) {
    return action.Child->LTableData->FindRecordsByValues(session, action.ChildFieldNos,
                                                         action.ParentValues, limit);
  };
  // Every refusal before any action changes a child.
  for (TAction& action : actions) {
    // cfkaDefault refuses the change if any child refers to the parent. Every action is checked
    // before any child is modified, so a refusal here leaves every child unchanged.
    if (action.Action != cfkaDefault || referencing(action, 1).empty()) continue;
    throw EVEVException(
        toUpdate ? err::ForeignKeyUpdateRefused : err::ForeignKeyDeleteRefused,
        {table, Text(action.Def->FReferencedFKName), Text(action.Def->FReferencedTableName)});
  }
  for (TAction& action : actions) {
    if (action.Action == cfkaDefault) continue;
    // All referencing children are collected before any is edited, so the edits cannot disturb the
    // search.
    const std::vector<TVEVRecordID> children = referencing(action, SIZE_MAX);
    TVEVTableCursor& child = *action.Child;
    const TVEVFieldDefs& childFields = child.Fields();
    // What the children's key becomes: the parent's new key, NULL, or each column's default.
    std::vector<TVEVVariant> newValues;
    for (size_t k = 0; k < action.ChildFieldNos.size(); ++k) {
      const TVEVFieldDef& field = *childFields.GetDef(action.ChildFieldNos[k]);
      if (action.Action == cfkaCascade && toUpdate) {
        newValues.push_back(RecordFieldValue(FFieldDefs, action.ParentFieldNos[k], newRecord));
      } else if (action.Action == cfkaSetDefault) {
        newValues.push_back(field.FDefaultValue);
      } else {
        // This branch covers both cfkaSetNull and a cascade on delete; the delete never uses these
        // values, because it removes the child instead.
        newValues.emplace_back(field.FBaseFieldType);
      }
    }
    for (const TVEVRecordID& id : children) {
      child.GotoRecord(id);
      // An earlier cascade of this change may have taken the record already.
      if (!child.Refresh()) continue;
      if (!toUpdate && action.Action == cfkaCascade) {
        child.Delete();
        continue;
      }
      child.Edit();
      for (size_t k = 0; k < action.ChildFieldNos.size(); ++k) {
        const int32_t fieldNo = action.ChildFieldNos[k];
        // The edit is cancelled before the refusal is raised, so the child cursor is not left in
        // edit state; children already posted by this loop are not reverted here.
        if (!WriteRecordFieldValue(childFields, fieldNo, child.Buffer(), newValues[k])) {
          child.Cancel();
          throw EVEVException(
              toUpdate ? err::ForeignKeyUpdateRefused : err::ForeignKeyDeleteRefused,
              {table, Text(action.Def->FReferencedFKName), Text(action.Def->FReferencedTableName)});
        }
      }
      // A cascaded key is the parent's own: no need to look it up again.
      child.FSkipForeignKeyCheck = action.Action == cfkaCascade;
      // The skip flag is cleared on both the failure path and the success path, so a later Post on
      // this child cursor checks its foreign keys again.
      try {
        child.Post();
      } catch (...) {
        child.FSkipForeignKeyCheck = false;
        child.Cancel();
        throw;
      }
      child.FSkipForeignKeyCheck = false;
    }
  }
}

void TVEVAdvancedTableData::SetGroupMark(TVEVTableSession& session) {
  // Sets this session's change mark on the table.
  SetChangeMark(session.SessionID());
}

void TVEVAdvancedTableData::EndGroupMark(TVEVTableSession& session, bool keep) noexcept {
  // Dropping or discarding runs under the table's update lock, which the scope exit releases even
  // if the body throws. Keeping drops the mark; otherwise Discard runs for the session.
  BestEffort("a change group's mark goes with it", [&] {
    LockTable(true, session, err::TableLockUpdateFailed);
    TVEVScopeExit unlock([&] { UnlockTable(true, session); });
    if (keep) {
      DropChangeMark();
    } else {
      Discard(session);
    }
  });
}

}  // namespace vev
