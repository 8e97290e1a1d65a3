// Constraint definitions: not-null, check, unique, primary key, foreign key and the action
// constraint a foreign key leaves in its parent table.
//
// A foreign key lives in the child table; its companion action constraint lives in the
// referenced (parent) table and names the foreign key it serves, so that deleting or updating a
// parent record can cascade. Constraint columns and indexes are bound to object identifiers
// (LinkObjectId), not to positions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/types/meta_object_defs.h"
#include "engine/types/variant.h"

namespace vev {

class TVEVFieldDefs;
class TVEVIndexDef;
class TVEVIndexDefs;

enum TVEVConstraintType : uint8_t {
  ctPK = 0,
  ctFK = 1,
  ctUnique = 2,
  ctNotNull = 3,
  ctCheck = 4,
  ctFKAction = 5,
};

enum TVEVConstraintForeignKeyAction : uint8_t {
  cfkaDefault = 0,
  cfkaCascade = 1,
  cfkaSetNull = 2,
  cfkaSetDefault = 3,
  cfkaNoAction = 4,
};

enum TVEVConstraintForeignKeyMatchType : uint8_t {
  cfkmtDefault = 0,
  cfkmtFull = 1,
  cfkmtPartial = 2,
};

struct TVEVConstraintColumn {
  std::u16string ColumnName;
  int32_t ColumnObjectID = -1;
  bool operator==(const TVEVConstraintColumn&) const = default;
};

class TVEVConstraintDef : public TVEVMetaObjectDef {
 public:
  explicit TVEVConstraintDef(TVEVConstraintType type) : FConstraintType(type) {}
  void Assign(const TVEVMetaObjectDef& source) override;
  TVEVConstraintType ConstraintType() const { return FConstraintType; }
  // Binds names to identifiers of the table's fields and indexes (see each kind).
  virtual void LinkObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) = 0;

 private:
  TVEVConstraintType FConstraintType;
};

// Shared by not-null and check: one column.
class TVEVConstraintDefColumn : public TVEVConstraintDef {
 public:
  using TVEVConstraintDef::TVEVConstraintDef;
  void Assign(const TVEVMetaObjectDef& source) override;
  void SetNames(std::u16string_view columnName) { FColumnName.assign(columnName); }
  // Resolves the column ("Field '%s' not found", ColumnConstraintFieldNotFound).
  void LinkObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) override;

  std::u16string FColumnName;
  int32_t FColumnObjectID = -1;
};

class TVEVConstraintDefNotNull : public TVEVConstraintDefColumn {
 public:
  TVEVConstraintDefNotNull() : TVEVConstraintDefColumn(ctNotNull) {}
  // After the header: ColumnObjectID Int32 | ColumnName wide string
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefNotNull>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefNotNull"; }
};

class TVEVConstraintDefCheck : public TVEVConstraintDefColumn {
 public:
  TVEVConstraintDefCheck() : TVEVConstraintDefColumn(ctCheck) {}
  void Assign(const TVEVMetaObjectDef& source) override;
  // After the header: ColumnObjectID Int32 | ColumnName wide string | MinValue value |
  // MaxValue value
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefCheck>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefCheck"; }

  TVEVVariant FMinValue;
  TVEVVariant FMaxValue;
};

class TVEVConstraintDefUnique : public TVEVConstraintDef {
 public:
  TVEVConstraintDefUnique() : TVEVConstraintDef(ctUnique) {}
  void Assign(const TVEVMetaObjectDef& source) override;
  // After the header: IndexObjectID Int32 | IndexName wide string | column count Int32 |
  // per column: ColumnObjectID Int32 | ColumnName wide string
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefUnique>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefUnique"; }
  // Resolves the index ("Index '%s' not found", UniqueConstraintIndexNotFound unique /
  // PrimaryConstraintIndexNotFound primary) and each column
  // ("Field '%s' not found", UniqueConstraintColumnNotFound unique /
  // PrimaryConstraintColumnNotFound primary).
  void LinkObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) override;

  std::u16string FIndexName;
  int32_t FIndexObjectID = -1;
  std::vector<TVEVConstraintColumn> Columns;

 protected:
  explicit TVEVConstraintDefUnique(TVEVConstraintType type) : TVEVConstraintDef(type) {}
};

class TVEVConstraintDefPrimary : public TVEVConstraintDefUnique {
 public:
  TVEVConstraintDefPrimary() : TVEVConstraintDefUnique(ctPK) {}
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefPrimary>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefPrimary"; }
};

