#include "tools/line-db/shipper.h"

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include "tools/line-db/pg.h"
#include "tools/line-db/schema.h"
#include "tools/station-records/phone_record.h"
#include "tools/station-records/sqlite.h"

namespace linedb {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 2000;
constexpr size_t kMaxText = 4096;  // longest text column shipped; longer ones are cut
constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr size_t kMaxRefusedKept = 100000;
constexpr char kStatementTimeout[] = "SET statement_timeout = 10000";

// The outbox's records after a row id cursor, every column of the phone rows.
std::string ReadBatchSql() {
  return "SELECT p.id, " + records::RowColumns("p.") +
         " FROM outbox o JOIN phones p ON p.record_id = o.record_id WHERE p.id > ?1 ORDER BY p.id LIMIT ?2";
}

// The rows of a JSON array of records into the line database's phones, each
// column with its type; a record the database already has is skipped.
std::string InsertPhonesSql() {
  std::string types;
  for (const records::PhoneField& f : records::PhoneFields()) {
    if (!f.inRows) continue;
    types += (types.empty() ? "" : ", ") + std::string(f.name) + " " + f.lineType;
  }
  const std::string columns = records::RowColumns();
  return "INSERT INTO phones (" + columns + ") SELECT " + columns + " FROM jsonb_to_recordset($1::jsonb) AS r(" +
         types + ") ON CONFLICT (record_id) DO NOTHING";
}

constexpr char kHeartbeat[] =
    "INSERT INTO stations (station, address, started_at, heartbeat_at, library_path, library_version, "
    "package_path, package_sha256, state) VALUES ($1, $2, $3::timestamptz, now(), $4, $5, $6, $7, $8::jsonb) "
    "ON CONFLICT (station) DO UPDATE SET address = EXCLUDED.address, started_at = EXCLUDED.started_at, "
    "heartbeat_at = EXCLUDED.heartbeat_at, library_path = EXCLUDED.library_path, "
    "library_version = EXCLUDED.library_version, package_path = EXCLUDED.package_path, "
    "package_sha256 = EXCLUDED.package_sha256, state = EXCLUDED.state";

bool IsUuid(const std::string& s) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(s, uuid);
}

bool IsUtcTime(const std::string& s) {
  static const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,6})?Z");
  return std::regex_match(s, iso);
}

// SQLSTATE classes of a value the line database will never take: data
// exceptions and integrity violations. Anything else is worth a retry.
bool RowFault(const std::string& sqlstate) { return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0; }

