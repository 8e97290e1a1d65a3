// Stored forms of definitions: golden bytes, round trips, and truncation at every byte.
#include <gtest/gtest.h>

#include <map>

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/table_metadata.h"
#include "engine/types/view_defs.h"

namespace vev {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the value little-endian, low byte first: 0x01020304 becomes 04 03 02 01.
void Put32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// The same little-endian layout over eight bytes.
void Put64(Bytes& b, int64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
void PutWide(Bytes& b, std::u16string_view s) {
  // The length prefix counts bytes, not characters: u"ID" is written as 4 followed by four data
  // bytes.
  Put32(b, static_cast<int32_t>(s.size() * 2));
  for (char16_t c : s) {
    // Each UTF-16 unit is written low byte first, matching the Put32 byte order.
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// Composes the exact bytes of a one-field list by hand and compares them with the writer's output:
// count, header, the type bytes, size, sequence identifier, four 64-bit values and a final flag
// byte.
TEST(MetadataFormat, AutoIncFieldGolden) {
  TVEVFieldDefs fields;
  auto& id = fields.AddCreated();
  id.SetName(u"ID");
  id.SetObjectID(1);
  id.SetFieldDefDataType(aftAutoInc, 0);
  id.FSequenceDefObjectId = 2;
  TVEVMetaWriter w;
  fields.SaveToStream(w);

  Bytes expected;
  Put32(expected, 1);  // count
  PutWide(expected, u"ID");
  Put32(expected, 1);
  expected.insert(expected.end(), {0x07, 0x0C});
  Put32(expected, 0);  // size
  Put32(expected, 2);  // sequence
  for (int64_t v : {int64_t{1}, int64_t{0}, int64_t{0}, INT64_MAX}) Put64(expected, v);
  expected.push_back(0x00);  // not cycled, and no default value
  EXPECT_EQ(w.Data(), expected);
}

// The same field is saved under three engine versions; only 6.0 and 2.099 write the compression
// bytes, so the reader must be given the same version to know whether those bytes follow.
TEST(MetadataFormat, VarcharCompressionFieldsDependOnVersion) {
  for (const auto& [version, withCompression] :
       std::vector<std::pair<double, bool>>{{6.0, true}, {2.099, true}, {2.0, false}}) {
    TVEVFieldDefs fields;
    fields.FEngineVersion = version;
    auto& name = fields.AddCreated();
    name.SetName(u"N");
    name.SetObjectID(4);
    name.SetFieldDefDataType(aftString, 20);
    name.FBLOBCompressionAlgorithm = 1;
    name.FBLOBCompressionMode = 6;
    name.FDefaultValue.SetAsString("ab");
    TVEVMetaWriter w;
    fields.SaveToStream(w);

    Bytes expected;
    Put32(expected, 1);
    PutWide(expected, u"N");
    Put32(expected, 4);
    expected.insert(expected.end(), {0x03, 0x02});
    Put32(expected, 20);
    if (withCompression) {
      expected.insert(expected.end(), {0x01, 0x06});
      Put32(expected, 102400);
    }
    expected.insert(expected.end(), {0x03, 0x00, 3, 0, 0, 0, 'a', 'b', 0});  // the default
    EXPECT_EQ(w.Data(), expected) << version;

    TVEVFieldDefs back;
    back.FEngineVersion = version;
    TVEVMetaReader r(w.Data());
    back.LoadFromStream(r);
    // Nothing left over proves the reader consumed exactly what the writer produced for that
    // version.
    EXPECT_EQ(r.Remaining(), 0u) << version;
    // At 2.0 the compression mode is not stored, so it loads as 0 instead of the 6 that was set.
    EXPECT_EQ(back.GetDef(0)->FBLOBCompressionMode, withCompression ? 6 : 0) << version;
    EXPECT_EQ(back.GetDef(0)->FDefaultValue.AsString(), "ab");
    // The memory size is derived during loading from the declared size of 20, not read from the
    // stream.
    EXPECT_EQ(back.GetDef(0)->FMemoryDataSize, 21);
  }
}

// Of the two indexes, only the non-temporary one is written, and the count written is 1 to match.
TEST(MetadataFormat, IndexListSkipsTemporaryIndexes) {
  TVEVIndexDefs indexes;
  auto& temp = indexes.AddCreated();
  temp.SetName(u"T");
  temp.FTemporary = true;
  temp.AssignByNames({u"A"}, {u""}, {u""});
  auto& stored = indexes.AddCreated();
  stored.SetName(u"PK");
  stored.SetObjectID(3);
  stored.FUnique = stored.FPrimary = true;
  stored.FRootPageNo = 17;
  stored.AssignByNames({u"A", u"B"}, {u"DESC", u""}, {u"", u"NO_CASE"});
  TVEVMetaWriter w;
  indexes.SaveToStream(w);

  Bytes expected;
  Put32(expected, 1);
  PutWide(expected, u"PK");
  Put32(expected, 3);
  expected.insert(expected.end(), {0x00, 0xFF, 0xFF});
  Put32(expected, 2);
  Put32(expected, 17);
  PutWide(expected, u"A");
  expected.insert(expected.end(), {0xFF, 0x00});
  PutWide(expected, u"B");
  expected.insert(expected.end(), {0x00, 0xFF});
  EXPECT_EQ(w.Data(), expected);
}

// A primary key and a foreign key in one list; each stored constraint begins with a one-byte kind
// tag, as the comments on the expected bytes mark.
TEST(MetadataFormat, PrimaryAndForeignKeyGolden) {
  TVEVConstraintDefs c;
  auto& pk = c.AddPK();
  pk.SetName(u"P");
  pk.SetObjectID(5);
  pk.FIndexName = u"I";
  pk.FIndexObjectID = 3;
  pk.Columns = {{u"A", 1}};
  auto& fk = c.AddFK();
  fk.SetName(u"F");
  fk.SetObjectID(6);
  fk.FReferencedTableName = u"T";
  fk.FReferencedTableObjectID = 9;
  fk.FDeleteAction = cfkaCascade;
  fk.FUpdateAction = cfkaNoAction;
  fk.FMatchType = cfkmtFull;
  fk.Columns = {{u"B", 2}};
  TVEVMetaWriter w;
  c.SaveToStream(w);

  Bytes expected;
  Put32(expected, 2);
  expected.push_back(0x00);  // primary key
  PutWide(expected, u"P");
  Put32(expected, 5);
  Put32(expected, 3);
  PutWide(expected, u"I");
  Put32(expected, 1);
  Put32(expected, 1);
  PutWide(expected, u"A");
  expected.push_back(0x01);  // foreign key
  PutWide(expected, u"F");
  Put32(expected, 6);
  PutWide(expected, u"T");
  Put32(expected, 9);
  PutWide(expected, u"");
  Put32(expected, -1);
  expected.insert(expected.end(), {0x01, 0x04, 0x01});
  Put32(expected, 1);
  Put32(expected, 2);
  PutWide(expected, u"B");
  EXPECT_EQ(w.Data(), expected);
}

// Both autoincrement fields point at sequence 7, yet the sequence is written only once and counted
// once.
TEST(MetadataFormat, SequenceStreamGoldenAndSharedSequences) {
  TVEVFieldDefs fields;
  for (auto name : {u"A", u"B"}) {
    auto& f = fields.AddCreated();
    f.SetName(name);
    f.SetFieldDefDataType(aftAutoInc, 0);
    f.FSequenceDefObjectId = 7;  // both on one sequence
  }
  TVEVSequenceDefs sequences;
  auto& s = sequences.AddCreated();
  s.SetName(u"S");
  s.SetObjectID(7);
  s.FDataType = bftSignedInt32;
  s.FLastValue = 41;
  TVEVMetaWriter w;
  SaveSequences(w, fields, sequences);

  Bytes expected;
  Put32(expected, 1);  // one sequence written, so one counted
  PutWide(expected, u"S");
  Put32(expected, 7);
  expected.push_back(0x07);
  for (int64_t v : {int64_t{0}, int64_t{4294967295}, int64_t{41}, int64_t{1}}) Put64(expected, v);
  expected.push_back(0xFF);
  EXPECT_EQ(w.Data(), expected);

  TVEVMetaReader r(w.Data());
  TVEVSequenceDefs back;
  // A stale member is present before loading; the count assertion proves the load clears it first.
  back.AddCreated().SetName(u"stale");
  LoadSequences(r, back, nullptr);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.GetDef(0)->FLastValue, 41);
  // FCycled was never set on the source; it comes back true from the flag byte the writer stored.
  EXPECT_TRUE(back.GetDef(0)->FCycled);
}

// One table with every constraint kind, a temporary index and a default value of each form.
struct TTableFixture {
  // Fixture members are declared in the order Save writes them: fields, then indexes, then
  // constraints.
  TVEVFieldDefs Fields;
  TVEVIndexDefs Indexes;
  TVEVConstraintDefs Constraints;

  TTableFixture() {
    auto field = [&](std::u16string_view name, TVEVAdvancedFieldType type, int32_t size,
                     int32_t id) -> TVEVFieldDef& {
      auto& f = Fields.AddCreated();
      f.SetName(name);
      f.SetObjectID(id);
      f.SetFieldDefDataType(type, size);
      return f;
    };
    // Sequence identifier 20 is the one the sequence cut test creates, so SaveSequences finds a
    // field that uses it.
    field(u"ID", aftAutoInc, 0, 1).FSequenceDefObjectId = 20;
    field(u"Name", aftWideString, 30, 2).FDefaultValue.SetAsWideString(u"n\u00e4me");
    field(u"Qty", aftInteger, 0, 3).FDefaultValue.SetAsInteger(1);
    field(u"Photo", aftBlob, 0, 4).FBLOBCompressionAlgorithm = 2;
    auto index = [&](std::u16string_view name, int32_t id, bool temporary) -> TVEVIndexDef& {
      auto& i = Indexes.AddCreated();
      i.SetName(name);
      i.SetObjectID(id);
      i.FTemporary = temporary;
      return i;
    };
    index(u"PK_ID", 5, false).AssignByNames({u"ID"}, {u""}, {u""});
    index(u"Temp", 6, true).AssignByNames({u"Qty"}, {u""}, {u""});
    index(u"UQ_Name", 7, false).AssignByNames({u"Name"}, {u"DESC"}, {u"NO_CASE"});
    // Primary and unique flags are set afterwards through GetDef, because the index helper only
    // sets the name, identifier and temporary flag.
    Indexes.GetDef(0)->FPrimary = Indexes.GetDef(0)->FUnique = true;
    Indexes.GetDef(2)->FUnique = true;

    auto& pk = Constraints.AddPK();
    pk.SetName(u"PK");
    pk.SetObjectID(8);
    pk.FIndexName = u"PK_ID";
    // Column identifiers start at -1 and are filled in by LinkObjectIds below; the round trip test
    // expects ID to resolve to 1.
    pk.Columns = {{u"ID", -1}};
    auto& uq = Constraints.AddUnique();
    uq.SetName(u"UQ");
    uq.SetObjectID(9);
    uq.FIndexName = u"UQ_Name";
    uq.Columns = {{u"Name", -1}};
    auto& nn = Constraints.AddNotNull();
    nn.SetName(u"NN");
    nn.SetObjectID(10);
    nn.SetNames(u"Qty");
    auto& check = Constraints.AddCheck();
    check.SetName(u"CK");
    check.SetObjectID(11);
    check.SetNames(u"Qty");
    check.FMinValue.SetAsInteger(0);
    // FMaxValue stays NULL: an open upper bound.
    auto& fk = Constraints.AddFK();
    fk.SetName(u"FK");
    fk.SetObjectID(12);
    fk.FReferencedTableName = u"Parent";
    fk.FReferencedTableObjectID = 30;
    fk.FDeleteAction = cfkaSetNull;
    // Two columns in this order; after linking, the second one, ID, resolves to field identifier
    // 1, which the round trip checks.
    fk.Columns = {{u"Qty", -1}, {u"ID", -1}};
    auto& action = Constraints.AddFKAction();
    action.SetName(u"FK_Other_Action");
    action.SetObjectID(13);
    action.FReferencedTableName = u"Child";
    action.FReferencedFKName = u"FK_Other";
    action.FReferencedFKObjectID = 31;
    action.FUpdateAction = cfkaCascade;
    action.Columns = {{u"Ref", 40}};
    // Resolves the constraints' column and index names into identifiers, giving the primary key
    // index identifier 5, as the round trip asserts.
    Constraints.LinkObjectIds(Fields, Indexes);
  }

  // With a trace vector, the writer records each write's offset, size and error code; with the
  // default null pointer nothing is traced.
  Bytes Save(std::vector<TVEVMetaWriter::TTraceEntry>* trace = nullptr) {
    TVEVMetaWriter w;
    w.SetTrace(trace);
    // The version is fixed at 6.0 so that these bytes match SaveTableMetadata called with 6.0.
    Fields.FEngineVersion = 6.0;
    Fields.SaveToStream(w);
    Indexes.SaveToStream(w);
    Constraints.SaveToStream(w);
    // Release hands the buffer to the caller instead of copying it.
    return w.Release();
  }
};

TEST(MetadataFormat, EveryConstraintKindRoundTrips) {
  TTableFixture t;
  const Bytes stream = t.Save();
  // Saving the three lists by hand must give the same bytes as the library's table save.
  EXPECT_EQ(stream, SaveTableMetadata(t.Fields, t.Indexes, t.Constraints, 6.0));

  TVEVFieldDefs fields;
  TVEVIndexDefs indexes;
  TVEVConstraintDefs constraints;
  EXPECT_TRUE(LoadTableMetadata(stream, 6.0, fields, indexes, constraints, nullptr));
  // Saving what was loaded reproduces the stream byte for byte, so no stored field is lost or
  // reordered.
  EXPECT_EQ(SaveTableMetadata(fields, indexes, constraints, 6.0), stream);

  // Three indexes were defined but the temporary one is not stored, so two come back and UQ_Name
  // moves to position 1.
  ASSERT_EQ(indexes.Count(), 2) << "the temporary index is not stored";
  EXPECT_EQ(indexes.GetDef(1)->Name(), u"UQ_Name");
  EXPECT_FALSE(indexes.GetDef(1)->FTemporary);
  EXPECT_EQ(fields.GetDef(1)->FDefaultValue.AsWideString(), u"n\u00e4me");
  // The memory offset is not stored; it is recomputed from the loaded field types and sizes.
  EXPECT_EQ(fields.GetDef(3)->FMemoryOffset, 1 + 4 + 62 + 4) << "layout recomputed on load";
  EXPECT_TRUE(fields.FDefaultValuesExists);
  ASSERT_EQ(constraints.Count(), 6);
  // Each constraint comes back as the same kind, in the same position.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(constraints.GetDef(i)->ConstraintType(), t.Constraints.GetDef(i)->ConstraintType());
  const auto& pk = static_cast<const TVEVConstraintDefPrimary&>(*constraints.GetDef(0));
  EXPECT_EQ(pk.FIndexObjectID, 5);
  EXPECT_EQ(pk.Columns[0].ColumnObjectID, 1);
  const auto& check = static_cast<const TVEVConstraintDefCheck&>(*constraints.GetDef(3));
  EXPECT_EQ(check.FMinValue.AsInteger(), 0);
  EXPECT_TRUE(check.FMaxValue.IsNull());
  const auto& fk = static_cast<const TVEVConstraintDefForeignKey&>(*constraints.GetDef(4));
  EXPECT_EQ(fk.FDeleteAction, cfkaSetNull);
  EXPECT_EQ(fk.Columns[1].ColumnObjectID, 1);
  EXPECT_TRUE(constraints.ForeignKeysExists());
  EXPECT_TRUE(constraints.ForeignKeysActionsExists());
  EXPECT_TRUE(constraints.ForeignKeysActionsUpdateExists());
}

TEST(MetadataFormat, ViewsRoundTrip) {
  TVEVViewDefs views;
  auto& v = views.Add(std::make_unique<TVEVViewDef>(
      u"Big", u"SELECT * FROM Orders WHERE Qty > 10", TVEVObjectNameArray({u"Orders"}),
      TVEVObjectNameArray({u"ID", u"Qty"}), true, u"large orders"));
  v.SetObjectID(3);
  // The second view passes std::nullopt as its column names; it is stored like an empty list, as
  // the expected tail shows.
  views.Add(std::make_unique<TVEVViewDef>(u"Empty", u"", TVEVObjectNameArray(), std::nullopt, false,
                                          u""));
  TVEVMetaWriter w;
  views.SaveToStream(w);
  // The second view: header, two empty strings, flag, two empty name lists.
  Bytes tail;
  PutWide(tail, u"Empty");
  Put32(tail, -1);
  Put32(tail, 0);
  Put32(tail, 0);
  tail.push_back(0x00);
  for (int i = 0; i < 2; ++i) {
    Put32(tail, 8);
    Put32(tail, 0);
  }
  ASSERT_GE(w.Data().size(), tail.size());
  // Only the tail is composed by hand, so the comparison covers the last tail.size() bytes alone.
  EXPECT_EQ(Bytes(w.Data().end() - static_cast<std::ptrdiff_t>(tail.size()), w.Data().end()), tail);

  TVEVMetaReader r(w.Data());
  TVEVViewDefs back;
  back.LoadFromStream(r);
  ASSERT_EQ(back.Count(), 2);
  const auto& b = *back.GetDef(0);
  EXPECT_EQ(b.ObjectID(), 3);
  EXPECT_EQ(b.FSelectStatement, v.FSelectStatement);
  EXPECT_EQ(b.FComment, u"large orders");
  EXPECT_TRUE(b.FWithCheckOption);
  EXPECT_EQ(b.FColumnNames, v.FColumnNames);
  // Looking up an upper-case name succeeds only if loading rebuilt the children's checksums, which
  // the stream does not carry.
  EXPECT_TRUE(b.FindChild(u"ORDERS")) << "children checksums are rebuilt after loading";
  TVEVMetaWriter again;
  back.SaveToStream(again);
  // Re-saving the loaded views reproduces the first stream exactly.
  EXPECT_EQ(again.Data(), w.Data());
}

// The read code for each write code, as the stored format defines them.
const std::map<int, int>& ReadCodeOf() {
  // Built once on first use. The index list's count write code maps to the generic list count read
  // code, because the index list's count is read back by the shared list load.
  static const std::map<int, int> codes = {
      {err::MetaListCountWriteFailed.Code, err::MetaListCountReadFailed.Code},
      {err::MetaHeaderNameWriteFailed.Code, err::MetaHeaderNameReadFailed.Code},
      {err::MetaHeaderIdWriteFailed.Code, err::MetaHeaderIdReadFailed.Code},
      {err::FieldDefBaseTypeWriteFailed.Code, err::FieldDefBaseTypeReadFailed.Code},
      {err::FieldDefAdvancedTypeWriteFailed.Code, err::FieldDefAdvancedTypeReadFailed.Code},
      {err::FieldDefSizeWriteFailed.Code, err::FieldDefSizeReadFailed.Code},
      {err::FieldDefBlobAlgorithmWriteFailed.Code, err::FieldDefBlobAlgorithmReadFailed.Code},
      {err::FieldDefBlobModeWriteFailed.Code, err::FieldDefBlobModeReadFailed.Code},
      {err::FieldDefBlobBlockSizeWriteFailed.Code, err::FieldDefBlobBlockSizeReadFailed.Code},
      {err::FieldDefSequenceIdWriteFailed.Code, err::FieldDefSequenceIdReadFailed.Code},
      {err::FieldDefAutoincIncrementWriteFailed.Code, err::FieldDefAutoincIncrementReadFailed.Code},
      {err::FieldDefAutoincInitialWriteFailed.Code, err::FieldDefAutoincInitialReadFailed.Code},
      {err::FieldDefAutoincMinWriteFailed.Code, err::FieldDefAutoincMinReadFailed.Code},
      {err::FieldDefAutoincMaxWriteFailed.Code, err::FieldDefAutoincMaxReadFailed.Code},
      {err::FieldDefAutoincCycledWriteFailed.Code, err::FieldDefAutoincCycledReadFailed.Code},
      {err::IndexDefColumnNameWriteFailed.Code, err::IndexDefColumnNameReadFailed.Code},
      {err::IndexDefDescendingWriteFailed.Code, err::IndexDefDescendingReadFailed.Code},
      {err::IndexDefCaseInsensitiveWriteFailed.Code, err::IndexDefCaseInsensitiveReadFailed.Code},
      {err::IndexDefTypeWriteFailed.Code, err::IndexDefTypeReadFailed.Code},
      {err::IndexDefUniqueWriteFailed.Code, err::IndexDefUniqueReadFailed.Code},
      {err::IndexDefPrimaryWriteFailed.Code, err::IndexDefPrimaryReadFailed.Code},
      {err::IndexDefColumnCountWriteFailed.Code, err::IndexDefColumnCountReadFailed.Code},
      {err::IndexDefRootPageNoWriteFailed.Code, err::IndexDefRootPageNoReadFailed.Code},
      {err::IndexDefsCountWriteFailed.Code, err::MetaListCountReadFailed.Code},
      {err::ConstraintTypeWriteFailed.Code, err::ConstraintTypeReadFailed.Code},
      {err::NotNullConstraintColumnIdWriteFailed.Code,
       err::NotNullConstraintColumnIdReadFailed.Code},
      {err::NotNullConstraintColumnNameWriteFailed.Code,
       err::NotNullConstraintColumnNameReadFailed.Code},
      {err::CheckConstraintColumnIdWriteFailed.Code, err::CheckConstraintColumnIdReadFailed.Code},
      {err::CheckConstraintColumnNameWriteFailed.Code,
       err::CheckConstraintColumnNameReadFailed.Code},
      {err::UniqueConstraintIndexIdWriteFailed.Code, err::UniqueConstraintIndexIdReadFailed.Code},
      {err::UniqueConstraintIndexNameWriteFailed.Code,
       err::UniqueConstraintIndexNameReadFailed.Code},
      {err::UniqueConstraintColumnCountWriteFailed.Code,
       err::UniqueConstraintColumnCountReadFailed.Code},
      {err::UniqueConstraintColumnIdWriteFailed.Code, err::UniqueConstraintColumnIdReadFailed.Code},
      {err::UniqueConstraintColumnNameWriteFailed.Code,
       err::UniqueConstraintColumnNameReadFailed.Code},
      {err::FKActionTableNameWriteFailed.Code, err::FKActionTableNameReadFailed.Code},
      {err::FKActionTableIdWriteFailed.Code, err::FKActionTableIdReadFailed.Code},
      {err::FKActionKeyNameWriteFailed.Code, err::FKActionKeyNameReadFailed.Code},
      {err::FKActionKeyIdWriteFailed.Code, err::FKActionKeyIdReadFailed.Code},
      {err::FKActionDeleteActionWriteFailed.Code, err::FKActionDeleteActionReadFailed.Code},
      {err::FKActionUpdateActionWriteFailed.Code, err::FKActionUpdateActionReadFailed.Code},
      {err::FKActionMatchTypeWriteFailed.Code, err::FKActionMatchTypeReadFailed.Code},
      {err::FKActionColumnCountWriteFailed.Code, err::FKActionColumnCountReadFailed.Code},
      {err::FKActionColumnIdWriteFailed.Code, err::FKActionColumnIdReadFailed.Code},
      {err::FKActionColumnNameWriteFailed.Code, err::FKActionColumnNameReadFailed.Code},
      {err::TableMetaUsedCountWriteFailed.Code, err::TableMetaUsedCountReadFailed.Code},
      {err::SequenceDefTypeWriteFailed.Code, err::SequenceDefTypeReadFailed.Code},
      {err::SequenceDefMinWriteFailed.Code, err::SequenceDefMinReadFailed.Code},
      {err::SequenceDefMaxWriteFailed.Code, err::SequenceDefMaxReadFailed.Code},
      {err::SequenceDefLastWriteFailed.Code, err::SequenceDefLastReadFailed.Code},
      {err::SequenceDefIncrementWriteFailed.Code, err::SequenceDefIncrementReadFailed.Code},
      {err::SequenceDefCycledWriteFailed.Code, err::SequenceDefCycledReadFailed.Code},
      {err::ViewSelectWriteFailed.Code, err::ViewSelectReadFailed.Code},
      {err::ViewCommentWriteFailed.Code, err::ViewCommentReadFailed.Code},
      {err::ViewCheckOptionWriteFailed.Code, err::ViewCheckOptionReadFailed.Code},
  };
  return codes;
}

// The read codes of a value's parts: type, NULL flag, then size and data when not NULL.
const int kValueReadCodes[] = {err::VariantTypeReadFailed.Code, err::VariantNullFlagReadFailed.Code,
                               err::VariantSizeReadFailed.Code, err::VariantDataReadFailed.Code};

// For every byte of the stream, the read code of the field stored there. Values are written
// through the stream interface (trace code 0) in the parts of kValueReadCodes.
std::vector<int> ExpectedReadCodes(const Bytes& stream,
                                   const std::vector<TVEVMetaWriter::TTraceEntry>& trace) {
  // -1 marks bytes that no trace entry covered; ExpectEveryTruncationFails asserts that none
  // remain.
  std::vector<int> codes(stream.size(), -1);
  // Values arrive as several trace entries with code 0, so this counter tracks which part of the
  // current value comes next.
  int valuePart = 0;
  for (const auto& entry : trace) {
    int code;
    if (entry.Code == 0) {
      code = kValueReadCodes[valuePart];
      const bool isNullFlag = valuePart == 1;
      // A nonzero NULL flag ends the value, as does the data part; otherwise the next part
      // follows. A NULL value is traced as parts 0,1 and a non-NULL one as 0,1,2,3, each
      // restarting at 0.
      valuePart = (isNullFlag && stream[entry.Offset] != 0) || valuePart == 3 ? 0 : valuePart + 1;
    } else if (entry.Code == err::NameListWriteFailed.Code) {
      // A name list is traced as one entry; its first four bytes are the size and the rest is the
      // body, each with its own read code.
      for (size_t i = 0; i < entry.Size; ++i)
        codes[entry.Offset + i] =
            i < 4 ? err::NameListSizeReadFailed.Code : err::NameListBodyReadFailed.Code;
      continue;
    } else {
      // at() throws for a write code missing from the map, so an unmapped field fails the test
      // instead of being skipped.
      code = ReadCodeOf().at(entry.Code);
    }
    for (size_t i = 0; i < entry.Size; ++i) codes[entry.Offset + i] = code;
  }
  return codes;
}

void ExpectEveryTruncationFails(const Bytes& stream,
                                const std::vector<TVEVMetaWriter::TTraceEntry>& trace,
                                const std::function<void(std::span<const uint8_t>)>& load) {
  const auto codes = ExpectedReadCodes(stream, trace);
  // Cutting at cut keeps bytes 0 to cut-1, so byte cut is the first one missing and its field's
  // read code is the one expected.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    ASSERT_NE(codes[cut], -1) << "byte " << cut << " was not traced";
    try {
      // span::first makes a view of the prefix, so each cut reads from the same buffer without
      // copying it.
      load(std::span(stream).first(cut));
      ADD_FAILURE() << "a stream cut at " << cut << " loaded";
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), codes[cut]) << "cut at " << cut << ": " << e.what();
    }
  }
  // The whole stream must load; an exception here fails the test.
  load(stream);  // whole, it loads
}

