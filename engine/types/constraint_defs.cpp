/*
 * Implements copying (Assign), stream reading and writing, and name-to-identifier linking for
 * every constraint kind, plus the collection that owns them. Reading a collection goes through
 * LoadMember, which reads a type byte, creates the matching empty kind with CreateConstraintDef,
 * adds it and lets it read its own body; SaveToStream writes the same layout. The two foreign-key
 * flags are shared state: Add only raises them, so every path that removes members or reloads
 * calls RecalcFlags. LinkObjectIds should run once fields and indexes are named, because
 * constraints store column and index names and resolve them to object identifiers only then.
 */
#include "engine/types/constraint_defs.h"

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/types/field_defs.h"
#include "engine/types/generated_names.h"
#include "engine/types/index_defs.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"

namespace vev {
namespace {

// Looks the name up among the table's fields and returns that field's object identifier; the
// caller supplies the error so the message names the constraint kind, and the UTF-16 name is
// converted to UTF-8 for it.
int32_t ResolveField(const TVEVFieldDefs& fields, const std::u16string& name,
                     const TVEVErrorDef& notFound) {
  const TVEVFieldDef* field = fields.GetFieldDefByName(name);
  if (!field) throw EVEVException(notFound, {Utf16ToUtf8(name)});
  return field->ObjectID();
}

// Overwrites each column's ColumnObjectID in order; the first name that is not found throws,
// leaving the columns before it already updated.
void LinkColumns(std::vector<TVEVConstraintColumn>& columns, const TVEVFieldDefs& fields,
                 const TVEVErrorDef& notFound) {
  for (auto& column : columns)
    column.ColumnObjectID = ResolveField(fields, column.ColumnName, notFound);
}

// The errors of a column list's fields.
struct TColumnListErrors {
  // Count is raised for the list length, Id and Name for each column's identifier and name.
  const TVEVErrorDef& Count;
  const TVEVErrorDef& Id;
  const TVEVErrorDef& Name;
};

// Column list: count Int32, then per column {ColumnObjectID Int32, ColumnName wide string}.
void LoadColumns(TVEVMetaReader& reader, std::vector<TVEVConstraintColumn>& columns,
                 const TColumnListErrors& errors) {
  // Clearing first makes a reload replace the list rather than append to it; if a read fails
  // part-way, the list keeps the columns read so far.
  columns.clear();
  // A count of zero or less leaves the list empty, since the loop does not run.
  const int32_t count = reader.ReadCount(errors.Count);
  for (int32_t i = 0; i < count; ++i) {
    TVEVConstraintColumn column;
    column.ColumnObjectID = reader.ReadInt32(errors.Id);
    column.ColumnName = reader.ReadWideString(errors.Name);
    columns.push_back(std::move(column));
  }
}

void SaveColumns(TVEVMetaWriter& writer, const std::vector<TVEVConstraintColumn>& columns,
                 const TColumnListErrors& errors) {
  // Written as Int32 to match the count that LoadColumns reads back.
  writer.WriteInt32(static_cast<int32_t>(columns.size()), errors.Count);
  for (const auto& column : columns) {
    // Per column the identifier comes before the name, the reverse of the field order in
    // TVEVConstraintColumn.
    writer.WriteInt32(column.ColumnObjectID, errors.Id);
    writer.WriteWideString(column.ColumnName, errors.Name);
  }
}

}  // namespace

// Maps a stored type byte to a new, empty object of that kind; `unknown` is chosen by the caller,
// so Assign reports ConstraintCopyKindUnknown and LoadMember ConstraintTypeUnknown.
std::unique_ptr<TVEVConstraintDef> CreateConstraintDef(uint8_t type, const TVEVErrorDef& unknown) {
  switch (type) {
    case ctPK:
      return std::make_unique<TVEVConstraintDefPrimary>();
    case ctFK:
      return std::make_unique<TVEVConstraintDefForeignKey>();
    case ctUnique:
      return std::make_unique<TVEVConstraintDefUnique>();
    case ctNotNull:
      return std::make_unique<TVEVConstraintDefNotNull>();
    case ctCheck:
      return std::make_unique<TVEVConstraintDefCheck>();
    case ctFKAction:
      return std::make_unique<TVEVConstraintDefForeignKeyAction>();
    default:
      throw EVEVException(unknown, {type});
  }
}

// ---- single constraints ----

void TVEVConstraintDef::Assign(const TVEVMetaObjectDef& source) {
  // The static_cast assumes `source` is a constraint; the derived Assign methods likewise assume
  // it is of their own kind.
  TVEVMetaObjectDef::Assign(source);
  FConstraintType = static_cast<const TVEVConstraintDef&>(source).FConstraintType;
}

// Adds the column name and identifier on top of the base fields and the constraint type.
void TVEVConstraintDefColumn::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDef::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefColumn&>(source);
  FColumnName = s.FColumnName;
  FColumnObjectID = s.FColumnObjectID;
}