class TVEVConstraintDefForeignKeyAction : public TVEVConstraintDef {
 public:
  TVEVConstraintDefForeignKeyAction() : TVEVConstraintDef(ctFKAction) {}
  void Assign(const TVEVMetaObjectDef& source) override;
  // After the header: ReferencedTableName wide string | ReferencedTableObjectID Int32 |
  // ReferencedFKName wide string | ReferencedFKObjectID Int32 | DeleteAction byte |
  // UpdateAction byte | MatchType byte | column count Int32 |
  // per column: ColumnObjectID Int32 | ColumnName wide string
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefForeignKeyAction>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefForeignKeyAction"; }
  // Action columns belong to the other table: nothing to link.
  void LinkObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) override;

  std::u16string FReferencedTableName;
  int32_t FReferencedTableObjectID = -1;
  std::u16string FReferencedFKName;
  int32_t FReferencedFKObjectID = -1;
  TVEVConstraintForeignKeyAction FDeleteAction = cfkaDefault;
  TVEVConstraintForeignKeyAction FUpdateAction = cfkaDefault;
  TVEVConstraintForeignKeyMatchType FMatchType = cfkmtDefault;
  std::vector<TVEVConstraintColumn> Columns;

 protected:
  explicit TVEVConstraintDefForeignKeyAction(TVEVConstraintType type) : TVEVConstraintDef(type) {}
};

// Here the referenced table is the parent table.
class TVEVConstraintDefForeignKey : public TVEVConstraintDefForeignKeyAction {
 public:
  TVEVConstraintDefForeignKey() : TVEVConstraintDefForeignKeyAction(ctFK) {}
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVConstraintDefForeignKey>();
  }
  const char* ClassName() const override { return "TVEVConstraintDefForeignKey"; }
  // Resolves each column ("Field '%s' not found", ForeignKeyColumnNotFound).
  void LinkObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes) override;
};

// Constraints of several kinds. Stored as: count Int32, then per constraint its type byte and
// the form of its kind.
class TVEVConstraintDefs : public TVEVMetaObjectDefs {
 public:
  const char* ClassName() const override { return "TVEVConstraintDefs"; }
  // Reading recomputes both foreign-key flags; a type byte outside 0..5 raises "Unknown
  // Constraint Type: '%d'" (ConstraintTypeUnknown).
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  // Clears, resets both flags and adds a copy of each source member (no duplicate test).
  void Assign(const TVEVMetaObjectDefs& source) override;
  // Frees the member and recomputes both flags.
  void Delete(int32_t index) override;
  void Clear() override;

  TVEVConstraintDef* GetDef(int32_t index) const {
    return static_cast<TVEVConstraintDef*>(TVEVMetaObjectDefs::GetDef(index));
  }
  TVEVConstraintDef* GetDefByName(std::u16string_view name) const {
    return static_cast<TVEVConstraintDef*>(TVEVMetaObjectDefs::GetDefByName(name));
  }
  // Appends (and owns) a constraint of any kind; the flags follow.
  TVEVConstraintDef& Add(std::unique_ptr<TVEVConstraintDef> def);

  TVEVConstraintDefNotNull& AddNotNull();
  TVEVConstraintDefCheck& AddCheck();
  TVEVConstraintDefPrimary& AddPK();
  TVEVConstraintDefUnique& AddUnique();
  TVEVConstraintDefForeignKey& AddFK();
  TVEVConstraintDefForeignKeyAction& AddFKAction();

  // The primary-key or unique constraint an index stands for: it takes the index's name,
  // columns and identifier. An index that is neither primary nor unique makes none (nullptr).
  TVEVConstraintDefUnique* AddFromIndex(const TVEVIndexDef& index);

  // Removes every foreign key and foreign-key action from this collection; copies of the
  // foreign keys are added to `dest` when it is given.
  void ExtractForeignKeys(TVEVConstraintDefs* dest);

  // Names every unnamed constraint: "$C_NotNull$" + column, "$C_Check$" + column, or a
  // "FOREIGN_KEY_..." name for foreign keys and actions; a name already taken gets a random
  // decimal tail. An unnamed primary-key or unique constraint raises "Not implemented yet"
  // (ConstraintNameKindUnknown).
  void GenerateConstraintNames();
  // Links every constraint to the table's fields and indexes.
  void LinkObjectIds(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes);
  // Adds the action companion of a foreign key of the child table `childTableName`: named
  // after the foreign key + "_Action" (or "_Action_" + a random tail while taken), with the
  // key's columns, actions and match type, and the identifier `newObjectId`.
  TVEVConstraintDefForeignKeyAction& AddForeignKeyAction(const TVEVConstraintDefForeignKey& fk,
                                                         std::u16string_view childTableName,
                                                         int32_t childTableObjectId,
                                                         int32_t newObjectId);

  bool ForeignKeysExists() const { return FForeignKeysExists; }
  bool ForeignKeysActionsExists() const { return FForeignKeysActionsExists; }
  bool ForeignKeysActionsUpdateExists() const;
  bool ForeignKeysActionsDeleteExists() const;

 protected:
  bool Accepts(const TVEVMetaObjectDef& def) const override {
    return dynamic_cast<const TVEVConstraintDef*>(&def) != nullptr;
  }
  void LoadMember(TVEVMetaReader& reader) override;

 private:
  void RecalcFlags();
  bool NameTaken(std::u16string_view name) const { return GetDefNumberByName(name) >= 0; }

  bool FForeignKeysExists = false;
  bool FForeignKeysActionsExists = false;
};

// Creates an empty constraint of a kind; raises `unknown` (with the number) for other values.
std::unique_ptr<TVEVConstraintDef> CreateConstraintDef(uint8_t type, const TVEVErrorDef& unknown);

}  // namespace vev