// The station's SQLite file as the shipper sees it: the outbox and the rows
// it names.
class StationDb {
 public:
  bool Open(const std::string& path, std::string& error) {
    if (db_.IsOpen()) return true;
    std::string why;
    if (!db_.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, why)) {
      error = "station database " + path + ": " + why;
      return false;
    }
    sqlite3_busy_timeout(db_.Handle(), kBusyTimeoutMs);
    return true;
  }
  void Close() { db_.Close(); }

  bool Waiting(long long& count, std::string& error) {
    sqlite::Statement st(db_, "SELECT count(*) FROM outbox");
    const int rc = st.Step();
    if (rc != SQLITE_ROW) return Failed(error);
    count = st.Int64(0);
    return true;
  }

  // Up to limit outbox records after the row id cursor, as JSON objects named
  // like the line database's columns; rows that are not a sound record go to
  // bad instead (by record id, or the row id when even that is unusable).
  bool Read(long long after, int limit, std::vector<json>& rows, std::vector<long long>& ids, long long& lastId,
            std::vector<std::string>& bad, std::string& error) {
    sqlite::Statement st(db_, ReadBatchSql());
    if (!st.Ok()) return Failed(error);
    st.Bind(1, static_cast<int64_t>(after));
    st.Bind(2, limit);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      lastId = st.Int64(0);
      json row = json::object();
      int c = 1;
      for (const records::PhoneField& f : records::PhoneFields()) {
        if (!f.inRows) continue;
        switch (st.Type(c)) {
          case SQLITE_NULL:
            row[f.name] = nullptr;
            break;
          case SQLITE_INTEGER:
            row[f.name] = st.Int64(c);
            break;
          case SQLITE_FLOAT:
            row[f.name] = st.Real(c);
            break;
          default: {
            std::string text = st.Text(c);
            if (text.size() > kMaxText) text.resize(kMaxText);
            row[f.name] = std::move(text);
          }
        }
        ++c;
      }
      if (!Sound(row)) {
        bad.push_back(row["record_id"].is_string() ? row["record_id"].get<std::string>()
                                                   : "row " + std::to_string(lastId));
        continue;
      }
      rows.push_back(std::move(row));
      ids.push_back(lastId);
    }
    return rc == SQLITE_DONE || Failed(error);
  }

  bool Delete(const std::vector<std::string>& recordIds, std::string& error) {
    if (recordIds.empty()) return true;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    sqlite::Statement st(db_, "DELETE FROM outbox WHERE record_id = ?1");
    bool ok = st.Ok();
    for (size_t i = 0; ok && i < recordIds.size(); ++i) {
      st.Bind(1, recordIds[i]);
      ok = st.Step() == SQLITE_DONE;
      st.Reset();
    }
    if (!ok) Failed(error);
    std::string ignored;
    if (!ok || !Exec("COMMIT", error)) {
      Exec("ROLLBACK", ignored);
      return false;
    }
    return true;
  }

 private:
  // A record the line database can hold: the types and ranges the station writes.
  static bool Sound(json& row) {
    auto text = [&](const char* k) { return row[k].is_string(); };
    auto number = [&](const char* k) { return row[k].is_number(); };
    if (!text("record_id") || !IsUuid(row["record_id"])) return false;
    if (!text("station") || row["station"].get<std::string>().empty()) return false;
    if (!row["port"].is_number_integer() || row["port"] < 1 || row["port"] > 16) return false;
    if (!row["phone"].is_number_integer() || row["phone"] < 1) return false;
    if (!text("started_at") || !IsUtcTime(row["started_at"]) || !text("ended_at") || !IsUtcTime(row["ended_at"]))
      return false;
    if (!number("duration_s")) return false;
    if (!text("result") || (row["result"] != records::RowResult(true) && row["result"] != records::RowResult(false)))
      return false;
    if (!row["code"].is_null() && !row["code"].is_number_integer()) return false;
    if (!row["code"].is_null() && (row["code"] < INT32_MIN || row["code"] > INT32_MAX)) return false;
    for (const records::PhoneField& f : records::PhoneFields()) {
      if (!f.inRows) continue;
      json& value = row[f.name];
      if (f.type == records::FieldType::kJson) {
        // Kept only when it is the JSON object the station writes.
        json parsed = value.is_string() ? json::parse(value.get<std::string>(), nullptr, false) : json();
        value = parsed.is_object() ? parsed : json(nullptr);
      } else if (f.type == records::FieldType::kText && !value.is_null() && !value.is_string()) {
        value = value.dump();
      }
    }
    return true;
  }

  bool Failed(std::string& error) {
    error = "station database: " + db_.Message();
    return false;
  }
  bool Exec(const char* sql, std::string& error) { return db_.Exec(sql, error) || Failed(error); }

  sqlite::Db db_;
};

