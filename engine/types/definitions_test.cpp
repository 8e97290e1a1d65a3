// Behaviour of the definition classes: record layout, look-ups, sequences, generated names,
// index search, constraint linking and the collections' invariants.
#include <gtest/gtest.h>

#include <functional>

#include "engine/base/exception.h"
#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"
#include "engine/types/object_id_sequence.h"
#include "engine/types/sequence_defs.h"
#include "engine/types/table_metadata.h"
#include "engine/types/view_defs.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// Appends a created definition, then sets name and type. Callers keep the returned reference while
// they add more fields, and the later tests read those references after each AddCreated.
TVEVFieldDef& AddField(TVEVFieldDefs& fields, std::u16string_view name, TVEVAdvancedFieldType type,
                       int32_t size = 0) {
  auto& def = fields.AddCreated();
  def.SetName(name);
  def.SetFieldDefDataType(type, size);
  return def;
}

// Worked layout: a one-byte null bitmap puts ID at offset 1, and ID takes 4 bytes in both forms.
// Name takes 21 bytes in memory (20 plus a terminator) but 6 on disk, the same as the blob. Photo
// takes 8 bytes in memory. Totals: memory 1+4+21+8 = 34, disk 1+4+6+6 = 17.
TEST(RecordLayout, IdNamePhotoExample) {
  TVEVFieldDefs fields;
  AddField(fields, u"ID", aftAutoInc);
  AddField(fields, u"Name", aftString, 20);
  AddField(fields, u"Photo", aftBlob);
  fields.RecalcFieldOffsets();
  struct Expect {
    int32_t memoryOffset, memorySize, diskOffset, diskSize;
  };
  const Expect expected[] = {{1, 4, 1, 4}, {5, 21, 5, 6}, {26, 8, 11, 6}};
  for (int i = 0; i < 3; ++i) {
    const auto& def = *fields.GetDef(i);
    EXPECT_EQ(def.FMemoryOffset, expected[i].memoryOffset) << i;
    EXPECT_EQ(def.FMemoryDataSize, expected[i].memorySize) << i;
    EXPECT_EQ(def.FDiskOffset, expected[i].diskOffset) << i;
    EXPECT_EQ(def.FDiskDataSize, expected[i].diskSize) << i;
  }
  EXPECT_EQ(fields.GetMemoryRecordBufferSize(), 34);
  EXPECT_EQ(fields.GetDiskRecordBufferSize(), 17);
  EXPECT_TRUE(fields.FVarcharOrBLOBFieldsExists);
  EXPECT_TRUE(fields.FAutoIncFieldsExists);
  EXPECT_FALSE(fields.FDefaultValuesExists);
}

// The null bitmap grows by one byte for every eight fields: 1 or 8 fields need 1 byte, 9 need 2.
// Each byte field adds exactly one byte, so the buffer size is the bitmap plus the count.
TEST(RecordLayout, BitmapGrowsPerEightFields) {
  for (const auto& [count, bitmap] : std::vector<std::pair<int, int>>{{1, 1}, {8, 1}, {9, 2}}) {
    TVEVFieldDefs fields;
    for (int i = 0; i < count; ++i) AddField(fields, u"F" + std::u16string(1, u'a' + i), aftByte);
    fields.RecalcFieldOffsets();
    EXPECT_EQ(fields.GetDef(0)->FMemoryOffset, bitmap) << count;
    EXPECT_EQ(fields.GetMemoryRecordBufferSize(), bitmap + count) << count;
  }
}

