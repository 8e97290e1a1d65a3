// Random damage to stored definitions: every load either succeeds or raises the engine's
// exception; under the sanitizers nothing reads out of bounds or allocates from a stored size.
#include <gtest/gtest.h>

#include <random>

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/table_metadata.h"
#include "engine/types/view_defs.h"

namespace vev {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one table definition that touches every kind of stored part (fields of several types, one
// with a default, a primary and a two-column index with per-column options, and each constraint
// kind), so random damage can land in any section of the stored form.
Bytes SampleTableMetadata() {
  TVEVFieldDefs fields;
  TVEVIndexDefs indexes;
  TVEVConstraintDefs constraints;
  // Returns a pointer to the new field so a caller can set more on it, as the Name field does with
  // its default value.
  auto field = [&](std::u16string_view name, TVEVAdvancedFieldType type, int32_t size) {
    auto& f = fields.AddCreated();
    f.SetName(name);
    f.SetFieldDefDataType(type, size);
    return &f;
  };
  field(u"ID", aftAutoInc, 0);
  field(u"Name", aftString, 40)->FDefaultValue.SetAsString("none");
  field(u"Memo", aftWideMemo, 0);
  field(u"When", aftDateTime, 0);
  auto& pk = indexes.AddCreated();
  pk.SetName(u"PK");
  pk.FPrimary = true;
  pk.AssignByNames({u"ID"}, {u""}, {u""});
  auto& ix = indexes.AddCreated();
  ix.SetName(u"ByName");
  ix.AssignByNames({u"Name", u"When"}, {u"", u"DESC"}, {u"NO_CASE", u""});
  auto& p = constraints.AddPK();
  p.SetName(u"P");
  p.FIndexName = u"PK";
  p.Columns = {{u"ID", 1}};
  constraints.AddNotNull().SetNames(u"Name");
  auto& check = constraints.AddCheck();
  check.SetNames(u"When");
  check.FMinValue.SetAsInteger(5);
  check.FMaxValue.SetAsString("zzz");
  auto& fk = constraints.AddFK();
  fk.FReferencedTableName = u"Parent";
  fk.Columns = {{u"ID", 1}, {u"Name", 2}};
  constraints.AddFKAction().Columns = {{u"X", 3}};
  constraints.AddUnique().Columns = {{u"Name", 2}};
  // The same 6.0 is passed to LoadTableMetadata below, so the load reads the form this save
  // produced.
  return SaveTableMetadata(fields, indexes, constraints, 6.0);
}

// Writes sequences and then views into one writer; the test reads them back through one reader in
// the same order, so the view part starts right where the sequence part ends.
Bytes SampleSequencesAndViews() {
  TVEVFieldDefs fields;
  auto& f = fields.AddCreated();
  f.SetFieldDefDataType(aftAutoInc, 0);
  f.FSequenceDefObjectId = 1;
  TVEVSequenceDefs sequences;
  sequences.AddCreated().SetObjectID(1);
  TVEVMetaWriter w;
  SaveSequences(w, fields, sequences);
  TVEVViewDefs views;
  views.Add(std::make_unique<TVEVViewDef>(u"V", u"SELECT * FROM A, B",
                                          TVEVObjectNameArray({u"A", u"B"}),
                                          TVEVObjectNameArray({u"C"}), false, u"note"));
  views.SaveToStream(w);
  return w.Release();
}

// Applies one to four random edits. Each edit flips one bit, replaces a byte, overwrites up to
// four bytes with a value from the table, cuts the buffer, or inserts a run of equal bytes. The
// loop stops early once a cut leaves no bytes.
void Mutate(Bytes& b, std::mt19937& rng) {
  // Values written in place of a stored length or count: negative, zero, the Int32 extremes and
  // large sizes, so readers meet sizes they must refuse before allocating.
  const int32_t hostile[] = {-1, 0, 1, INT32_MAX, INT32_MIN, 0x7FFF, 1 << 20};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && !b.empty(); ++s) {
    const size_t at = rng() % b.size();
    switch (rng() % 5) {
      case 0:
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = static_cast<uint8_t>(rng());
        break;
      case 2: {
        const int32_t v = hostile[rng() % std::size(hostile)];
        // Writes the value low byte first, as the stream stores Int32, and stops at the buffer
        // end, so near the end only part of the value lands.
        for (size_t i = 0; i < 4 && at + i < b.size(); ++i)
          b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        break;
      }
      case 3:
        // `at` is always below the size, so this always shortens the buffer, possibly to nothing.
        b.resize(at);
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8,
                 static_cast<uint8_t>(rng()));
        break;
    }
  }
}

TEST(MetadataFuzz, RandomDamageRaisesOnlyEngineErrors) {
  // A fixed seed makes every run take the same steps, so the step number in the trace below is
  // enough to replay a failure.
  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  const Bytes table = SampleTableMetadata();
  const Bytes other = SampleSequencesAndViews();
  int failures = 0, loads = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", step " << step);
    const bool isTable = step % 2 == 0;
    // Copies the pristine sample each step, so damage never piles up across steps.
    Bytes bytes = isTable ? table : other;
    Mutate(bytes, rng);
    try {
      if (isTable) {
        TVEVFieldDefs f;
        TVEVIndexDefs i;
        TVEVConstraintDefs c;
        LoadTableMetadata(bytes, 6.0, f, i, c, nullptr);
        // What loaded can be stored again and laid out.
        SaveTableMetadata(f, i, c, 6.0);
        // Checks that the loaded fields still give a record buffer at least as large as their null
        // bitmap.
        EXPECT_GE(f.GetMemoryRecordBufferSize(), f.NullBitmapSize());
      } else {
        TVEVMetaReader r(bytes);
        TVEVSequenceDefs s;
        LoadSequences(r, s, nullptr);
        TVEVViewDefs v;
        v.LoadFromStream(r);
        TVEVMetaWriter w;
        v.SaveToStream(w);
      }
      ++loads;
    } catch (const EVEVException&) {
      ++failures;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an engine error: " << e.what();
    }
  }
  // Both outcomes occur, so the mutations reach past the first fields.
  EXPECT_GT(failures, 100);
  EXPECT_GT(loads, 100);
}

}  // namespace
}  // namespace vev