std::string Plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Param TextOf(const json& object, const char* outer, const char* inner) {
  const json* v = &object;
  if (!v->is_object() || !v->contains(outer)) return std::nullopt;
  v = &(*v)[outer];
  if (inner != nullptr) {
    if (!v->is_object() || !v->contains(inner)) return std::nullopt;
    v = &(*v)[inner];
  }
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string StatusText(const ShipperStatus& s) {
  std::string text = "line database: ";
  if (s.state == "connected") {
    text += s.waiting == 0 ? "all records shipped" : Plural(s.waiting, "record", "records") + " waiting, shipping";
  } else {
    text += Plural(s.waiting, "record", "records") + " waiting, ";
    if (s.state == "auth-failed")
      text += "password or user refused, retrying";
    else if (s.state == "connecting")
      text += "connecting";
    else
      text += "retrying";
  }
  if (s.rejected > 0) text += " (" + Plural(s.rejected, "record", "records") + " refused as malformed)";
  return text;
}

struct Shipper::Impl {
  Connection line;
  StationDb station;
  std::set<std::string> refused;  // outbox records the line database cannot take
};

Shipper::Shipper(ShipperSettings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
  status_.text = StatusText(status_);
}

Shipper::~Shipper() { Stop(std::chrono::milliseconds(0)); }

void Shipper::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Shipper::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Shipper::Stop(std::chrono::milliseconds flushBudget) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flushDeadline_ = Clock::now() + flushBudget;
    stop_.store(true);
    if (flushBudget.count() == 0) abort_.store(true);
  }
  wake_.notify_all();
  thread_.join();
}

ShipperStatus Shipper::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

json Shipper::StatusJson() const {
  const ShipperStatus s = Status();
  json j = {{"state", s.state}, {"waiting", s.waiting}, {"text", s.text}};
  if (s.rejected > 0) j["rejected"] = s.rejected;
  if (!s.error.empty() && s.state != "connected") j["error"] = s.error;
  return j;
}

