// An in-memory stand-in for the storage engine, for tests of the components above the engine.
//
// Databases are keyed by file name and hold tables of fixed-layout records. A session connects
// only to a database that was added (or whose file exists and was added); cursors walk records in
// insertion order, the record ID being (index, 0). Auto-increment fields receive 1, 2, 3, ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "engine/session.h"

namespace vev::testing {

struct TFakeField {
  std::string Name;
  TVEVAdvancedFieldType Type;
  int32_t Size = 0;
};

struct TFakeTable {
  std::u16string Name;
  TVEVFieldDefs FieldDefs;
  std::vector<std::vector<uint8_t>> Rows;  // record images (null bitmap and fields)
  int64_t NextAutoInc = 1;
  int OpenCursors = 0;
};

struct TFakeDatabase {
  std::vector<std::unique_ptr<TFakeTable>> Tables;
  int Connections = 0;
  int ConnectCount = 0;          // successful connects, ever
  TVEVSessionParams LastParams;  // of the last session that connected to or created it
  TFakeTable* Find(const std::u16string& name) const;
  TFakeTable& AddTable(const std::string& name, const std::vector<TFakeField>& fields);
};

// Installs itself as the engine's session factory for its lifetime.
class TFakeEngine {
 public:
  TFakeEngine();
  ~TFakeEngine();

  // A database reachable under `fileName` (the name as the session presents it).
  TFakeDatabase& AddDatabase(const std::string& fileName);
  // The database of that name; unknown names are offered to Resolver, when set.
  TFakeDatabase* Find(const std::string& fileName);
  std::function<TFakeDatabase*(TFakeEngine&, const std::string&)> Resolver;
  int SessionsCreated = 0;
  int LiveSessions = 0;

 private:
  std::map<std::string, std::unique_ptr<TFakeDatabase>> FDatabases;
};

}  // namespace vev::testing