TEST(FieldDef, TypesAndLookups) {
  TVEVFieldDefs fields;
  auto& name = AddField(fields, u"Name", aftWideString, 10);
  EXPECT_EQ(name.FBaseFieldType, bftWideVarchar);
  // A wide string of 10 characters holds (10+1)*2 = 22 bytes in memory but 6 on disk, like the
  // narrow varchar above.
  EXPECT_EQ(name.FMemoryDataSize, 22);
  EXPECT_EQ(name.FDiskDataSize, 6);
  // Lookup by name ignores case and accepts only whole names, so "Nam" finds nothing.
  for (auto probe : {u"name", u"NAME", u"Name"}) EXPECT_EQ(fields.GetFieldDefByName(probe), &name);
  EXPECT_EQ(fields.GetFieldDefByName(u"Nam"), nullptr);
  // Equal checksums of different names do not make one name.
  auto& first = AddField(fields, u"PIBSKZJ", aftByte);
  auto& second = AddField(fields, u"MKSGDFV", aftByte);
  // The two names are chosen so their checksums collide; the lookups below pass only if a checksum
  // match is confirmed by comparing the names themselves.
  ASSERT_EQ(first.NameCRC(), second.NameCRC());
  EXPECT_EQ(fields.GetFieldDefByName(u"mksgdfv"), &second);
  // Index 1 is the first of the colliding pair, because Name sits at 0.
  EXPECT_EQ(fields.GetDefNumberByName(u"pibskzj"), 1);

  auto& amount = AddField(fields, u"Amount", aftInteger);
  // The base-type overload maps back to an advanced type, so the two type fields stay paired.
  amount.SetFieldDefDataType(bftDouble, 0);  // from a base type
  EXPECT_EQ(amount.FAdvancedFieldType, aftDouble);
  EXPECT_EQ(CodeOf([&] { amount.SetFieldDefDataType(aftUnknown, 0); }),
            err::AdvancedTypeUnsupported.Code);
  EXPECT_EQ(CodeOf([&] { amount.SetFieldDefDataType(bftBFile, 0); }),
            err::BaseTypeUnsupported.Code);
  // Both refused types must raise an error before either type field is written.
  EXPECT_EQ(amount.FBaseFieldType, bftDouble) << "a refused type leaves the field unchanged";

  TVEVSequenceDef notAField;
  // Assign must reject a definition of another kind instead of copying from it.
  EXPECT_NE(CodeOf([&] { amount.Assign(notAField); }), 0);
}

TEST(FieldDef, DefaultsAreAppliedWithinTheirSlots) {
  TVEVFieldDefs fields;
  auto& id = AddField(fields, u"ID", aftInteger);
  auto& code = AddField(fields, u"Code", aftChar, 3);
  AddField(fields, u"Plain", aftSmallint);
  // Layout here: bitmap at 0, ID at 1..4, Code at 5..8 (3 characters plus a terminator), Plain at
  // 9..10, 11 bytes in all. The vector adds 4 guard bytes filled with 0xEE.
  id.FDefaultValue.SetAsInteger(0x01020304);
  code.FDefaultValue.SetAsString("ABCDEFG");  // longer than the 4-byte slot
  fields.RecalcFieldOffsets();
  ASSERT_TRUE(fields.FDefaultValuesExists);

  std::vector<uint8_t> record(fields.GetMemoryRecordBufferSize() + 4, 0xEE);
  // Bit i of the bitmap marks field i as NULL, so 0x07 marks all three fields NULL.
  record[0] = 0x07;  // every field NULL
  fields.ApplyDefaultValuesToRecordBuffer(std::span(record).first(record.size() - 4));
  EXPECT_EQ(record[0], 0x04) << "only Plain stays NULL";
  // The integer default is stored least significant byte first.
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 1, record.begin() + 5),
            (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 5, record.begin() + 9),
            (std::vector<uint8_t>{'A', 'B', 'C', 0}))
      << "cut to the slot, still terminated";
  // The last six bytes are Plain's two bytes and the four guard bytes. Plain has no default, so
  // its slot is never written.
  EXPECT_EQ(std::vector<uint8_t>(record.end() - 6, record.end()), (std::vector<uint8_t>(6, 0xEE)))
      << "nothing written past the record";

  std::vector<uint8_t> shortBuffer(3);
  // A buffer smaller than the record layout must be refused, not written past its end.
  EXPECT_NE(CodeOf([&] { fields.ApplyDefaultValuesToRecordBuffer(shortBuffer); }), 0);
}