TEST(MetadataFormat, TableMetadataCutAtEveryByteNamesTheField) {
  TTableFixture t;
  std::vector<TVEVMetaWriter::TTraceEntry> trace;
  const Bytes stream = t.Save(&trace);
  ExpectEveryTruncationFails(stream, trace, [](std::span<const uint8_t> bytes) {
    // Fresh collections for every cut, so no earlier partial load affects the next one.
    TVEVFieldDefs f;
    TVEVIndexDefs i;
    TVEVConstraintDefs c;
    LoadTableMetadata(bytes, 6.0, f, i, c, nullptr);
  });
}

TEST(MetadataFormat, SequencesAndViewsCutAtEveryByteNameTheField) {
  TTableFixture t;
  TVEVSequenceDefs sequences;
  auto& s = sequences.AddCreated();
  // Identifier 20 matches the fixture's ID field, so SaveSequences writes this sequence.
  s.SetName(u"$S_Autoinc$T$ID");
  s.SetObjectID(20);
  std::vector<TVEVMetaWriter::TTraceEntry> trace;
  TVEVMetaWriter w;
  w.SetTrace(&trace);
  SaveSequences(w, t.Fields, sequences);
  ExpectEveryTruncationFails(w.Data(), trace, [](std::span<const uint8_t> bytes) {
    TVEVMetaReader r(bytes);
    TVEVSequenceDefs back;
    LoadSequences(r, back, nullptr);
  });

  TVEVViewDefs views;
  views.Add(std::make_unique<TVEVViewDef>(u"V", u"SELECT A FROM T", TVEVObjectNameArray({u"T"}),
                                          TVEVObjectNameArray({u"A", u"B"}), true, u"c"));
  std::vector<TVEVMetaWriter::TTraceEntry> viewTrace;
  TVEVMetaWriter vw;
  vw.SetTrace(&viewTrace);
  views.SaveToStream(vw);
  ExpectEveryTruncationFails(vw.Data(), viewTrace, [](std::span<const uint8_t> bytes) {
    TVEVMetaReader r(bytes);
    TVEVViewDefs back;
    back.LoadFromStream(r);
  });
}

