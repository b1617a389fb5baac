// The one SQLite wrapper of the tools: a connection that closes itself and a
// prepared statement that binds by position, steps and reads columns. Every
// SQL text with values goes through Bind; nothing is pasted into SQL.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sqlite {

class Db {
 public:
  Db() = default;
  ~Db() { Close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // sqlite3_open_v2 with the flags; false with SQLite's reason (the caller names the file).
  bool Open(const std::string& path, int flags, std::string& error);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* Handle() const { return db_; }
  // Runs SQL without results; false with SQLite's message.
  bool Exec(const char* sql, std::string& error);
  // SQLite's last message on this connection.
  std::string Message() const;
  int ErrorCode() const { return db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_NOMEM; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(const Db& db, const char* sql) : Statement(db.Handle(), sql) {}
  Statement(const Db& db, const std::string& sql) : Statement(db.Handle(), sql.c_str()) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  void Bind(int index, const std::string& text);
  void Bind(int index, int value);
  void Bind(int index, int64_t value);
  void Bind(int index, double value);
  void BindNull(int index);
  void BindOptional(int index, const std::string& text);  // empty = NULL
  int Step();                                             // SQLITE_ROW, SQLITE_DONE or an error
  void Reset();                                           // to step again with new bindings

  bool IsNull(int column) const;
  int Type(int column) const;
  int Columns() const;
  std::string Name(int column) const;
  std::string Text(int column) const;
  // The text without a copy; valid until the next Step, Reset or read of the column.
  std::string_view TextView(int column) const;
  int Int(int column) const;
  int64_t Int64(int column) const;
  double Real(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without results; false with SQLite's message.
bool Exec(sqlite3* db, const char* sql, std::string& error);

}  // namespace sqlite