void TVEVConstraintDefColumn::LinkObjectId(const TVEVFieldDefs& fields,
                                           const TVEVIndexDefs& /*indexes*/) {
  // Indexes are not used; the identifier comes from the field named FColumnName.
  FColumnObjectID = ResolveField(fields, FColumnName, err::ColumnConstraintFieldNotFound);
}

// Calls the meta-object header reader directly, then reads the identifier before the name; this
// order must match SaveToStream.
void TVEVConstraintDefNotNull::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FColumnObjectID = reader.ReadInt32(err::NotNullConstraintColumnIdReadFailed);
  FColumnName = reader.ReadWideString(err::NotNullConstraintColumnNameReadFailed);
}

void TVEVConstraintDefNotNull::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FColumnObjectID, err::NotNullConstraintColumnIdWriteFailed);
  writer.WriteWideString(FColumnName, err::NotNullConstraintColumnNameWriteFailed);
}

void TVEVConstraintDefCheck::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDefColumn::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefCheck&>(source);
  // The bounds are copied with their own Assign rather than by assignment.
  FMinValue.Assign(&s.FMinValue, true);
  FMaxValue.Assign(&s.FMaxValue, true);
}

// Column fields are read here after the header, followed by the minimum and then the maximum
// value, in the order SaveToStream writes them.
void TVEVConstraintDefCheck::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FColumnObjectID = reader.ReadInt32(err::CheckConstraintColumnIdReadFailed);
  FColumnName = reader.ReadWideString(err::CheckConstraintColumnNameReadFailed);
  FMinValue.LoadFromStream(reader);
  FMaxValue.LoadFromStream(reader);
}

void TVEVConstraintDefCheck::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FColumnObjectID, err::CheckConstraintColumnIdWriteFailed);
  writer.WriteWideString(FColumnName, err::CheckConstraintColumnNameWriteFailed);
  FMinValue.SaveToStream(writer);
  FMaxValue.SaveToStream(writer);
}

// Also serves TVEVConstraintDefPrimary, which does not override it; the base Assign carries over
// the ctPK or ctUnique type.
void TVEVConstraintDefUnique::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDef::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefUnique&>(source);
  FIndexName = s.FIndexName;
  FIndexObjectID = s.FIndexObjectID;
  Columns = s.Columns;
}

// Index identifier before index name, then the column list; the order must match SaveToStream.
void TVEVConstraintDefUnique::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FIndexObjectID = reader.ReadInt32(err::UniqueConstraintIndexIdReadFailed);
  FIndexName = reader.ReadWideString(err::UniqueConstraintIndexNameReadFailed);
  LoadColumns(reader, Columns,
              {err::UniqueConstraintColumnCountReadFailed, err::UniqueConstraintColumnIdReadFailed,
               err::UniqueConstraintColumnNameReadFailed});
}

void TVEVConstraintDefUnique::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FIndexObjectID, err::UniqueConstraintIndexIdWriteFailed);
  writer.WriteWideString(FIndexName, err::UniqueConstraintIndexNameWriteFailed);
  SaveColumns(
      writer, Columns,
      {err::UniqueConstraintColumnCountWriteFailed, err::UniqueConstraintColumnIdWriteFailed,
       err::UniqueConstraintColumnNameWriteFailed});
}

// ctPK marks a TVEVConstraintDefPrimary, which selects the primary-key errors for both the index
// and the columns.
void TVEVConstraintDefUnique::LinkObjectId(const TVEVFieldDefs& fields,
                                           const TVEVIndexDefs& indexes) {
  const bool primary = ConstraintType() == ctPK;
  const TVEVIndexDef* index = indexes.GetIndexDefByName(FIndexName);
  if (!index) {
    throw EVEVException(
        primary ? err::PrimaryConstraintIndexNotFound : err::UniqueConstraintIndexNotFound,
        {Utf16ToUtf8(FIndexName)});
  }
  // The index identifier is stored before the columns are linked, so a missing column leaves it
  // already updated.
  FIndexObjectID = index->ObjectID();
  LinkColumns(Columns, fields,
              primary ? err::PrimaryConstraintColumnNotFound : err::UniqueConstraintColumnNotFound);
}