// Each case saves a one-constraint list, damages one byte and expects the load to fail with a
// specific code.
TEST(MetadataFormat, DamagedValuesFailWithTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int code;
  };
  // Offsets into a one-constraint list holding an unnamed not-null constraint: count (4), type
  // (1), name length (4), identifier (4), column identifier (4), column name length (4), ...
  const std::vector<Case> cases = {
      {"unknown constraint type", [](Bytes& b) { b[4] = 6; }, err::ConstraintTypeUnknown.Code},
      {"negative list count", [](Bytes& b) { b[3] = 0x80; }, err::MetaListCountReadFailed.Code},
      {"huge list count", [](Bytes& b) { b[3] = 0x7F; }, err::ConstraintTypeReadFailed.Code},
      {"huge name length", [](Bytes& b) { b[8] = 0x7F; }, err::MetaHeaderNameReadFailed.Code},
      {"column name past the end", [](Bytes& b) { b[17] = 0x40; },
       err::NotNullConstraintColumnNameReadFailed.Code},
  };
  for (const auto& c : cases) {
    TVEVConstraintDefs defs;
    // The constraint has no name, so the name length is 0 and the offsets above hold.
    defs.AddNotNull().SetNames(u"Q");
    TVEVMetaWriter w;
    defs.SaveToStream(w);
    Bytes bytes = w.Data();
    c.damage(bytes);
    TVEVMetaReader r(bytes);
    TVEVConstraintDefs back;
    try {
      back.LoadFromStream(r);
      ADD_FAILURE() << c.what << " loaded";
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), c.code) << c.what << ": " << e.what();
    }
  }

  // A field whose stored types have no size fails when its sizes are recomputed.
  TVEVFieldDefs fields;
  auto& f = fields.AddCreated();
  f.SetFieldDefDataType(aftInteger, 0);
  TVEVMetaWriter w;
  fields.SaveToStream(w);
  Bytes bytes = w.Data();
  // Offset 12 is the first byte after the unnamed field's header: the count, a zero name length
  // and the identifier, four bytes each.
  bytes[4 + 4 + 4] = bftBFile;
  TVEVMetaReader r(bytes);
  TVEVFieldDefs back;
  try {
    back.LoadFromStream(r);
    ADD_FAILURE() << "loaded";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::DataTypeUnknown.Code);
  }
  // The member was appended before it read its stream, so the failed load still leaves one member
  // in the collection.
  EXPECT_EQ(back.Count(), 1) << "what was read stays in the collection";
}

}  // namespace
}  // namespace vev
