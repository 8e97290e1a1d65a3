// Definitions of database objects (fields, indexes, constraints, sequences, views) and the
// ordered collections that own them.
//
// Every definition carries a name (with its letter case), an object identifier (-1 until the
// database object hands one out) and the checksum of its upper-cased name. Look-ups by name go
// through the checksum and then confirm the hit by comparing the upper-cased names, so two
// different names whose checksums collide are never taken for one another.
//
// Definitions and collections carry no lock: they belong to one table object, which serialises
// writers, or to one cursor, which works on its own copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vev {

class TVEVMetaReader;
class TVEVMetaWriter;

class TVEVMetaObjectDef {
 public:
  TVEVMetaObjectDef() = default;
  virtual ~TVEVMetaObjectDef() = default;
  TVEVMetaObjectDef(const TVEVMetaObjectDef&) = delete;
  TVEVMetaObjectDef& operator=(const TVEVMetaObjectDef&) = delete;

  // Copies everything from a definition of the same kind; raises otherwise.
  virtual void Assign(const TVEVMetaObjectDef& source);
  // The header (name, identifier); derived kinds append their own fields.
  virtual void LoadFromStream(TVEVMetaReader& reader);
  virtual void SaveToStream(TVEVMetaWriter& writer) const;
  // A new, empty definition of the same kind.
  virtual std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const = 0;
  virtual const char* ClassName() const = 0;

  std::unique_ptr<TVEVMetaObjectDef> Clone() const;

  const std::u16string& Name() const { return FName; }
  void SetName(std::u16string_view name);
  uint32_t NameCRC() const { return FNameCRC; }
  int32_t ObjectID() const { return FObjectID; }
  void SetObjectID(int32_t id) { FObjectID = id; }

  // True when `name` (with checksum `crc`) names this object, ignoring case.
  bool HasName(std::u16string_view name, uint32_t crc) const;

 protected:
  // Raises "Cannot assign a %s to a %s" unless `source` is of this object's class.
  void CheckAssignSource(const TVEVMetaObjectDef& source) const;

 private:
  std::u16string FName;
  int32_t FObjectID = -1;
  uint32_t FNameCRC = 0;
};

// An ordered list of owned definitions. Positions are 0-based; look-ups answer -1 or nullptr
// when nothing matches.
class TVEVMetaObjectDefs {
 public:
  TVEVMetaObjectDefs() = default;
  virtual ~TVEVMetaObjectDefs() = default;
  TVEVMetaObjectDefs(const TVEVMetaObjectDefs&) = delete;
  TVEVMetaObjectDefs& operator=(const TVEVMetaObjectDefs&) = delete;

  virtual int32_t GetCount() const { return static_cast<int32_t>(FDefsList.size()); }
  int32_t Count() const { return GetCount(); }
  // Creates an empty member of the collection's kind at the end. The base (and any collection
  // of mixed kinds) raises "The method '%s' not overrided in class '%s'"
  // (MetaObjectMethodNotOverridden).
  virtual TVEVMetaObjectDef& InternalAddCreated();
  // Count, then each member; a load first clears the collection. Members read before a failure
  // stay in the collection.
  virtual void LoadFromStream(TVEVMetaReader& reader);
  virtual void SaveToStream(TVEVMetaWriter& writer) const;
  // Clears, then copies each source member into a new member of this collection's kind.
  // Raises "Duplicate field name %s" (DuplicateFieldName) when two source members share a name.
  virtual void Assign(const TVEVMetaObjectDefs& source);
  virtual void Delete(int32_t index);
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual void Clear();
  virtual const char* ClassName() const { return "TVEVMetaObjectDefs"; }

  TVEVMetaObjectDef* GetDef(int32_t index) const;
  int32_t GetDefNumberByName(std::u16string_view name) const;
  int32_t GetDefNumberByCRC(uint32_t crc) const;
  TVEVMetaObjectDef* GetDefByName(std::u16string_view name) const;
  int32_t GetDefNumberByObjectId(int32_t objectId) const;
  TVEVMetaObjectDef* GetDefByObjectId(int32_t objectId) const;
  int32_t LoadedItemCount() const { return FLoadedItemCount; }
  // Largest object identifier among the members, -1 when none.
  int32_t MaxObjectId() const;

 protected:
  // Only members of the collection's kind may be added; typed collections check that.
  virtual bool Accepts(const TVEVMetaObjectDef& def) const = 0;
  TVEVMetaObjectDef& AddDef(std::unique_ptr<TVEVMetaObjectDef> def);
  TVEVMetaObjectDef& InsertDef(int32_t index, std::unique_ptr<TVEVMetaObjectDef> def);
  // Replaces (and frees) the member at `index`.
  void SetDefAt(int32_t index, std::unique_ptr<TVEVMetaObjectDef> def);
  std::unique_ptr<TVEVMetaObjectDef> ExtractAt(int32_t index);
  void CheckIndex(int32_t index) const;
  // Reads one member of the collection's kind.
  virtual void LoadMember(TVEVMetaReader& reader);

  std::vector<std::unique_ptr<TVEVMetaObjectDef>> FDefsList;
  int32_t FLoadedItemCount = 0;
};

// A collection of one kind of definition.
template <typename TDef>
class TVEVTypedDefs : public TVEVMetaObjectDefs {
 public:
  TDef* GetDef(int32_t index) const {
    return static_cast<TDef*>(TVEVMetaObjectDefs::GetDef(index));
  }
  TDef* GetDefByName(std::u16string_view name) const {
    return static_cast<TDef*>(TVEVMetaObjectDefs::GetDefByName(name));
  }
  TDef* GetDefByObjectId(int32_t objectId) const {
    return static_cast<TDef*>(TVEVMetaObjectDefs::GetDefByObjectId(objectId));
  }
  TDef& AddCreated() { return static_cast<TDef&>(InternalAddCreated()); }
  TVEVMetaObjectDef& InternalAddCreated() override { return AddDef(std::make_unique<TDef>()); }
  TDef& Add(std::unique_ptr<TDef> def) { return static_cast<TDef&>(AddDef(std::move(def))); }
  TDef& Insert(int32_t index, std::unique_ptr<TDef> def) {
    return static_cast<TDef&>(InsertDef(index, std::move(def)));
  }
  void SetDef(int32_t index, std::unique_ptr<TDef> def) { SetDefAt(index, std::move(def)); }

 protected:
  bool Accepts(const TVEVMetaObjectDef& def) const override {
    return dynamic_cast<const TDef*>(&def) != nullptr;
  }
};

}  // namespace vev
