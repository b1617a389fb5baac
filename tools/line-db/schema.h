// The line database's schema: created and brought forward by whichever tool
// connects first (stations, the fleet page), one step per version.
#pragma once
#include <string>

#include "tools/line-db/pg.h"

namespace linedb {

// The version this build writes and reads.
constexpr int kSchemaVersion = 4;

// Brings the schema to kSchemaVersion under an advisory lock, so stations
// starting together migrate once. False when the database is newer than this
// build or a step failed (error says which).
bool Migrate(Connection& db, std::string& error);
// The same up to an older version only, for tests that start from an old
// database (a database already past it is left as it is).
bool MigrateTo(Connection& db, int version, std::string& error);

// The version the database is at; 0 when it has no schema yet, -1 on error.
int SchemaVersionOf(Connection& db, std::string& error);

}  // namespace linedb
