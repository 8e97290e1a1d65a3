// View definitions, kept per database. A view's query is SQL text and is not interpreted here;
// the names of the tables and views it reads are kept so that dropping one of them can find
// the views that depend on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/types/meta_object_defs.h"
#include "engine/types/metadata_stream.h"

namespace vev {

class TVEVViewDef : public TVEVMetaObjectDef {
 public:
  TVEVViewDef() = default;
  // Builds a view from its parts; the creation date is the current moment. Without column
  // names the list stays empty.
  TVEVViewDef(std::u16string_view aName, std::u16string_view aSelectStatement,
              const TVEVObjectNameArray& aChildrenNames,
              const std::optional<TVEVObjectNameArray>& aColumnNames, bool aCheckOption,
              std::u16string_view aComment);

  void Assign(const TVEVMetaObjectDef& source) override;
  // Stored form after the header:
  //   SelectStatement wide string | Comment wide string | WithCheckOption flag |
  //   ChildrenNames name list | ColumnNames name list
  // The creation date and the children's checksums are not stored.
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVViewDef>();
  }
  const char* ClassName() const override { return "TVEVViewDef"; }

  // True when the view reads the named table or view (checksum, then name).
  bool FindChild(std::u16string_view name) const;

  const TVEVObjectNameArray& ChildrenNames() const { return FChildrenNames; }
  void SetChildrenNames(const TVEVObjectNameArray& names);
  const std::vector<uint32_t>& ChildrenCRC() const { return FChildrenCRC; }

  std::u16string FSelectStatement;
  std::u16string FComment;
  bool FWithCheckOption = false;
  TVEVObjectNameArray FColumnNames;
  double FCreationDate = 0;  // days since 30 December 1899, local time

 private:
  TVEVObjectNameArray FChildrenNames;
  std::vector<uint32_t> FChildrenCRC;
};

class TVEVViewDefs : public TVEVTypedDefs<TVEVViewDef> {
 public:
  const char* ClassName() const override { return "TVEVViewDefs"; }
  // True when some view reads the named object.
  bool FindChildren(std::u16string_view name) const;
  // Removes (and frees) every view that reads the named object.
  void DeleteChildren(std::u16string_view name);
};

// The current local moment as a calendar date-time (days since 30 December 1899).
double VEVNow();

}  // namespace vev