TEST(SequenceDef, NextValueOverflowAndCycling) {
  struct Case {
    int64_t last, increment, max, min;
    bool cycled;
    int64_t expected;  // or the error code when `fails`
    bool fails;
  };
  // Overflow is tested only against FMaxValue. Stepping past the maximum fails unless the sequence
  // is cycled; a cycled sequence restarts at FMinValue (7 here). A negative step is never checked
  // against the minimum. Adding 1 to INT64_MAX wraps to INT64_MIN, which is below the maximum and
  // so passes.
  const Case cases[] = {
      {0, 1, INT64_MAX, 0, false, 1, false},
      {4294967294, 1, 4294967295, 0, false, 4294967295, false},
      {4294967295, 1, 4294967295, 0, false, err::SequenceOverflow.Code, true},
      {4294967295, 1, 4294967295, 7, true, 7, false},
      {5, -10, 100, 0, false, -5, false},                     // no lower bound test
      {INT64_MAX, 1, INT64_MAX, 0, false, INT64_MIN, false},  // wraps, below the maximum
  };
  for (const auto& c : cases) {
    TVEVSequenceDef s;
    s.SetName(u"S");
    s.FLastValue = c.last;
    s.FIncrement = c.increment;
    s.FMaxValue = c.max;
    s.FMinValue = c.min;
    s.FCycled = c.cycled;
    if (c.fails) {
      EXPECT_EQ(CodeOf([&] { s.GetNextVal(); }), c.expected) << c.last;
      // A failed step still stores last + increment, so later calls keep failing.
      EXPECT_EQ(s.FLastValue, c.last + c.increment) << "keeps the value past the maximum";
    } else {
      EXPECT_EQ(s.GetNextVal(), c.expected) << c.last;
    }
  }
}

TEST(SequenceDef, AutoIncFieldsGetNamedSequences) {
  TVEVObjectIdSequence db;
  TVEVFieldDefs fields;
  AddField(fields, u"Name", aftString, 5);
  auto& id = AddField(fields, u"ID", aftAutoIncWord);
  id.FAutoincInitialValue = 10;
  id.FAutoincIncrement = 5;
  id.FAutoincCycled = true;
  TVEVSequenceDefs sequences;
  auto& squatter = sequences.AddCreated();
  // This name differs from the generated base only in case. Names taken ignoring case force a
  // suffix on the new sequence, so it lands at index 1 with a longer name.
  squatter.SetName(u"$S_AUTOINC$ORDERS$ID");  // taken, ignoring case
  CreateAutoIncSequences(fields, sequences, u"Orders", db);
  ASSERT_EQ(sequences.Count(), 2);
  const auto& s = *sequences.GetDef(1);
  const std::u16string base = u"$S_Autoinc$Orders$ID";
  ASSERT_GT(s.Name().size(), base.size());
  EXPECT_EQ(s.Name().substr(0, base.size()), base);
  // The object ID comes from the shared id sequence db; this is its first ID. The same ID is
  // written back into the field so the field can find its sequence.
  EXPECT_EQ(s.ObjectID(), 1);
  EXPECT_EQ(id.FSequenceDefObjectId, 1);
  // A word-sized auto-increment gets an unsigned 16-bit sequence.
  EXPECT_EQ(s.FDataType, bftUnsignedInt16);
  EXPECT_TRUE(s.FCycled);
  // The first value is the initial value plus one increment: 10 + 5 = 15.
  EXPECT_EQ(sequences.GetDef(1)->GetNextVal(), 15);

  TVEVFieldDefs plain;
  AddField(plain, u"ID", aftAutoInc);
  TVEVSequenceDefs fresh;
  CreateAutoIncSequences(plain, fresh, u"T", db);
  EXPECT_EQ(fresh.GetDef(0)->Name(), u"$S_Autoinc$T$ID");
  // Without settings the sequence yields 1, 2, 3, so it starts from 0 with a step of 1.
  for (int64_t expected : {1, 2, 3}) EXPECT_EQ(fresh.GetDef(0)->GetNextVal(), expected);
}

