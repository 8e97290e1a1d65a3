/*
 * Implements the common header of every metadata definition (name, name checksum, object
 * identifier) and the ordered list that owns such definitions. A definition keeps its name and
 * checksum in step, so look-ups reject on the checksum first and confirm with a name comparison.
 * The list owns its members through unique_ptr, lets Accepts vet every insertion or replacement,
 * and answers look-ups by linear scan in position order. Loading a list clears it, reads a count
 * and builds each member through InternalAddCreated before that member reads its own stream;
 * saving writes GetCount and then each member.
 */
#include "engine/types/meta_object_defs.h"

#include <algorithm>
#include <typeinfo>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"

namespace vev {

// ---- TVEVMetaObjectDef ----

void TVEVMetaObjectDef::SetName(std::u16string_view name) {
  // The checksum is rebuilt on every rename so that HasName and the list's checksum look-ups never
  // see a stale value for the new name.
  FName.assign(name);
  FNameCRC = NameChecksum(FName);
}

bool TVEVMetaObjectDef::HasName(std::u16string_view name, uint32_t crc) const {
  // The integer compare rejects most candidates cheaply; SameName then confirms the hit, so a
  // checksum collision between two different names is not a match.
  return FNameCRC == crc && SameName(FName, name);
}

void TVEVMetaObjectDef::CheckAssignSource(const TVEVMetaObjectDef& source) const {
  // typeid compares exact dynamic types, so a source of a further-derived kind is rejected even
  // though it would cast to this one.
  if (typeid(source) != typeid(*this)) {
    throw EVEVException(err::MetaObjectAssignKindMismatch, {source.ClassName(), ClassName()});
  }
}

void TVEVMetaObjectDef::Assign(const TVEVMetaObjectDef& source) {
  CheckAssignSource(source);
  FName = source.FName;
  // The stored checksum is copied rather than recomputed; it is valid because the source keeps it
  // in step with its name through SetName.
  FNameCRC = source.FNameCRC;
  FObjectID = source.FObjectID;
}

void TVEVMetaObjectDef::LoadFromStream(TVEVMetaReader& reader) {
  // Only the name travels in the stream; going through SetName rebuilds the checksum from the
  // loaded text.
  SetName(reader.ReadWideString(err::MetaHeaderNameReadFailed));
  FObjectID = reader.ReadInt32(err::MetaHeaderIdReadFailed);
}

void TVEVMetaObjectDef::SaveToStream(TVEVMetaWriter& writer) const {
  writer.WriteWideString(FName, err::MetaHeaderNameWriteFailed);
  writer.WriteInt32(FObjectID, err::MetaHeaderIdWriteFailed);
}

std::unique_ptr<TVEVMetaObjectDef> TVEVMetaObjectDef::Clone() const {
  // CreateEmpty must return the same dynamic kind, otherwise the Assign below raises through
  // CheckAssignSource.
  auto copy = CreateEmpty();
  copy->Assign(*this);
  return copy;
}

// ---- TVEVMetaObjectDefs ----

TVEVMetaObjectDef& TVEVMetaObjectDefs::InternalAddCreated() {
  // The base list has no member kind to create; typed collections override this with their own
  // factory.
  throw EVEVException(err::MetaObjectMethodNotOverridden, {"InternalAddCreated", ClassName()});
}

void TVEVMetaObjectDefs::CheckIndex(int32_t index) const {
  // Valid positions are 0 to size-1, so on an empty list every index raises.
  if (index < 0 || index >= static_cast<int32_t>(FDefsList.size())) {
    throw EVEVException(err::MetaListIndexOutOfBounds, {index});
  }
}

TVEVMetaObjectDef& TVEVMetaObjectDefs::AddDef(std::unique_ptr<TVEVMetaObjectDef> def) {
  // Appending is an insert at position size, which InsertDef allows but CheckIndex would not.
  return InsertDef(static_cast<int32_t>(FDefsList.size()), std::move(def));
}

TVEVMetaObjectDef& TVEVMetaObjectDefs::InsertDef(int32_t index,
                                                 std::unique_ptr<TVEVMetaObjectDef> def) {
  // Unlike CheckIndex, the upper bound is inclusive here so that index == size appends.
  if (index < 0 || index > static_cast<int32_t>(FDefsList.size())) {
    throw EVEVException(err::MetaListIndexOutOfBounds, {index});
  }
  // A null pointer is reported with the class name "nil" rather than being dereferenced.
  if (!def || !Accepts(*def)) {
    throw EVEVException(err::MetaListAddKindMismatch,
                        {def ? def->ClassName() : "nil", ClassName()});
  }
  // The reference is taken before the move; it stays valid because the object lives on the heap
  // and only the owning pointer moves into the vector.
  auto& ref = *def;
  FDefsList.insert(FDefsList.begin() + index, std::move(def));
  return ref;
}

void TVEVMetaObjectDefs::SetDefAt(int32_t index, std::unique_ptr<TVEVMetaObjectDef> def) {
  CheckIndex(index);
  if (!def || !Accepts(*def)) {
    throw EVEVException(err::MetaListAddKindMismatch,
                        {def ? def->ClassName() : "nil", ClassName()});
  }
  // Overwriting the unique_ptr frees the member that held this position.
  FDefsList[index] = std::move(def);
}

std::unique_ptr<TVEVMetaObjectDef> TVEVMetaObjectDefs::ExtractAt(int32_t index) {
  CheckIndex(index);
  auto def = std::move(FDefsList[index]);
  FDefsList.erase(FDefsList.begin() + index);
  return def;
}

// The extracted owner is discarded at once, which frees the member.
void TVEVMetaObjectDefs::Delete(int32_t index) { ExtractAt(index); }

void TVEVMetaObjectDefs::Move(int32_t curIndex, int32_t newIndex) {
  // Equal positions return before any bounds check, so Move(n, n) never raises, even for an
  // out-of-range n.
  if (curIndex == newIndex) return;
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  // After the erase, newIndex is a position in the shortened list: with [A,B,C], Move(0,2) erases
  // A to get [B,C] and inserts at 2 to give [B,C,A]; newIndex never exceeds size-1, so the insert
  // stays in range.
  auto def = std::move(FDefsList[curIndex]);
  FDefsList.erase(FDefsList.begin() + curIndex);
  FDefsList.insert(FDefsList.begin() + newIndex, std::move(def));
}

void TVEVMetaObjectDefs::Clear() { FDefsList.clear(); }

TVEVMetaObjectDef* TVEVMetaObjectDefs::GetDef(int32_t index) const {
  CheckIndex(index);
  return FDefsList[index].get();
}

int32_t TVEVMetaObjectDefs::GetDefNumberByName(std::u16string_view name) const {
  // The checksum is computed once for the whole scan, and each member's HasName compares against
  // it.
  const uint32_t crc = NameChecksum(name);
  for (size_t i = 0; i < FDefsList.size(); ++i) {
    if (FDefsList[i]->HasName(name, crc)) return static_cast<int32_t>(i);
  }
  return -1;
}

// Matches on the checksum alone, with no name confirmation, and returns the first hit.
int32_t TVEVMetaObjectDefs::GetDefNumberByCRC(uint32_t crc) const {
  for (size_t i = 0; i < FDefsList.size(); ++i) {
    if (FDefsList[i]->NameCRC() == crc) return static_cast<int32_t>(i);
  }
  return -1;
}

TVEVMetaObjectDef* TVEVMetaObjectDefs::GetDefByName(std::u16string_view name) const {
  const int32_t i = GetDefNumberByName(name);
  return i < 0 ? nullptr : FDefsList[i].get();
}

// Returns the first match, so asking for -1 finds the first member that has not been given an
// identifier yet.
int32_t TVEVMetaObjectDefs::GetDefNumberByObjectId(int32_t objectId) const {
  for (size_t i = 0; i < FDefsList.size(); ++i) {
    if (FDefsList[i]->ObjectID() == objectId) return static_cast<int32_t>(i);
  }
  return -1;
}

TVEVMetaObjectDef* TVEVMetaObjectDefs::GetDefByObjectId(int32_t objectId) const {
  const int32_t i = GetDefNumberByObjectId(objectId);
  return i < 0 ? nullptr : FDefsList[i].get();
}

int32_t TVEVMetaObjectDefs::MaxObjectId() const {
  // Starting at -1 makes an empty list answer -1.
  int32_t result = -1;
  for (const auto& def : FDefsList) result = std::max(result, def->ObjectID());
  return result;
}

void TVEVMetaObjectDefs::Assign(const TVEVMetaObjectDefs& source) {
  // Without this guard, Clear would destroy the very members about to be copied.
  if (&source == this) return;
  Clear();
  for (const auto& member : source.FDefsList) {
    // The check runs against members already copied into this list, so a name repeated in the
    // source raises; copies made before that point remain.
    if (GetDefNumberByName(member->Name()) >= 0) {
      throw EVEVException(err::DuplicateFieldName, {Utf16ToUtf8(member->Name())});
    }
    // The new member is of this collection's kind, so the member's Assign raises if the source
    // member is of a different kind.
    InternalAddCreated().Assign(*member);
  }
}

void TVEVMetaObjectDefs::LoadMember(TVEVMetaReader& reader) {
  InternalAddCreated().LoadFromStream(reader);
}

void TVEVMetaObjectDefs::LoadFromStream(TVEVMetaReader& reader) {
  Clear();
  // The count read is kept in FLoadedItemCount even when a later member fails to load.
  FLoadedItemCount = reader.ReadCount(err::MetaListCountReadFailed);
  for (int32_t i = 0; i < FLoadedItemCount; ++i) LoadMember(reader);
}

void TVEVMetaObjectDefs::SaveToStream(TVEVMetaWriter& writer) const {
  // The count comes from the virtual GetCount, so a derived collection's count is what gets
  // written ahead of the members.
  writer.WriteInt32(GetCount(), err::MetaListCountWriteFailed);
  for (const auto& def : FDefsList) def->SaveToStream(writer);
}

}  // namespace vev
