// Foreign keys of tables in a database file: adding and deleting them and the other constraints,
// registering the foreign keys of a new table, and what dropping and renaming a table does to
// the other side (engine/disk_table_data.h).
//
// A foreign key lives in the child table; its companion action constraint lives in the parent
// and names the child and the key. Every operation that changes both sides locks every table it
// changes exclusively first (X and its byte, in the order the tables are met; each lock waits by
// the lock parameters and fails rather than waiting for ever), checks everything, and only then
// writes the definitions of every changed table in one unit of change: after a crash both sides
// are in the file or neither is. Every failure before the unit leaves every table as it was (the
// definitions in memory are read again at the next opening).
#include <algorithm>
#include <optional>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/disk_table_data.h"
#include "engine/disk_table_linked.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "engine/types/field_types.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

std::string Text(std::u16string_view text) { return Utf16ToUtf8(text); }

constexpr std::u16string_view kTemporaryForeignKeyPrefix = u"VEVFKTNP_";

// A name that begins with the temporary prefix (any case) loses it.
std::u16string StripTemporaryForeignKeyName(const std::u16string& name) {
  if (name.size() < kTemporaryForeignKeyPrefix.size() ||
      !SameName(std::u16string_view(name).substr(0, kTemporaryForeignKeyPrefix.size()),
                kTemporaryForeignKeyPrefix)) {
    return name;
  }
  if (name.size() < kTemporaryForeignKeyPrefix.size() + 1) {
    throw EVEVException(err::ForeignKeyTemporaryName, {Text(name)});
  }
  return name.substr(kTemporaryForeignKeyPrefix.size());
}

bool IsForeignKeyKind(const TVEVConstraintDef& def) {
  return def.ConstraintType() == ctFK || def.ConstraintType() == ctFKAction;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The steps

void TVEVDiskTableData::ValidateForeignKey(const TVEVConstraintDefForeignKey& fk,
                                           const TVEVTableData& parent) const {
  const std::string name = Text(fk.Name());
  const std::string table = Text(TableName());
  const std::string parentName = Text(parent.TableName());
  const TVEVIndexDef* primary = parent.IndexDefs().FindPrimaryIndex();
  if (!primary) throw EVEVException(err::ForeignKeyDefinitionNoPrimary, {name, table, parentName});
  if (primary->ColumnCount() != static_cast<int32_t>(fk.Columns.size())) {
    throw EVEVException(err::ForeignKeyDefinitionColumnCount, {name, table, parentName});
  }
  for (size_t k = 0; k < fk.Columns.size(); ++k) {
    const TVEVFieldDef* child = FFieldDefs.GetFieldDefByName(fk.Columns[k].ColumnName);
    if (!child) {
      throw EVEVException(err::ForeignKeyDefinitionField,
                          {name, table, Text(fk.Columns[k].ColumnName)});
    }
    const std::u16string& primaryField = primary->FIndexColumns[k].FFieldName;
    const TVEVFieldDef* key = parent.FieldDefs().GetFieldDefByName(primaryField);
    if (!key) {
      throw EVEVException(err::ForeignKeyDefinitionPrimaryField,
                          {name, table, Text(primaryField), parentName});
    }
    const auto comparable = [](const TVEVFieldDef& field) {
      return field.FAdvancedFieldType >= aftChar && field.FAdvancedFieldType <= aftTimeStamp;
    };
    if (GetResultDataType(child->FBaseFieldType, key->FBaseFieldType) == bftUnknown ||
        !comparable(*child) || !comparable(*key)) {
      throw EVEVException(err::ForeignKeyDefinitionTypes,
                          {name, table, Text(child->Name()), Text(key->Name()), parentName});
    }
  }
}

bool TVEVDiskTableData::RemoveConstraint(std::u16string_view name) {
  const int32_t number = FConstraintManager.Defs().GetDefNumberByName(name);
  if (number < 0) return false;
  FConstraintManager.Defs().Delete(number);
  return true;
}

void TVEVDiskTableData::RenameReferenceTableName(std::u16string_view oldName,
                                                 std::u16string_view newName) {
  TVEVConstraintDefs& defs = FConstraintManager.Defs();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    TVEVConstraintDef& def = *defs.GetDef(i);
    if (!IsForeignKeyKind(def)) continue;
    auto& link = static_cast<TVEVConstraintDefForeignKeyAction&>(def);
    if (SameName(link.FReferencedTableName, oldName)) link.FReferencedTableName.assign(newName);
    link.SetName(StripTemporaryForeignKeyName(link.Name()));
    link.FReferencedFKName = StripTemporaryForeignKeyName(link.FReferencedFKName);
  }
}

