/*
 * Wraps a SQLite connection and its prepared statements so that destructors release both. A
 * statement is compiled against a connection's handle, then bound, stepped and read, and Reset
 * readies it for another round. Failures come back as false, a null statement or a SQLite result
 * code.
 */
#include "tools/station-records/sqlite.h"

namespace sqlite {

bool Db::Open(const std::string& path, int flags, std::string& error) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) == SQLITE_OK) return true;
  // The message belongs to the connection, so it is copied out before Close drops the handle.
  error = Message();
  Close();
  return false;
}

void Db::Close() {
  // sqlite3_close_v2 defers the release while statements are unfinalized, so a Statement may
  // outlive its Db.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Db::Exec(const char* sql, std::string& error) { return sqlite::Exec(db_, sql, error); }

std::string Db::Message() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"; }

bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (db != nullptr && sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : (db != nullptr ? sqlite3_errmsg(db) : "not open");
  // The text came from SQLite's allocator and is already copied into error; freeing null does
  // nothing.
  sqlite3_free(message);
  return false;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }
void Statement::Bind(int i, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed. Parameters
  // count from 1, columns from 0.
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void Statement::Bind(int i, int value) { sqlite3_bind_int(stmt_, i, value); }
void Statement::Bind(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
void Statement::Bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
void Statement::BindNull(int i) { sqlite3_bind_null(stmt_, i); }
void Statement::BindOptional(int i, const std::string& text) {
  if (text.empty())
    BindNull(i);
  else
    Bind(i, text);
}
int Statement::Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old bindings; without this, a parameter not bound again would carry
  // its value into the next run.
  sqlite3_clear_bindings(stmt_);
}
bool Statement::IsNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::Type(int c) const { return sqlite3_column_type(stmt_, c); }
int Statement::Columns() const { return sqlite3_column_count(stmt_); }
std::string Statement::Name(int c) const {
  const char* name = sqlite3_column_name(stmt_, c);
  return name != nullptr ? name : "";
}
std::string Statement::Text(int c) const {
  // Fetched before the byte count, because this call may convert the value and the count must
  // describe the converted text.
  const unsigned char* text = sqlite3_column_text(stmt_, c);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, c)) : "";
}
std::string_view Statement::TextView(int c) const {
  const unsigned char* text = sqlite3_column_text(stmt_, c);
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, c))
                         : std::string_view();
}
int Statement::Int(int c) const { return sqlite3_column_int(stmt_, c); }
int64_t Statement::Int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::Real(int c) const { return sqlite3_column_double(stmt_, c); }

}  // namespace sqlite