TEST(IndexDef, AssignByNamesAndFindIndex) {
  TVEVIndexDefs indexes;
  auto& desc = indexes.AddCreated();
  desc.SetObjectID(11);
  // Field names are matched ignoring case (FindField("B") finds column 1). The direction and case
  // keywords are matched only in upper case, so "desc" and "no_case" below leave their defaults.
  desc.AssignByNames({u"a", u"b"}, {u"DESC", u"ASC"}, {u"CASE", u"NO_CASE"});
  auto& asc = indexes.AddCreated();
  asc.SetObjectID(12);
  asc.AssignByNames({u"A"}, {u"desc"}, {u"no_case"});  // entries compare with case
  EXPECT_TRUE(desc.GetIndexColumn(0).FDescending);
  EXPECT_TRUE(desc.GetIndexColumn(1).FCaseInsensitive);
  EXPECT_FALSE(asc.GetIndexColumn(0).FDescending);
  EXPECT_FALSE(asc.GetIndexColumn(0).FCaseInsensitive);
  EXPECT_EQ(desc.FindField(u"B"), 1);
  EXPECT_EQ(desc.FindField(u"c"), -1);

  struct Case {
    TVEVStringList names, directions, cases;
    int32_t expected;
  };
  // FindIndex returns the object ID of the first index whose leading columns match the request, or
  // -1 if none does. A one-column request can match two-column index 11. An empty direction
  // matches either direction: with "CASE" it finds descending index 11. Three columns exceed every
  // index. "b" is never a leading column, so it finds nothing.
  const Case cases[] = {
      {{u"a"}, {u"DESC"}, {u""}, 11},
      {{u"a"}, {u"ASC"}, {u""}, 12},
      {{u"A"}, {u""}, {u"NO_CASE"}, -1},
      {{u"A"}, {u""}, {u"CASE"}, 11},
      {{u"a", u"B"}, {u"", u""}, {u"", u"NO_CASE"}, 11},
      {{u"a", u"b", u"c"}, {u"", u"", u""}, {u"", u"", u""}, -1},
      {{u"b"}, {u""}, {u""}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexes.FindIndex(&c.names, &c.directions, &c.cases), c.expected)
        << std::string(c.names[0].begin(), c.names[0].end());
  }

  const TVEVStringList one = {u"a"}, two = {u"a", u"b"};
  // Each list is checked for null and for a length that differs from the names list, and each
  // failure has its own code.
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(nullptr, &one, &one); }), err::IndexFieldNamesNil.Code);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, nullptr, &one); }), err::IndexAscDescListNil.Code);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &one, nullptr); }), err::IndexCaseListNil.Code);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &two, &one); }),
            err::IndexSetColumnsAscDescLengthDiffers.Code);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &one, &two); }),
            err::IndexSetColumnsCaseLengthDiffers.Code);
  // AssignByNames makes the same length checks with its own codes.
  EXPECT_EQ(CodeOf([&] { desc.AssignByNames(one, two, one); }),
            err::IndexColumnsAscDescLengthDiffers.Code);
  EXPECT_EQ(CodeOf([&] { desc.AssignByNames(one, one, two); }),
            err::IndexColumnsCaseLengthDiffers.Code);

  EXPECT_EQ(indexes.FindPrimaryIndex(), nullptr);
  asc.FPrimary = true;
  EXPECT_EQ(indexes.FindPrimaryIndex(), &asc);
}