// Also copies TVEVConstraintDefForeignKey, which inherits this method; ExtractForeignKeys relies
// on that.
void TVEVConstraintDefForeignKeyAction::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDef::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefForeignKeyAction&>(source);
  FReferencedTableName = s.FReferencedTableName;
  FReferencedTableObjectID = s.FReferencedTableObjectID;
  FReferencedFKName = s.FReferencedFKName;
  FReferencedFKObjectID = s.FReferencedFKObjectID;
  FDeleteAction = s.FDeleteAction;
  FUpdateAction = s.FUpdateAction;
  FMatchType = s.FMatchType;
  Columns = s.Columns;
}

// Unlike unique constraints, each name here comes before its identifier; the three actions and the
// match type are one byte each.
void TVEVConstraintDefForeignKeyAction::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FReferencedTableName = reader.ReadWideString(err::FKActionTableNameReadFailed);
  FReferencedTableObjectID = reader.ReadInt32(err::FKActionTableIdReadFailed);
  FReferencedFKName = reader.ReadWideString(err::FKActionKeyNameReadFailed);
  FReferencedFKObjectID = reader.ReadInt32(err::FKActionKeyIdReadFailed);
  FDeleteAction = static_cast<TVEVConstraintForeignKeyAction>(
      reader.ReadByte(err::FKActionDeleteActionReadFailed));
  FUpdateAction = static_cast<TVEVConstraintForeignKeyAction>(
      reader.ReadByte(err::FKActionUpdateActionReadFailed));
  FMatchType = static_cast<TVEVConstraintForeignKeyMatchType>(
      reader.ReadByte(err::FKActionMatchTypeReadFailed));
  LoadColumns(reader, Columns,
              {err::FKActionColumnCountReadFailed, err::FKActionColumnIdReadFailed,
               err::FKActionColumnNameReadFailed});
}

void TVEVConstraintDefForeignKeyAction::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteWideString(FReferencedTableName, err::FKActionTableNameWriteFailed);
  writer.WriteInt32(FReferencedTableObjectID, err::FKActionTableIdWriteFailed);
  writer.WriteWideString(FReferencedFKName, err::FKActionKeyNameWriteFailed);
  writer.WriteInt32(FReferencedFKObjectID, err::FKActionKeyIdWriteFailed);
  // The enums have uint8_t as their underlying type, so each is written as one byte.
  writer.WriteByte(FDeleteAction, err::FKActionDeleteActionWriteFailed);
  writer.WriteByte(FUpdateAction, err::FKActionUpdateActionWriteFailed);
  writer.WriteByte(FMatchType, err::FKActionMatchTypeWriteFailed);
  SaveColumns(writer, Columns,
              {err::FKActionColumnCountWriteFailed, err::FKActionColumnIdWriteFailed,
               err::FKActionColumnNameWriteFailed});
}

// Deliberately empty: the action's columns name fields of the other table, so nothing here can
// resolve them.
void TVEVConstraintDefForeignKeyAction::LinkObjectId(const TVEVFieldDefs& /*fields*/,
                                                     const TVEVIndexDefs& /*indexes*/) {}

// Only the key's own columns are resolved against this table; the referenced table name and
// identifier are left as they are.
void TVEVConstraintDefForeignKey::LinkObjectId(const TVEVFieldDefs& fields,
                                               const TVEVIndexDefs& /*indexes*/) {
  LinkColumns(Columns, fields, err::ForeignKeyColumnNotFound);
}

// ---- the collection ----

void TVEVConstraintDefs::RecalcFlags() {
  // Recomputed from scratch, so an empty collection leaves both flags false; needed after removals
  // because Add never lowers a flag.
  FForeignKeysExists = false;
  FForeignKeysActionsExists = false;
  for (const auto& def : FDefsList) {
    const auto type = static_cast<const TVEVConstraintDef&>(*def).ConstraintType();
    if (type == ctFK) FForeignKeysExists = true;
    if (type == ctFKAction) FForeignKeysActionsExists = true;
  }
}

// Only action constraints count, not the foreign keys themselves; any update action other than
// cfkaNoAction, including cfkaDefault, makes this true.
bool TVEVConstraintDefs::ForeignKeysActionsUpdateExists() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->ConstraintType() == ctFKAction &&
        static_cast<const TVEVConstraintDefForeignKeyAction*>(GetDef(i))->FUpdateAction !=
            cfkaNoAction)
      return true;
  }
  return false;
}

// As above for the delete action.
bool TVEVConstraintDefs::ForeignKeysActionsDeleteExists() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->ConstraintType() == ctFKAction &&
        static_cast<const TVEVConstraintDefForeignKeyAction*>(GetDef(i))->FDeleteAction !=
            cfkaNoAction)
      return true;
  }
  return false;
}

