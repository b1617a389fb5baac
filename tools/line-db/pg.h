// A small owner of one libpq connection: connects within a time bound and
// can be interrupted, runs statements with bound text parameters only, and
// never lets the password of the target reach an error text.
#pragma once
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linedb {

// The connection target as a person may see it: user@host:port/dbname, or
// "(invalid connection string)". Both the keyword form and postgresql:// URLs.
std::string RedactTarget(const std::string& target);
// False with a reason (free of secrets) when libpq cannot parse the target.
bool ParseTarget(const std::string& target, std::string& error);
// "" for a target without a password; else why it is refused and where the
// password goes instead. A password inside the target (password=... or
// postgresql://user:password@...) would stand in the process list, where any
// local user reads it, or in a configuration file any user may read.
std::string PasswordProblem(const std::string& target);

using Param = std::optional<std::string>;  // nullopt = SQL NULL

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r, PQclear) {}
  bool Ok() const;  // command or tuples ok
  int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool Null(int row, int col) const { return PQgetisnull(r_.get(), row, col) == 1; }
  std::string Text(int row, int col) const;
  long long Int(int row, int col) const;  // 0 when NULL
  double Real(int row, int col) const;    // 0 when NULL
  std::string SqlState() const;
  std::string Error() const;

 private:
  std::shared_ptr<PGresult> r_;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects within timeout; gives up early when *stop turns true. On failure
  // error says why and authFailed tells a refused password or user apart.
  bool Open(const std::string& target, std::chrono::milliseconds timeout, const std::atomic<bool>* stop,
            std::string& error, bool* authFailed = nullptr);
  void Close();
  bool Connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

  Result Exec(const std::string& sql, const std::vector<Param>& params = {});
  // Several statements without parameters (schema steps).
  bool Script(const std::string& sql, std::string& error);
  // Runs sql; false with error set (and the connection dropped when it broke).
  // out receives the result either way, for its SQLSTATE.
  bool Run(const std::string& sql, const std::vector<Param>& params, std::string& error, Result* out = nullptr);

 private:
  std::string Scrub(std::string text) const;

  PGconn* conn_ = nullptr;
  std::string password_;  // only to keep it out of error texts
};

}  // namespace linedb