TEST(Collections, AssignRefusesDuplicatesAndConstraintsNeedAKind) {
  TVEVFieldDefs source;
  AddField(source, u"Id", aftInteger);
  AddField(source, u"ID", aftSmallint);
  TVEVFieldDefs target;
  // Assign refuses names that differ only in case ("Id" and "ID") and copies nothing.
  EXPECT_EQ(CodeOf([&] { target.Assign(source); }), err::DuplicateFieldName.Code);

  source.Delete(1);
  source.GetDef(0)->FDefaultValue.SetAsInteger(3);
  // Once the duplicate is gone, Assign makes new definitions, distinct objects from the source,
  // with copied defaults.
  target.Assign(source);
  ASSERT_EQ(target.Count(), 1);
  EXPECT_NE(target.GetDef(0), source.GetDef(0));
  EXPECT_EQ(target.GetDef(0)->FDefaultValue.AsInteger(), 3);
  source.GetDef(0)->FDefaultValue.SetAsInteger(4);
  EXPECT_EQ(target.GetDef(0)->FDefaultValue.AsInteger(), 3) << "the default is copied";

  TVEVConstraintDefs constraints;
  try {
    // The constraint collection cannot create a definition of no kind. The exact message text is
    // part of the expected behaviour.
    constraints.InternalAddCreated();
    FAIL() << "no error";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::MetaObjectMethodNotOverridden.Code);
    EXPECT_EQ(e.Message(),
              "The method 'InternalAddCreated' not overrided in class 'TVEVConstraintDefs'");
  }
}

TEST(Constraints, GeneratedNames) {
  TVEVConstraintDefs c;
  c.AddNotNull().SetNames(u"Name");
  c.AddNotNull().SetNames(u"Name");
  c.AddCheck().SetNames(u"Qty");
  auto& named = c.AddFK();
  named.SetName(u"Mine");
  c.AddFK();
  // Generated names: NOT NULL becomes "$C_NotNull$" plus the column, CHECK becomes "$C_Check$"
  // plus the column. A repeated name gets a suffix. An unnamed foreign key gets a "FOREIGN_KEY_"
  // prefix, and names already set are kept.
  c.GenerateConstraintNames();
  EXPECT_EQ(c.GetDef(0)->Name(), u"$C_NotNull$Name");
  const auto second = c.GetDef(1)->Name();
  ASSERT_GT(second.size(), c.GetDef(0)->Name().size());
  EXPECT_EQ(second.substr(0, 15), u"$C_NotNull$Name");
  EXPECT_EQ(c.GetDef(2)->Name(), u"$C_Check$Qty");
  EXPECT_EQ(c.GetDef(3)->Name(), u"Mine");
  EXPECT_EQ(c.GetDef(4)->Name().substr(0, 12), u"FOREIGN_KEY_");

  TVEVConstraintDefs unnamed;
  unnamed.AddPK();
  // A kind with no naming rule, here a primary key without a name, raises an error instead of
  // getting a name.
  EXPECT_EQ(CodeOf([&] { unnamed.GenerateConstraintNames(); }),
            err::ConstraintNameKindUnknown.Code);
}

TEST(Constraints, IndexesMakePrimaryAndUniqueConstraints) {
  TVEVIndexDefs indexes;
  auto& pk = indexes.AddCreated();
  pk.SetName(u"PK_Orders");
  pk.SetObjectID(4);
  pk.FPrimary = pk.FUnique = true;
  pk.AssignByNames({u"A", u"B"}, {u"", u""}, {u"", u""});
  auto& plain = indexes.AddCreated();
  plain.AssignByNames({u"A"}, {u""}, {u""});
  TVEVConstraintDefs c;
  // A primary unique index yields a PK constraint that carries the index's name and object ID. Its
  // columns hold -1 until LinkObjectIds resolves them.
  auto* made = c.AddFromIndex(pk);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ConstraintType(), ctPK);
  EXPECT_EQ(made->Name(), u"PK_Orders");
  EXPECT_EQ(made->FIndexObjectID, 4);
  EXPECT_EQ(made->Columns, (std::vector<TVEVConstraintColumn>{{u"A", -1}, {u"B", -1}}));
  // An index that is neither primary nor unique yields no constraint; a unique index that is not
  // primary yields a UNIQUE one.
  EXPECT_EQ(c.AddFromIndex(plain), nullptr);
  pk.FPrimary = false;
  EXPECT_EQ(c.AddFromIndex(pk)->ConstraintType(), ctUnique);
}

