// Looks into a station database file from a test, on a connection of its own.
#pragma once
#include <sqlite3.h>

#include <string>

#include "tools/station-records/records.h"

namespace dbprobe {

// The first column of the first row, as text ("" when there is none).
inline std::string Scalar(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite::Statement s(db, sql);
    if (s.Ok() && s.Step() == SQLITE_ROW) text = s.Text(0);
  }
  sqlite3_close(db);
  return text;
}

// Runs SQL on the file, creating it when missing.
inline bool Exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  const bool ok =
      sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace dbprobe