// Raises a flag when the new member is a foreign key or an action; removal paths must call
// RecalcFlags to lower them.
TVEVConstraintDef& TVEVConstraintDefs::Add(std::unique_ptr<TVEVConstraintDef> def) {
  auto& added = static_cast<TVEVConstraintDef&>(AddDef(std::move(def)));
  if (added.ConstraintType() == ctFK) FForeignKeysExists = true;
  if (added.ConstraintType() == ctFKAction) FForeignKeysActionsExists = true;
  return added;
}

// Each typed helper casts the reference Add returns back to the kind it has just created.
TVEVConstraintDefNotNull& TVEVConstraintDefs::AddNotNull() {
  return static_cast<TVEVConstraintDefNotNull&>(Add(std::make_unique<TVEVConstraintDefNotNull>()));
}
TVEVConstraintDefCheck& TVEVConstraintDefs::AddCheck() {
  return static_cast<TVEVConstraintDefCheck&>(Add(std::make_unique<TVEVConstraintDefCheck>()));
}
TVEVConstraintDefPrimary& TVEVConstraintDefs::AddPK() {
  return static_cast<TVEVConstraintDefPrimary&>(Add(std::make_unique<TVEVConstraintDefPrimary>()));
}
TVEVConstraintDefUnique& TVEVConstraintDefs::AddUnique() {
  return static_cast<TVEVConstraintDefUnique&>(Add(std::make_unique<TVEVConstraintDefUnique>()));
}
TVEVConstraintDefForeignKey& TVEVConstraintDefs::AddFK() {
  return static_cast<TVEVConstraintDefForeignKey&>(
      Add(std::make_unique<TVEVConstraintDefForeignKey>()));
}
TVEVConstraintDefForeignKeyAction& TVEVConstraintDefs::AddFKAction() {
  return static_cast<TVEVConstraintDefForeignKeyAction&>(
      Add(std::make_unique<TVEVConstraintDefForeignKeyAction>()));
}

// The removed member may have been the last foreign key or action, so the flags are recomputed.
void TVEVConstraintDefs::Delete(int32_t index) {
  TVEVMetaObjectDefs::Delete(index);
  RecalcFlags();
}

// Resets both flags to false, as the collection is now empty.
void TVEVConstraintDefs::Clear() {
  TVEVMetaObjectDefs::Clear();
  RecalcFlags();
}

// Without the self check, Clear would empty the source before anything was copied.
void TVEVConstraintDefs::Assign(const TVEVMetaObjectDefs& source) {
  if (&source == this) return;
  Clear();
  for (int32_t i = 0; i < source.Count(); ++i) {
    const auto* member = dynamic_cast<const TVEVConstraintDef*>(source.GetDef(i));
    if (!member) throw EVEVException(err::ConstraintCopyKindUnknown);
    // Creating by the member's type gives the copy the same kind, so the kind's Assign copies
    // every field; a member that is not a constraint raises ConstraintCopyKindUnknown.
    auto copy = CreateConstraintDef(member->ConstraintType(), err::ConstraintCopyKindUnknown);
    copy->Assign(*member);
    Add(std::move(copy));
  }
}

// An index marked both primary and unique becomes a primary-key constraint; the constraint and its
// index name are both the index's name.
TVEVConstraintDefUnique* TVEVConstraintDefs::AddFromIndex(const TVEVIndexDef& index) {
  if (!index.FPrimary && !index.FUnique) return nullptr;
  TVEVConstraintDefUnique& def =
      index.FPrimary ? static_cast<TVEVConstraintDefUnique&>(AddPK()) : AddUnique();
  def.SetName(index.Name());
  def.FIndexName = index.Name();
  def.FIndexObjectID = index.ObjectID();
  // Columns get the index's field names with identifier -1; LinkObjectIds must run later to
  // resolve them.
  for (const auto& column : index.FIndexColumns) def.Columns.push_back({column.FFieldName, -1});
  return &def;
}

void TVEVConstraintDefs::ExtractForeignKeys(TVEVConstraintDefs* dest) {
  // `i` advances only past kept members: ExtractAt removes the member at `i`, so the next one
  // moves into that position.
  for (int32_t i = 0; i < Count();) {
    const auto type = GetDef(i)->ConstraintType();
    if (type != ctFK && type != ctFKAction) {
      ++i;
      continue;
    }
    auto extracted = ExtractAt(i);
    // Actions are removed without a copy; only foreign keys go to `dest`, and only when it is not
    // null.
    if (type == ctFK && dest) {
      auto copy = std::make_unique<TVEVConstraintDefForeignKey>();
      copy->Assign(*extracted);
      dest->Add(std::move(copy));
    }
  }
  // Computed once, after all removals.
  RecalcFlags();
}