TEST(Constraints, ForeignKeyActionCompanion) {
  TVEVConstraintDefForeignKey fk;
  fk.SetName(u"FK1");
  fk.SetObjectID(8);
  fk.FDeleteAction = cfkaCascade;
  fk.FUpdateAction = cfkaNoAction;
  fk.FMatchType = cfkmtPartial;
  fk.Columns = {{u"CustID", 3}};
  TVEVConstraintDefs parent;
  // The companion goes into the parent table's constraints. It takes the object ID given as the
  // last argument, and its name is the key's name plus "_Action", with a suffix on a clash. It
  // copies the key's columns, match type and actions, and records the key's and the table's names
  // and IDs.
  auto& first = parent.AddForeignKeyAction(fk, u"Orders", 2, 20);
  auto& second = parent.AddForeignKeyAction(fk, u"Orders", 2, 21);
  EXPECT_EQ(first.Name(), u"FK1_Action");
  EXPECT_EQ(second.Name().substr(0, 11), u"FK1_Action_");
  EXPECT_EQ(first.ObjectID(), 20);
  EXPECT_EQ(first.FReferencedTableName, u"Orders");
  EXPECT_EQ(first.FReferencedTableObjectID, 2);
  EXPECT_EQ(first.FReferencedFKName, u"FK1");
  EXPECT_EQ(first.FReferencedFKObjectID, 8);
  EXPECT_EQ(first.Columns, fk.Columns);
  EXPECT_EQ(first.FMatchType, cfkmtPartial);
  EXPECT_TRUE(parent.ForeignKeysActionsExists());
  // Cascade counts as a delete action, but NoAction on update does not set the update flag.
  EXPECT_TRUE(parent.ForeignKeysActionsDeleteExists());
  EXPECT_FALSE(parent.ForeignKeysActionsUpdateExists());
}

TEST(Constraints, LinkObjectIdResolvesOrNamesTheMissingObject) {
  TVEVFieldDefs fields;
  AddField(fields, u"A", aftInteger).SetObjectID(1);
  AddField(fields, u"B", aftInteger).SetObjectID(2);
  TVEVIndexDefs indexes;
  auto& index = indexes.AddCreated();
  index.SetName(u"IX");
  index.SetObjectID(3);

  TVEVConstraintDefs good;
  auto& pk = good.AddPK();
  pk.FIndexName = u"ix";
  pk.Columns = {{u"b", -1}};
  good.AddNotNull().SetNames(u"a");
  good.AddFK().Columns = {{u"A", -1}, {u"B", -1}};
  good.AddFKAction().Columns = {{u"Elsewhere", -1}};  // belongs to the other table
  // Index and column names are resolved ignoring case ("ix", "b", "a"). Columns of an action
  // companion are left unresolved, so a name from the other table raises no error.
  good.LinkObjectIds(fields, indexes);
  EXPECT_EQ(pk.FIndexObjectID, 3);
  EXPECT_EQ(pk.Columns[0].ColumnObjectID, 2);
  EXPECT_EQ(static_cast<TVEVConstraintDefNotNull*>(good.GetDef(1))->FColumnObjectID, 1);
  EXPECT_EQ(static_cast<TVEVConstraintDefForeignKey*>(good.GetDef(2))->Columns[1].ColumnObjectID,
            2);

  struct Case {
    std::function<void(TVEVConstraintDefs&)> make;
    int code;
  };
  // Each kind reports its own code for a missing index or column; NOT NULL and CHECK share one
  // code.
  const Case cases[] = {
      {[](auto& c) { c.AddUnique().FIndexName = u"nope"; },
       err::UniqueConstraintIndexNotFound.Code},
      {[](auto& c) { c.AddPK().FIndexName = u"nope"; }, err::PrimaryConstraintIndexNotFound.Code},
      {[](auto& c) {
         auto& u = c.AddUnique();
         u.FIndexName = u"IX";
         u.Columns = {{u"Z", -1}};
       },
       err::UniqueConstraintColumnNotFound.Code},
      {[](auto& c) {
         auto& p = c.AddPK();
         p.FIndexName = u"IX";
         p.Columns = {{u"Z", -1}};
       },
       err::PrimaryConstraintColumnNotFound.Code},
      {[](auto& c) {
         c.AddFK().Columns = {{u"Z", -1}};
       },
       err::ForeignKeyColumnNotFound.Code},
      {[](auto& c) { c.AddNotNull().SetNames(u"Z"); }, err::ColumnConstraintFieldNotFound.Code},
      {[](auto& c) { c.AddCheck().SetNames(u"Z"); }, err::ColumnConstraintFieldNotFound.Code},
  };
  for (const auto& c : cases) {
    TVEVConstraintDefs defs;
    c.make(defs);
    EXPECT_EQ(CodeOf([&] { defs.LinkObjectIds(fields, indexes); }), c.code);
  }
}

