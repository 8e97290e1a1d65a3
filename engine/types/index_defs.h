// Index definitions: key columns (by field name), uniqueness, the primary flag and the root
// page of the B-tree. Temporary indexes live only in memory: they are left out when the list is
// saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/types/meta_object_defs.h"

namespace vev {

using TVEVStringList = std::vector<std::u16string>;

enum TVEVIndexType : uint8_t { itBTree = 0, itAnotherOne = 1 };

struct TVEVIndexColumn {
  TVEVIndexColumn() = default;
  explicit TVEVIndexColumn(std::u16string_view fieldName, bool descending = false,
                           bool caseInsensitive = false)
      : FDescending(descending), FCaseInsensitive(caseInsensitive) {
    SetFieldName(fieldName);
  }
  void SetFieldName(std::u16string_view name);

  std::u16string FFieldName;
  uint32_t FNameCRC = 0;  // checksum of the upper-cased field name
  bool FDescending = false;
  bool FCaseInsensitive = false;
};

class TVEVIndexDef : public TVEVMetaObjectDef {
 public:
  void Assign(const TVEVMetaObjectDef& source) override;
  // Stored form after the header:
  //   IndexType byte | Unique byte | Primary byte | column count Int32 | RootPageNo Int32 |
  //   columns: FieldName wide string | Descending byte | CaseInsensitive byte
  // Temporary is not stored and reads as false.
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVIndexDef>();
  }
  const char* ClassName() const override { return "TVEVIndexDef"; }

  int32_t ColumnCount() const { return static_cast<int32_t>(FIndexColumns.size()); }
  // Growing appends empty columns; shrinking drops the last ones.
  void SetColumnCount(int32_t count);
  TVEVIndexColumn& GetIndexColumn(int32_t index);
  const TVEVIndexColumn& GetIndexColumn(int32_t index) const;
  // Position of the column on that field, -1 if none.
  int32_t FindField(std::u16string_view fieldName) const;
  // One column per name. A column is descending exactly when its direction entry is "DESC",
  // case-insensitive exactly when its case entry is "NO_CASE". The lists must be of equal
  // length ("Error - different lists length. L1 = %d, L2 = %d", IndexColumnsAscDescLengthDiffers /
  // IndexColumnsCaseLengthDiffers).
  void AssignByNames(const TVEVStringList& fieldNames, const TVEVStringList& ascDescList,
                     const TVEVStringList& caseSensitivityList);

  TVEVIndexType FIndexType = itBTree;
  std::vector<TVEVIndexColumn> FIndexColumns;
  bool FUnique = false;
  bool FPrimary = false;
  int32_t FRootPageNo = -1;
  bool FTemporary = false;
};

class TVEVIndexDefs : public TVEVTypedDefs<TVEVIndexDef> {
 public:
  const char* ClassName() const override { return "TVEVIndexDefs"; }
  // Writes the number of non-temporary definitions, then those definitions.
  void SaveToStream(TVEVMetaWriter& writer) const override;

  virtual TVEVIndexDef* GetIndexDef(int32_t index) const { return GetDef(index); }
  virtual void SetIndexDef(int32_t index, std::unique_ptr<TVEVIndexDef> def) {
    SetDef(index, std::move(def));
  }
  // ObjectID of the first index whose leading columns match, -1 if none. For position k the
  // names must be equal ignoring case; direction "ASC" / "DESC" and case "CASE" / "NO_CASE"
  // require that kind of column, any other entry accepts both. All three lists must be given
  // ("Nil pointer occured": Index...Nil) and of equal length (IndexSetColumns...LengthDiffers).
  int32_t FindIndex(const TVEVStringList* fieldNames, const TVEVStringList* ascDescList,
                    const TVEVStringList* caseSensitivityList) const;
  bool IsIndexExists(const TVEVStringList* fieldNames, const TVEVStringList* ascDescList,
                     const TVEVStringList* caseSensitivityList) const {
    return FindIndex(fieldNames, ascDescList, caseSensitivityList) != -1;
  }
  TVEVIndexDef* FindPrimaryIndex() const;
  TVEVIndexDef* GetIndexDefByName(std::u16string_view name) const { return GetDefByName(name); }
};

}  // namespace vev