void Shipper::Run() {
  Impl& m = *impl_;
  std::chrono::milliseconds retry = settings_.firstRetry;
  Clock::time_point nextConnect = Clock::now();
  Clock::time_point nextHeartbeat = Clock::now();

  auto update = [&](auto&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(status_);
    status_.text = StatusText(status_);
  };
  auto lost = [&](const std::string& error, bool auth) {
    m.line.Close();
    update([&](ShipperStatus& s) {
      s.state = auth ? "auth-failed" : "retrying";
      s.error = error;
    });
    // While stopping, the pause does not grow: the stop is the run's last
    // chance to hand its records over.
    nextConnect = Clock::now() + (stop_.load() ? settings_.firstRetry : retry);
    retry = std::min(retry * 2, settings_.maxRetry);
  };
  auto refreshWaiting = [&] {
    std::string error;
    long long waiting = 0;
    if (!m.station.Open(settings_.stationDb, error) || !m.station.Waiting(waiting, error)) {
      m.station.Close();
      update([&](ShipperStatus& s) { s.error = error; });
      return false;
    }
    update([&](ShipperStatus& s) { s.waiting = waiting; });
    return true;
  };
  // Ships every waiting record, batch after batch; false when the line
  // database or the station database failed on the way.
  auto shipAll = [&]() -> bool {
    // Refused rows stay in the outbox; the row id cursor passes them by.
    long long cursor = 0;
    for (;;) {
      if (abort_.load()) return true;
      std::vector<json> rows;
      std::vector<long long> ids;
      std::vector<std::string> bad;
      long long last = cursor;
      std::string error;
      if (!m.station.Open(settings_.stationDb, error) ||
          !m.station.Read(cursor, settings_.batch, rows, ids, last, bad, error)) {
        m.station.Close();
        update([&](ShipperStatus& s) { s.error = error; });
        return false;
      }
      if (rows.empty() && bad.empty()) return true;
      std::vector<std::string> shipped;
      Result result;
      if (!rows.empty() && !m.line.Run(InsertPhonesSql(), {json(rows).dump()}, error, &result)) {
        if (!m.line.Connected() || !RowFault(result.SqlState())) {
          lost(error, false);
          return false;
        }
        // One row the line database will not take: find it, ship the rest.
        for (const json& row : rows) {
          Result one;
          if (m.line.Run(InsertPhonesSql(), {json::array({row}).dump()}, error, &one)) {
            shipped.push_back(row["record_id"]);
          } else if (m.line.Connected() && RowFault(one.SqlState())) {
            bad.push_back(row["record_id"]);
          } else {
            lost(error, false);
            return false;
          }
        }
      } else {
        for (const json& row : rows) shipped.push_back(row["record_id"]);
      }
      cursor = last;
      if (!m.station.Delete(shipped, error)) {
        // Shipped but still in the outbox: the next round ships them again,
        // and the line database keeps its one copy.
        m.station.Close();
        update([&](ShipperStatus& s) { s.error = error; });
        return false;
      }
      for (std::string& id : bad) {
        if (m.refused.size() < kMaxRefusedKept) m.refused.insert(std::move(id));
      }
      update([&](ShipperStatus& s) {
        s.shipped += static_cast<long long>(shipped.size());
        s.rejected = static_cast<long long>(m.refused.size());
        s.waiting = std::max(0LL, s.waiting - static_cast<long long>(shipped.size()));
      });
    }
  };
  // The last one, on a clean stop, says so: the line shows the station
  // stopped rather than gone silent.
  auto heartbeat = [&](bool last) -> bool {
    json state = settings_.state ? settings_.state() : json::object();
    if (!state.is_object()) state = json::object();
    if (last) state["run"] = "stopped";
    Param started = TextOf(state, "started_at", nullptr);
    if (started && !IsUtcTime(*started)) started.reset();
    std::string error;
    if (!m.line.Run(kHeartbeat,
                    {settings_.station, settings_.address, started, TextOf(state, "library", "path"),
                     TextOf(state, "library", "version"), TextOf(state, "package", "path"),
                     TextOf(state, "package", "sha256"), state.dump()},
                    error)) {
      lost(error, false);
      return false;
    }
    return true;
  };

  bool flushing = false;
  for (;;) {
    const bool stopping = stop_.load();
    if (abort_.load() || (stopping && Clock::now() >= flushDeadline_)) break;
    if (stopping && !flushing) {
      // A stop may come in the middle of a long pause between tries, with
      // the line database back for a while: try it at once.
      flushing = true;
      nextConnect = std::min(nextConnect, Clock::now());
    }
    refreshWaiting();
    if (!m.line.Connected() && Clock::now() >= nextConnect) {
      std::string error;
      bool auth = false;
      const auto budget =
          stopping ? std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(flushDeadline_ - Clock::now()))
                   : settings_.connectTimeout;
      if (!m.line.Open(settings_.target, std::min(budget, settings_.connectTimeout), &abort_, error, &auth)) {
        lost(error, auth);
      } else if (!m.line.Run(kStatementTimeout, {}, error) || !Migrate(m.line, error)) {
        lost(error, false);
      } else {
        retry = settings_.firstRetry;
        nextHeartbeat = Clock::now();
        update([&](ShipperStatus& s) {
          s.state = "connected";
          s.error.clear();
        });
      }
    }
    if (m.line.Connected()) {
      if (Clock::now() >= nextHeartbeat && !stopping) {
        if (heartbeat(false)) nextHeartbeat = Clock::now() + settings_.heartbeat;
      }
      // All flushed: the last heartbeat, then done (a failed one retries until the flush budget ends).
      if (m.line.Connected() && shipAll() && stopping && (abort_.load() || (m.line.Connected() && heartbeat(true))))
        break;
    }
    if (stopping && !m.line.Connected() && nextConnect >= flushDeadline_) break;

    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point until = Clock::now() + kPollInterval;
    if (m.line.Connected())
      until = std::min(until, nextHeartbeat);
    else
      until = std::min(until, nextConnect);
    if (stop_.load()) until = std::min(until, flushDeadline_);
    wake_.wait_until(lock, until, [&] { return woken_ || abort_.load() || (stop_.load() && !stopping); });
    woken_ = false;
  }
  m.line.Close();
  m.station.Close();
}

}  // namespace linedb
