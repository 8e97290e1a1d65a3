#include "engine/types/constraint_defs.h"

#include "engine/base/exception.h"
#include "engine/types/field_defs.h"
#include "engine/types/generated_names.h"
#include "engine/types/index_defs.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"

namespace vev {
namespace {

int32_t ResolveField(const TVEVFieldDefs& fields, const std::u16string& name, int code) {
  const TVEVFieldDef* field = fields.GetFieldDefByName(name);
  if (!field) throw EVEVException(code, "Field '%s' not found", {Utf16ToUtf8(name)});
  return field->ObjectID();
}

void LinkColumns(std::vector<TVEVConstraintColumn>& columns, const TVEVFieldDefs& fields,
                 int code) {
  for (auto& column : columns)
    column.ColumnObjectID = ResolveField(fields, column.ColumnName, code);
}

// Column list: count Int32, then per column {ColumnObjectID Int32, ColumnName wide string}.
void LoadColumns(TVEVMetaReader& reader, std::vector<TVEVConstraintColumn>& columns, int countCode,
                 int idCode, int nameCode) {
  columns.clear();
  const int32_t count = reader.ReadCount(countCode);
  for (int32_t i = 0; i < count; ++i) {
    TVEVConstraintColumn column;
    column.ColumnObjectID = reader.ReadInt32(idCode);
    column.ColumnName = reader.ReadWideString(nameCode);
    columns.push_back(std::move(column));
  }
}

void SaveColumns(TVEVMetaWriter& writer, const std::vector<TVEVConstraintColumn>& columns,
                 int countCode, int idCode, int nameCode) {
  writer.WriteInt32(static_cast<int32_t>(columns.size()), countCode);
  for (const auto& column : columns) {
    writer.WriteInt32(column.ColumnObjectID, idCode);
    writer.WriteWideString(column.ColumnName, nameCode);
  }
}

}  // namespace

std::unique_ptr<TVEVConstraintDef> CreateConstraintDef(uint8_t type, int code) {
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
      throw EVEVException(code, "Not implemented yet");
  }
}

// ---- single constraints ----

void TVEVConstraintDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  FConstraintType = static_cast<const TVEVConstraintDef&>(source).FConstraintType;
}

void TVEVConstraintDefColumn::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDef::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefColumn&>(source);
  FColumnName = s.FColumnName;
  FColumnObjectID = s.FColumnObjectID;
}

void TVEVConstraintDefColumn::LinkObjectId(const TVEVFieldDefs& fields,
                                           const TVEVIndexDefs& /*indexes*/) {
  FColumnObjectID = ResolveField(fields, FColumnName, 30027);
}

void TVEVConstraintDefNotNull::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FColumnObjectID = reader.ReadInt32(10251);
  FColumnName = reader.ReadWideString(10256);
}

void TVEVConstraintDefNotNull::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FColumnObjectID, 10242);
  writer.WriteWideString(FColumnName, 10247);
}

void TVEVConstraintDefCheck::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDefColumn::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefCheck&>(source);
  FMinValue.Assign(&s.FMinValue, true);
  FMaxValue.Assign(&s.FMaxValue, true);
}

void TVEVConstraintDefCheck::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FColumnObjectID = reader.ReadInt32(10232);
  FColumnName = reader.ReadWideString(10237);
  FMinValue.LoadFromStream(reader);
  FMaxValue.LoadFromStream(reader);
}

void TVEVConstraintDefCheck::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FColumnObjectID, 10229);
  writer.WriteWideString(FColumnName, 10225);
  FMinValue.SaveToStream(writer);
  FMaxValue.SaveToStream(writer);
}

void TVEVConstraintDefUnique::Assign(const TVEVMetaObjectDef& source) {
  TVEVConstraintDef::Assign(source);
  const auto& s = static_cast<const TVEVConstraintDefUnique&>(source);
  FIndexName = s.FIndexName;
  FIndexObjectID = s.FIndexObjectID;
  Columns = s.Columns;
}

void TVEVConstraintDefUnique::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FIndexObjectID = reader.ReadInt32(30317);
  FIndexName = reader.ReadWideString(30396);
  LoadColumns(reader, Columns, 30309, 30310, 30311);
}

