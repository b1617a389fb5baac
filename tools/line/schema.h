// The line database's schema: created and brought forward by whichever tool
// connects first (stations, the fleet page), one step per version.
#pragma once
#include <string>

#include "tools/line/pg.h"

namespace line {

// The version this build writes and reads.
constexpr int kSchemaVersion = 1;

// Brings the schema to kSchemaVersion under an advisory lock, so stations
// starting together migrate once. False when the database is newer than this
// build or a step failed (error says which).
bool Migrate(Connection& db, std::string& error);

// The version the database is at; 0 when it has no schema yet, -1 on error.
int SchemaVersionOf(Connection& db, std::string& error);

}  // namespace line
