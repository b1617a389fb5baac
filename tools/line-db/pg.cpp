/*
 * Wraps libpq: it parses and describes connection targets, opens a connection with a time limit,
 * runs statements and reads results. A null conn_ means closed. Run and Script close a connection
 * they find broken, so later calls answer "not connected" until Open succeeds again. Open also
 * keeps the target's password, which Scrub uses to mask it in error messages.
 */
#include "tools/line-db/pg.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace linedb {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the array from PQconninfoParse and frees it on every way out of the caller. Pass it by
// reference, since a copy would free the array twice. Pointers from Get are valid only while the
// object lives.
struct ConninfoOptions {
  PQconninfoOption* options = nullptr;
  ~ConninfoOptions() {
    if (options != nullptr) PQconninfoFree(options);
  }
  // The array ends at an entry with a null keyword. An option set to an empty value counts as not
  // set.
  const char* Get(const char* keyword) const {
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr && o->val[0] != '\0') return o->val;
    }
    return nullptr;
  }
};

bool Parse(const std::string& target, ConninfoOptions& parsed, std::string& error) {
  char* message = nullptr;
  parsed.options = PQconninfoParse(target.c_str(), &message);
  if (parsed.options == nullptr) {
    // libpq's message names the offending keyword, never a value.
    error = message != nullptr ? message : "out of memory";
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    // libpq allocated the message, so it is released with PQfreemem, after its text was copied.
    if (message != nullptr) PQfreemem(message);
    return false;
  }
  return true;
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// The text is built from the user, host, port and database name alone, so no other option of the
// target appears in it. "host=db1 port=5433 user=zkm dbname=line" gives "zkm@db1:5433/line".
std::string RedactTarget(const std::string& target) {
  ConninfoOptions parsed;
  std::string error;
  if (!Parse(target, parsed, error)) return "(invalid connection string)";
  std::string text;
  if (const char* user = parsed.Get("user")) text += std::string(user) + "@";
  const char* host = parsed.Get("host");
  if (host == nullptr) host = parsed.Get("hostaddr");
  text += host != nullptr ? host : "localhost";
  if (const char* port = parsed.Get("port")) text += std::string(":") + port;
  text += "/";
  if (const char* db = parsed.Get("dbname")) text += db;
  return text;
}

bool ParseTarget(const std::string& target, std::string& error) {
  ConninfoOptions parsed;
  return Parse(target, parsed, error);
}

// A target that does not parse gives "" as well; ParseTarget is the function that reports it.
std::string PasswordProblem(const std::string& target) {
  ConninfoOptions parsed;
  std::string error;
  if (!Parse(target, parsed, error) || parsed.Get("password") == nullptr) return "";
  return "the connection target " + RedactTarget(target) +
         " carries a password, which every local user could read in the process list; leave it out and give it "
         "in PGPASSWORD, in a password file named by PGPASSFILE, or in ~/.pgpass (mode 0600) of the user the tool "
         "runs as";
}

// PGRES_COMMAND_OK is a statement that returns no rows, PGRES_TUPLES_OK a query, even one that
// found nothing.
bool Result::Ok() const {
  if (!r_) return false;
  const ExecStatusType s = PQresultStatus(r_.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string Result::Text(int row, int col) const {
  if (!r_ || Null(row, col)) return {};
  return std::string(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
}

// Exec asks for results in text format, so numbers are parsed from their decimal text. NULL reads
// as 0; use Null to tell them apart.
long long Result::Int(int row, int col) const {
  return Null(row, col) ? 0 : std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
}

double Result::Real(int row, int col) const {
  return Null(row, col) ? 0 : std::strtod(PQgetvalue(r_.get(), row, col), nullptr);
}

std::string Result::SqlState() const {
  const char* s = r_ ? PQresultErrorField(r_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? s : "";
}

std::string Result::Error() const { return r_ ? Trimmed(PQresultErrorMessage(r_.get())) : "no result"; }

// Connects without blocking, so that the deadline and the stop flag are both obeyed. Any earlier
// connection is closed first, and every failure leaves conn_ null with `error` set.
bool Connection::Open(const std::string& target, std::chrono::milliseconds timeout, const std::atomic<bool>* stop,
                      std::string& error, bool* authFailed) {
  Close();
  if (authFailed != nullptr) *authFailed = false;
  {
    ConninfoOptions parsed;
    if (!Parse(target, parsed, error)) return false;
    const char* pw = parsed.Get("password");
    // Copied, because pw points into `parsed`, which is freed at the end of this block. A target
    // without a password clears the one from an earlier Open.
    password_ = pw != nullptr ? pw : "";
  }
  // Our defaults first; whatever the target says comes after and wins.
  const char* keywords[] = {"application_name", "keepalives",       "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  // Keepalive probes start after 5 seconds of silence and repeat every 2, with 3 losses allowed;
  // sent data may stay unacknowledged for 10000 ms.
  const char* values[] = {"zkm", "1", "5", "2", "3", "10000", target.c_str(), nullptr};
  // The final 1 makes libpq expand the dbname value as a whole connection string instead of taking
  // it as a database name.
  conn_ = PQconnectStartParams(keywords, values, 1);
  if (conn_ == nullptr) {
    error = "out of memory";
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  while (PQstatus(conn_) != CONNECTION_BAD) {
    poll_status = PQconnectPoll(conn_);
    if (poll_status == PGRES_POLLING_OK || poll_status == PGRES_POLLING_FAILED) break;
    // The socket is asked for in every round, because libpq may change it between calls to
    // PQconnectPoll, for instance when it tries another host.
    pollfd pfd{PQsocket(conn_), static_cast<short>(poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Short slices, so a stop request is seen within a fifth of a second.
    for (;;) {
      if ((stop != nullptr && stop->load()) || Clock::now() >= deadline) {
        error = stop != nullptr && stop->load() ? "stopped while connecting"
                                                : "no answer within " + std::to_string(timeout.count() / 1000) + " s";
        Close();
        return false;
      }
      // 0 means that the slice ran out and the checks run again; any other result goes back to
      // PQconnectPoll.
      const int n = ::poll(&pfd, 1, 200);
      if (n != 0) break;
    }
  }
  if (PQstatus(conn_) == CONNECTION_OK) {
    // Server notices (a table that already exists, ...) are nobody's business on the console.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message and the password check below read from conn_, so both must come before Close
    // frees it.
    error = Scrub(Trimmed(PQerrorMessage(conn_)));
    if (authFailed != nullptr) {
      *authFailed = PQconnectionNeedsPassword(conn_) == 1 || error.find("authentication failed") != std::string::npos ||
                    error.find("no password supplied") != std::string::npos;
    }
    if (error.empty()) error = "connection failed";
    Close();
    return false;
  }
  return true;
}

void Connection::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

// A Param without a value is sent as SQL NULL. The pointers refer to the strings in `params`,
// which outlive this blocking call. No parameter types are given, so the server infers them,
// helped by casts such as $1::integer.
Result Connection::Exec(const std::string& sql, const std::vector<Param>& params) {
  if (conn_ == nullptr) return Result();
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  return Result(
      PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

// `out` receives the result even when the statement failed, so the caller can read its SqlState;
// without a connection it is left untouched. A plain SQL error keeps the connection open.
bool Connection::Run(const std::string& sql, const std::vector<Param>& params, std::string& error, Result* out) {
  if (conn_ == nullptr) {
    error = "not connected";
    return false;
  }
  Result r = Exec(sql, params);
  const bool ok = r.Ok();
  if (!ok) {
    error = Scrub(r.Error());
    if (PQstatus(conn_) != CONNECTION_OK) Close();
  }
  if (out != nullptr) *out = std::move(r);
  return ok;
}

// PQexec accepts several statements separated by semicolons, which PQexecParams does not, but it
// takes no parameters. It stops at the first statement that fails.
bool Connection::Script(const std::string& sql, std::string& error) {
  if (conn_ == nullptr) {
    error = "not connected";
    return false;
  }
  Result r(PQexec(conn_, sql.c_str()));
  if (r.Ok()) return true;
  error = Scrub(r.Error());
  if (PQstatus(conn_) != CONNECTION_OK) Close();
  return false;
}

// A run of blanks, tabs and line breaks becomes one space, and those at either end go: "FATAL:
// bad\n\tline " gives "FATAL: bad line".
std::string Connection::Scrub(std::string raw) const {
  // One line: libpq's messages run over several, with tabs.
  std::string text;
  for (char c : raw) {
    const bool space = c == '\n' || c == '\t' || c == '\r' || c == ' ';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // An empty search text matches at every position, so the loop below would never end.
  if (password_.empty()) return text;
  for (size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at))
    text.replace(at, password_.size(), "***");
  return text;
}

}  // namespace linedb