void TVEVConstraintDefUnique::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteInt32(FIndexObjectID, 30318);
  writer.WriteWideString(FIndexName, 30400);
  SaveColumns(writer, Columns, 30394, 30395, 30397);
}

void TVEVConstraintDefUnique::LinkObjectId(const TVEVFieldDefs& fields,
                                           const TVEVIndexDefs& indexes) {
  const bool primary = ConstraintType() == ctPK;
  const TVEVIndexDef* index = indexes.GetIndexDefByName(FIndexName);
  if (!index) {
    throw EVEVException(primary ? 30326 : 30325, "Index '%s' not found", {Utf16ToUtf8(FIndexName)});
  }
  FIndexObjectID = index->ObjectID();
  LinkColumns(Columns, fields, primary ? 30332 : 30331);
}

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

void TVEVConstraintDefForeignKeyAction::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FReferencedTableName = reader.ReadWideString(11398);
  FReferencedTableObjectID = reader.ReadInt32(11400);
  FReferencedFKName = reader.ReadWideString(11439);
  FReferencedFKObjectID = reader.ReadInt32(11441);
  FDeleteAction = static_cast<TVEVConstraintForeignKeyAction>(reader.ReadByte(11402));
  FUpdateAction = static_cast<TVEVConstraintForeignKeyAction>(reader.ReadByte(11403));
  FMatchType = static_cast<TVEVConstraintForeignKeyMatchType>(reader.ReadByte(11401));
  LoadColumns(reader, Columns, 11404, 11405, 11406);
}

void TVEVConstraintDefForeignKeyAction::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteWideString(FReferencedTableName, 11408);
  writer.WriteInt32(FReferencedTableObjectID, 11410);
  writer.WriteWideString(FReferencedFKName, 11436);
  writer.WriteInt32(FReferencedFKObjectID, 11438);
  writer.WriteByte(FDeleteAction, 11412);
  writer.WriteByte(FUpdateAction, 11413);
  writer.WriteByte(FMatchType, 11411);
  SaveColumns(writer, Columns, 11414, 11415, 11416);
}

void TVEVConstraintDefForeignKeyAction::LinkObjectId(const TVEVFieldDefs& /*fields*/,
                                                     const TVEVIndexDefs& /*indexes*/) {}

void TVEVConstraintDefForeignKey::LinkObjectId(const TVEVFieldDefs& fields,
                                               const TVEVIndexDefs& /*indexes*/) {
  LinkColumns(Columns, fields, 11419);
}

// ---- the collection ----

void TVEVConstraintDefs::RecalcFlags() {
  FForeignKeysExists = false;
  FForeignKeysActionsExists = false;
  for (const auto& def : FDefsList) {
    const auto type = static_cast<const TVEVConstraintDef&>(*def).ConstraintType();
    if (type == ctFK) FForeignKeysExists = true;
    if (type == ctFKAction) FForeignKeysActionsExists = true;
  }
}

bool TVEVConstraintDefs::ForeignKeysActionsUpdateExists() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->ConstraintType() == ctFKAction &&
        static_cast<const TVEVConstraintDefForeignKeyAction*>(GetDef(i))->FUpdateAction !=
            cfkaNoAction)
      return true;
  }
  return false;
}

bool TVEVConstraintDefs::ForeignKeysActionsDeleteExists() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->ConstraintType() == ctFKAction &&
        static_cast<const TVEVConstraintDefForeignKeyAction*>(GetDef(i))->FDeleteAction !=
            cfkaNoAction)
      return true;
  }
  return false;
}

TVEVConstraintDef& TVEVConstraintDefs::Add(std::unique_ptr<TVEVConstraintDef> def) {
  auto& added = static_cast<TVEVConstraintDef&>(AddDef(std::move(def)));
  if (added.ConstraintType() == ctFK) FForeignKeysExists = true;
  if (added.ConstraintType() == ctFKAction) FForeignKeysActionsExists = true;
  return added;
}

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

void TVEVConstraintDefs::Delete(int32_t index) {
  TVEVMetaObjectDefs::Delete(index);
  RecalcFlags();
}

void TVEVConstraintDefs::Clear() {
  TVEVMetaObjectDefs::Clear();
  RecalcFlags();
}