void TVEVConstraintDefs::LoadMember(TVEVMetaReader& reader) {
  const uint8_t type = reader.ReadByte(err::ConstraintTypeReadFailed);
  // Values above ctFKAction are refused before anything is created, raising ConstraintTypeUnknown
  // with the number.
  if (type > ctFKAction) throw EVEVException(err::ConstraintTypeUnknown, {type});
  // The member is added before its body is read, so if reading throws it stays in the collection
  // partly read.
  auto& def = Add(CreateConstraintDef(type, err::ConstraintTypeUnknown));
  def.LoadFromStream(reader);
}

void TVEVConstraintDefs::LoadFromStream(TVEVMetaReader& reader) {
  // The scope-exit guard also runs when reading throws, so the flags match the members read up to
  // the failure.
  TVEVScopeExit recalc([this] { RecalcFlags(); });  // the flags follow whatever was read
  TVEVMetaObjectDefs::LoadFromStream(reader);
}

void TVEVConstraintDefs::SaveToStream(TVEVMetaWriter& writer) const {
  // Count, then per member its type byte and body: the layout LoadMember expects.
  writer.WriteInt32(Count(), err::MetaListCountWriteFailed);
  for (int32_t i = 0; i < Count(); ++i) {
    writer.WriteByte(GetDef(i)->ConstraintType(), err::ConstraintTypeWriteFailed);
    GetDef(i)->SaveToStream(writer);
  }
}

void TVEVConstraintDefs::GenerateConstraintNames() {
  // The check sees the collection's current names, so a name given earlier in this loop counts as
  // taken for later members; two unnamed not-null constraints on column A thus get distinct names.
  const auto taken = [this](std::u16string_view name) { return NameTaken(name); };
  for (int32_t i = 0; i < Count(); ++i) {
    TVEVConstraintDef& def = *GetDef(i);
    // Members that already have a name keep it; only unnamed primary-key and unique constraints
    // reach the error.
    if (!def.Name().empty()) continue;
    std::u16string base;
    switch (def.ConstraintType()) {
      case ctNotNull:
        base = u"$C_NotNull$" + static_cast<TVEVConstraintDefColumn&>(def).FColumnName;
        break;
      case ctCheck:
        base = u"$C_Check$" + static_cast<TVEVConstraintDefColumn&>(def).FColumnName;
        break;
      case ctFK:
      case ctFKAction:
        base = u"FOREIGN_KEY_" + ForeignKeyNameTail();
        break;
      default:
        throw EVEVException(err::ConstraintNameKindUnknown);
    }
    def.SetName(UniqueName(base, taken));
  }
}

void TVEVConstraintDefs::LinkObjectIds(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) {
  // Stops at the first constraint that fails to link; the ones before it keep their new
  // identifiers.
  for (int32_t i = 0; i < Count(); ++i) GetDef(i)->LinkObjectId(fields, indexes);
}

TVEVConstraintDefForeignKeyAction& TVEVConstraintDefs::AddForeignKeyAction(
    const TVEVConstraintDefForeignKey& fk, std::u16string_view childTableName,
    int32_t childTableObjectId, int32_t newObjectId) {
  // A key named FK1 gives FK1_Action; while that is taken, a new FK1_Action_ plus tail is tried
  // until a free name is found.
  std::u16string name = fk.Name() + u"_Action";
  while (NameTaken(name)) name = fk.Name() + u"_Action_" + ForeignKeyNameTail();
  auto action = std::make_unique<TVEVConstraintDefForeignKeyAction>();
  action->SetName(name);
  action->SetObjectID(newObjectId);
  // The key's columns are copied with their identifiers, which refer to fields of the child table.
  action->Columns = fk.Columns;
  action->FDeleteAction = fk.FDeleteAction;
  action->FUpdateAction = fk.FUpdateAction;
  action->FMatchType = fk.FMatchType;
  // The action lives in the parent table, so its referenced table is the child table and its
  // referenced key is `fk` itself.
  action->FReferencedTableName.assign(childTableName);
  action->FReferencedTableObjectID = childTableObjectId;
  action->FReferencedFKName = fk.Name();
  action->FReferencedFKObjectID = fk.ObjectID();
  return static_cast<TVEVConstraintDefForeignKeyAction&>(Add(std::move(action)));
}

}  // namespace vev