TEST(Constraints, ExtractForeignKeysAndFlags) {
  TVEVConstraintDefs c;
  c.AddNotNull().SetName(u"N");
  c.AddFK().SetName(u"F");
  c.AddFKAction().SetName(u"FA");
  EXPECT_TRUE(c.ForeignKeysExists());
  TVEVConstraintDefs copy;
  // Assign keeps each constraint's kind, so the action stays ctFKAction.
  copy.Assign(c);
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.GetDef(2)->ConstraintType(), ctFKAction);

  TVEVConstraintDefs dest;
  // Extraction moves the foreign key into dest, and the action is not kept in either collection.
  // The existence flags of both collections follow the move.
  c.ExtractForeignKeys(&dest);
  ASSERT_EQ(c.Count(), 1);
  EXPECT_EQ(c.GetDef(0)->Name(), u"N");
  EXPECT_FALSE(c.ForeignKeysExists());
  EXPECT_FALSE(c.ForeignKeysActionsExists());
  ASSERT_EQ(dest.Count(), 1);
  EXPECT_EQ(dest.GetDef(0)->Name(), u"F");
  EXPECT_TRUE(dest.ForeignKeysExists());

  // The flags are recomputed on Delete. Removing the foreign key clears only its flag; the
  // action's flag stays set.
  copy.Delete(1);
  EXPECT_FALSE(copy.ForeignKeysExists());
  EXPECT_TRUE(copy.ForeignKeysActionsExists());
}

TEST(Views, ChildrenAreFoundByNameAndDropped) {
  TVEVViewDefs views;
  views.Add(std::make_unique<TVEVViewDef>(
      u"V1", u"SELECT * FROM Orders", TVEVObjectNameArray({u"Orders"}), std::nullopt, false, u""));
  views.Add(std::make_unique<TVEVViewDef>(u"V2", u"SELECT * FROM V1 JOIN Items",
                                          TVEVObjectNameArray({u"V1", u"Items"}),
                                          TVEVObjectNameArray({u"X"}), true, u"two"));
  EXPECT_GT(views.GetDef(0)->FCreationDate, 40000.0);  // a moment after the year 2009
  // Children are found by a referenced object's whole name, ignoring case; "Item" does not match
  // "Items".
  EXPECT_TRUE(views.FindChildren(u"ITEMS"));
  EXPECT_FALSE(views.FindChildren(u"Item"));
  // Only V1 names Orders directly and is dropped. V2 refers to V1 and stays, so DeleteChildren
  // does not follow references between views.
  views.DeleteChildren(u"orders");
  ASSERT_EQ(views.Count(), 1);
  EXPECT_EQ(views.GetDef(0)->Name(), u"V2");
}

}  // namespace
}  // namespace vev
