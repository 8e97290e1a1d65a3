/*
 * Implements view definitions and their list. Each view keeps its SQL text, comment, check-option
 * flag, column names and the names of the objects it reads, plus one checksum per read name that
 * SetChildrenNames keeps in step with the names. FindChild compares checksums first and names only
 * on a match; the list's FindChildren and DeleteChildren apply it to every view. The streams read
 * and write the fields in one fixed order after the base header, and loading rebuilds the
 * checksums instead of reading them.
 */
#include "engine/types/view_defs.h"

#include <chrono>
#include <ctime>

#include "engine/base/crc32.h"

namespace vev {

// Builds local time in days since 30 December 1899. Local seconds are Unix seconds plus the zone
// offset, 25569 is the day count from 30 December 1899 to 1 January 1970, and the milliseconds add
// a fraction of a day. Example: local Unix time 86400.5 s gives 25569 + 86400.5 / 86400 ≈
// 25570.0000058.
double VEVNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const double millis =
      static_cast<double>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  const double unixLocal = static_cast<double>(seconds) + static_cast<double>(local.tm_gmtoff);
  return 25569.0 + (unixLocal + millis / 1000.0) / 86400.0;
}

TVEVViewDef::TVEVViewDef(std::u16string_view aName, std::u16string_view aSelectStatement,
                         const TVEVObjectNameArray& aChildrenNames,
                         const std::optional<TVEVObjectNameArray>& aColumnNames, bool aCheckOption,
                         std::u16string_view aComment)
    : FSelectStatement(aSelectStatement),
      FComment(aComment),
      FWithCheckOption(aCheckOption),
      FCreationDate(VEVNow()) {
  // Goes through SetChildrenNames so that FChildrenCRC matches the names from construction on.
  SetName(aName);
  SetChildrenNames(aChildrenNames);
  if (aColumnNames) FColumnNames = *aColumnNames;
}

void TVEVViewDef::SetChildrenNames(const TVEVObjectNameArray& names) {
  FChildrenNames = names;
  FChildrenCRC.clear();
  // FChildrenCRC[i] is the checksum of FChildrenNames[i]; FindChild relies on this index pairing,
  // so the two lists must always be rebuilt together.
  for (const auto& name : FChildrenNames.Names()) FChildrenCRC.push_back(NameChecksum(name));
}

bool TVEVViewDef::FindChild(std::u16string_view name) const {
  const uint32_t crc = NameChecksum(name);
  for (size_t i = 0; i < FChildrenCRC.size(); ++i) {
    // The checksum only filters out most names cheaply; SameName confirms the match, so two
    // different names that share a checksum are not mistaken for each other.
    if (FChildrenCRC[i] == crc && SameName(FChildrenNames[i], name)) return true;
  }
  return false;
}

void TVEVViewDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  const auto& s = static_cast<const TVEVViewDef&>(source);
  FSelectStatement = s.FSelectStatement;
  FComment = s.FComment;
  FWithCheckOption = s.FWithCheckOption;
  FChildrenNames = s.FChildrenNames;
  // Copying the checksums with the names keeps their pairing without recomputing them.
  FChildrenCRC = s.FChildrenCRC;
  FColumnNames = s.FColumnNames;
  FCreationDate = s.FCreationDate;
}

void TVEVViewDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FSelectStatement = reader.ReadWideString(err::ViewSelectReadFailed);
  FComment = reader.ReadWideString(err::ViewCommentReadFailed);
  FWithCheckOption = reader.ReadFlag(err::ViewCheckOptionReadFailed);
  TVEVObjectNameArray children;
  children.LoadFromStream(reader, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
  // The stream holds no checksums, so they are rebuilt here from the names just read.
  SetChildrenNames(children);
  FColumnNames.LoadFromStream(reader, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
}

void TVEVViewDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteWideString(FSelectStatement, err::ViewSelectWriteFailed);
  writer.WriteWideString(FComment, err::ViewCommentWriteFailed);
  writer.WriteFlag(FWithCheckOption, err::ViewCheckOptionWriteFailed);
  FChildrenNames.SaveToStream(writer, err::NameListWriteFailed);
  FColumnNames.SaveToStream(writer, err::NameListWriteFailed);
}

bool TVEVViewDefs::FindChildren(std::u16string_view name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->FindChild(name)) return true;
  }
  return false;
}

void TVEVViewDefs::DeleteChildren(std::u16string_view name) {
  for (int32_t i = Count() - 1; i >= 0; --i) {
    // Walks from the end so that deleting index i does not shift the views that are still to be
    // checked.
    if (GetDef(i)->FindChild(name)) Delete(i);
  }
}

}  // namespace vev