void TVEVConstraintDefs::Assign(const TVEVMetaObjectDefs& source) {
  if (&source == this) return;
  Clear();
  for (int32_t i = 0; i < source.Count(); ++i) {
    const auto* member = dynamic_cast<const TVEVConstraintDef*>(source.GetDef(i));
    if (!member) throw EVEVException(30035, "Not implemented yet");
    auto copy = CreateConstraintDef(member->ConstraintType(), 30035);
    copy->Assign(*member);
    Add(std::move(copy));
  }
}

TVEVConstraintDefUnique* TVEVConstraintDefs::AddFromIndex(const TVEVIndexDef& index) {
  if (!index.FPrimary && !index.FUnique) return nullptr;
  TVEVConstraintDefUnique& def =
      index.FPrimary ? static_cast<TVEVConstraintDefUnique&>(AddPK()) : AddUnique();
  def.SetName(index.Name());
  def.FIndexName = index.Name();
  def.FIndexObjectID = index.ObjectID();
  for (const auto& column : index.FIndexColumns) def.Columns.push_back({column.FFieldName, -1});
  return &def;
}

void TVEVConstraintDefs::ExtractForeignKeys(TVEVConstraintDefs* dest) {
  for (int32_t i = 0; i < Count();) {
    const auto type = GetDef(i)->ConstraintType();
    if (type != ctFK && type != ctFKAction) {
      ++i;
      continue;
    }
    auto extracted = ExtractAt(i);
    if (type == ctFK && dest) {
      auto copy = std::make_unique<TVEVConstraintDefForeignKey>();
      copy->Assign(*extracted);
      dest->Add(std::move(copy));
    }
  }
  RecalcFlags();
}

void TVEVConstraintDefs::LoadMember(TVEVMetaReader& reader) {
  const uint8_t type = reader.ReadByte(10220);
  if (type > ctFKAction) throw EVEVException(30316, "Unknown Constraint Type: '%d'", {type});
  auto& def = Add(CreateConstraintDef(type, 30316));
  def.LoadFromStream(reader);
}

void TVEVConstraintDefs::LoadFromStream(TVEVMetaReader& reader) {
  struct FlagsGuard {  // the flags follow whatever was read, also after a failure
    TVEVConstraintDefs* self;
    ~FlagsGuard() { self->RecalcFlags(); }
  } guard{this};
  TVEVMetaObjectDefs::LoadFromStream(reader);
}

void TVEVConstraintDefs::SaveToStream(TVEVMetaWriter& writer) const {
  writer.WriteInt32(Count(), kListCountWriteCode);
  for (int32_t i = 0; i < Count(); ++i) {
    writer.WriteByte(GetDef(i)->ConstraintType(), 10219);
    GetDef(i)->SaveToStream(writer);
  }
}

void TVEVConstraintDefs::GenerateConstraintNames() {
  const auto taken = [this](std::u16string_view name) { return NameTaken(name); };
  for (int32_t i = 0; i < Count(); ++i) {
    TVEVConstraintDef& def = *GetDef(i);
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
        throw EVEVException(30038, "Not implemented yet");
    }
    def.SetName(UniqueName(base, taken));
  }
}

void TVEVConstraintDefs::LinkObjectIds(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) {
  for (int32_t i = 0; i < Count(); ++i) GetDef(i)->LinkObjectId(fields, indexes);
}

TVEVConstraintDefForeignKeyAction& TVEVConstraintDefs::AddForeignKeyAction(
    const TVEVConstraintDefForeignKey& fk, std::u16string_view childTableName,
    int32_t childTableObjectId, int32_t newObjectId) {
  std::u16string name = fk.Name() + u"_Action";
  while (NameTaken(name)) name = fk.Name() + u"_Action_" + ForeignKeyNameTail();
  auto action = std::make_unique<TVEVConstraintDefForeignKeyAction>();
  action->SetName(name);
  action->SetObjectID(newObjectId);
  action->Columns = fk.Columns;
  action->FDeleteAction = fk.FDeleteAction;
  action->FUpdateAction = fk.FUpdateAction;
  action->FMatchType = fk.FMatchType;
  action->FReferencedTableName.assign(childTableName);
  action->FReferencedTableObjectID = childTableObjectId;
  action->FReferencedFKName = fk.Name();
  action->FReferencedFKObjectID = fk.ObjectID();
  return static_cast<TVEVConstraintDefForeignKeyAction&>(Add(std::move(action)));
}

}  // namespace vev