void TVEVDiskTableData::ChangeConstraints(
    TVEVTableSession& session, const std::function<void(int32_t, TLinkedTables&)>& change,
    TVEVLastTableOperation operation) {
  TStructureScope scope(*this, session, err::ConstraintChangeInUse, err::StructureNotExclusive,
                        err::OpenTableMissing);
  const int32_t sessionID = session.SessionID();
  TLinkedTables linked(session, *this);
  change(sessionID, linked);
  // Every lock is held: the unit comes after them.
  TVEVWriteUnit unit(PageManager().WriteUnits());
  linked.Apply(operation);
  ChangeTableMetaDataState(operation);
  SaveMetadata(sessionID);
  ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
  SaveTableState();
  unit.Commit();
}

void TVEVDiskTableData::AddForeignKey(TVEVTableSession& session,
                                      const TVEVConstraintDefForeignKey& definition) {
  ChangeConstraints(
      session,
      [&](int32_t sessionID, TLinkedTables& linked) {
        const std::string table = Text(TableName());
        TVEVConstraintDefs& defs = FConstraintManager.Defs();
        if (!definition.Name().empty() && defs.GetDefByName(definition.Name())) {
          throw EVEVException(err::AddForeignKeyDuplicateName, {Text(definition.Name()), table});
        }
        auto fk = std::make_unique<TVEVConstraintDefForeignKey>();
        fk->Assign(definition);
        for (TVEVConstraintColumn& column : fk->Columns) {
          const TVEVFieldDef* field = FFieldDefs.GetFieldDefByName(column.ColumnName);
          if (!field) {
            throw EVEVException(err::AddForeignKeyColumnMissing,
                                {Text(fk->Name()), Text(column.ColumnName), table});
          }
          column.ColumnObjectID = field->ObjectID();
        }
        TVEVDiskTableData& parent = linked.Open(fk->FReferencedTableName);
        fk->FReferencedTableName = parent.TableName();
        ValidateForeignKey(*fk, parent);
        // Every stored record must meet the key.
        const auto findParent = [&]() -> TVEVAdvancedTableData& { return parent; };
        ForEachStoredRecord(sessionID, [&](const uint8_t* record, TVEVRecordID) {
          if (ForeignKeyBroken(*fk, record, findParent, session, false)) {
            throw EVEVException(err::ForeignKeyExistingViolated, {Text(fk->Name()), table});
          }
        });
        int32_t id = LDatabase.ObjectIds().GetNewObjectId();
        fk->SetObjectID(id);
        auto& added = static_cast<TVEVConstraintDefForeignKey&>(defs.Add(std::move(fk)));
        defs.GenerateConstraintNames();
        LinkToParent(added, parent, linked);
      },
      ltoAddForeignKey);
}

void TVEVDiskTableData::DeleteConstraint(TVEVTableSession& session, std::u16string_view name,
                                         bool cascade) {
  ChangeConstraints(
      session,
      [&](int32_t sessionID, TLinkedTables& linked) {
        const std::string table = Text(TableName());
        TVEVConstraintDefs& defs = FConstraintManager.Defs();
        const TVEVConstraintDef* def = defs.GetDefByName(name);
        if (!def) throw EVEVException(err::ConstraintMissing, {Text(name), table});
        // The companion of a foreign key or an action on the other side (this table for a
        // self-reference) goes first; a companion already gone is no reason to keep this one.
        const auto removeCompanion = [&](const TVEVConstraintDefForeignKeyAction& link) {
          TVEVDiskTableData& other = linked.Open(link.FReferencedTableName);
          if (other.RemoveConstraint(link.FReferencedFKName)) linked.Changed(other);
        };
        if (def->ConstraintType() == ctPK) {
          if (!cascade && defs.ForeignKeysActionsExists()) {
            throw EVEVException(err::DeletePrimaryReferenced, {Text(name), table});
          }
          const int32_t indexID = static_cast<const TVEVConstraintDefUnique*>(def)->FIndexObjectID;
          for (int32_t i = defs.Count() - 1; i >= 0; --i) {
            if (defs.GetDef(i)->ConstraintType() != ctFKAction) continue;
            const std::u16string actionName = defs.GetDef(i)->Name();
            removeCompanion(static_cast<const TVEVConstraintDefForeignKeyAction&>(*defs.GetDef(i)));
            RemoveConstraint(actionName);
          }
          // The primary key's index goes with it.
          const int32_t number = FIndexDefs.GetDefNumberByObjectId(indexID);
          if (number >= 0) {
            FIndexManager->DropIndex(sessionID, indexID);
            FIndexDefs.Delete(number);
            ChangeTableState(ltoDeleteIndex);
          }
          RemoveConstraint(name);
          return;
        }
        if (IsForeignKeyKind(*def)) {
          const std::u16string ownName = def->Name();
          removeCompanion(static_cast<const TVEVConstraintDefForeignKeyAction&>(*def));
          if (!RemoveConstraint(ownName)) {
            throw EVEVException(err::ConstraintMissingAfterCompanion, {Text(ownName), table});
          }
          return;
        }
        RemoveConstraint(name);
      },
      ltoDeleteConstraint);
}

void TVEVDiskTableData::CheckNotReferenced(TVEVTableSession& session) {
  const TVEVConstraintDefs& defs = FConstraintManager.Defs();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    if (defs.GetDef(i)->ConstraintType() != ctFKAction) continue;
    const auto& action = static_cast<const TVEVConstraintDefForeignKeyAction&>(*defs.GetDef(i));
    if (action.FDeleteAction == cfkaNoAction) continue;
    const auto refused = [&] {
      return EVEVException(
          err::ForeignKeyDeleteRefused,
          {Text(TableName()), Text(action.FReferencedFKName), Text(action.FReferencedTableName)});
    };
    // Rows of this table that refer to its own rows go with them.
    if (SameName(action.FReferencedTableName, TableName())) continue;
    std::optional<TVEVTableCursor> child;
    try {
      child.emplace(session, action.FReferencedTableName, TVEVTableCursorOptions{.ReadOnly = true});
    } catch (const EVEVException& e) {
      if (e.NativeError() == err::OpenTableMissing.Code) continue;  // a companion left behind
      throw;
    }
    // Any row with a key that is not all NULL may refer to one of this table's rows.
    for (child->First(); child->Next();) {
      for (const TVEVConstraintColumn& column : action.Columns) {
        const int32_t fieldNo = child->FieldNo(column.ColumnName);
        if (fieldNo >= 0 && !child->IsNull(fieldNo)) throw refused();
      }
    }
  }
}

void TVEVDiskTableData::RegisterForeignKeys(TLinkedTables& linked) {
  TVEVConstraintDefs& defs = FConstraintManager.Defs();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    if (defs.GetDef(i)->ConstraintType() != ctFK) continue;
    auto& fk = static_cast<TVEVConstraintDefForeignKey&>(*defs.GetDef(i));
    TVEVDiskTableData& parent = linked.Open(fk.FReferencedTableName);
    fk.FReferencedTableName = parent.TableName();
    ValidateForeignKey(fk, parent);
    LinkToParent(fk, parent, linked);
  }
}

void TVEVDiskTableData::LinkToParent(TVEVConstraintDefForeignKey& fk, TVEVDiskTableData& parent,
                                     TLinkedTables& linked) {
  TVEVConstraintDefForeignKeyAction& action = parent.FConstraintManager.Defs().AddForeignKeyAction(
      fk, TableName(), -1, LDatabase.ObjectIds().GetNewObjectId());
  fk.FReferencedFKName = action.Name();
  fk.FReferencedFKObjectID = action.ObjectID();
  linked.Changed(parent);
}

}  // namespace vev
