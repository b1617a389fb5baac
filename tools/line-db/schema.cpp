#include "tools/line-db/schema.h"

#include <array>

namespace linedb {

namespace {

// Any constant both sides agree on: the lock that serialises migrations.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(410151)";

// Step N brings version N-1 to N.
constexpr std::array<const char*, kSchemaVersion> kSteps = {
    // 1: phones keyed by the station-made record id, station heartbeats and
    // hourly roll-ups the fleet page reads instead of scanning every phone.
    R"sql(
CREATE TABLE phones (
  record_id uuid PRIMARY KEY,
  station text NOT NULL,
  port integer NOT NULL,
  phone integer NOT NULL,
  started_at timestamptz NOT NULL,
  ended_at timestamptz NOT NULL,
  duration_s double precision NOT NULL,
  result text NOT NULL CHECK (result IN ('passed', 'failed')),
  code integer,
  code_name text,
  code_text text,
  stage text,
  stage_times jsonb,
  failure text,
  detail text,
  package_path text,
  package_sha256 text,
  library_path text,
  library_version text,
  verdict text,
  received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX phones_ended_at ON phones (ended_at);
CREATE INDEX phones_station_ended_at ON phones (station, ended_at);
CREATE INDEX phones_station_failed ON phones (station, ended_at DESC) WHERE result = 'failed';

CREATE TABLE stations (
  station text PRIMARY KEY,
  address text,
  started_at timestamptz,
  heartbeat_at timestamptz NOT NULL,
  library_path text,
  library_version text,
  package_path text,
  package_sha256 text,
  state jsonb NOT NULL
);

CREATE TABLE phone_hours (
  hour timestamptz NOT NULL,
  station text NOT NULL,
  passed bigint NOT NULL,
  failed bigint NOT NULL,
  duration_s double precision NOT NULL,
  PRIMARY KEY (hour, station)
);

CREATE TABLE failure_hours (
  hour timestamptz NOT NULL,
  station text NOT NULL,
  code integer NOT NULL,
  label text NOT NULL,
  code_text text,
  failures bigint NOT NULL,
  PRIMARY KEY (hour, station, code, label)
);

-- Only the rows an insert really added reach the roll-ups: a record shipped
-- twice is skipped by ON CONFLICT and never counted again.
CREATE FUNCTION zkm_roll_up_phones() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO phone_hours AS h (hour, station, passed, failed, duration_s)
    SELECT date_trunc('hour', ended_at, 'UTC'), station,
           count(*) FILTER (WHERE result = 'passed'), count(*) FILTER (WHERE result = 'failed'), sum(duration_s)
    FROM added GROUP BY 1, 2
  ON CONFLICT (hour, station) DO UPDATE
    SET passed = h.passed + EXCLUDED.passed, failed = h.failed + EXCLUDED.failed,
        duration_s = h.duration_s + EXCLUDED.duration_s;
  INSERT INTO failure_hours AS f (hour, station, code, label, code_text, failures)
    SELECT date_trunc('hour', ended_at, 'UTC'), station, coalesce(code, -1),
           coalesce(code_name, failure, ''), max(code_text), count(*)
    FROM added WHERE result = 'failed' GROUP BY 1, 2, 3, 4
  ON CONFLICT (hour, station, code, label) DO UPDATE
    SET failures = f.failures + EXCLUDED.failures, code_text = coalesce(EXCLUDED.code_text, f.code_text);
  RETURN NULL;
END $$;
CREATE TRIGGER phones_roll_up AFTER INSERT ON phones REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION zkm_roll_up_phones();
)sql",
    // 2: the unit each phone was, who flashed it for which order, and the
    // retire flag; a unit's attempts across the line are read by its code.
    R"sql(
ALTER TABLE phones ADD COLUMN unit_id text, ADD COLUMN operator text, ADD COLUMN work_order text,
  ADD COLUMN retire boolean;
CREATE INDEX phones_unit_id ON phones (unit_id, ended_at) WHERE unit_id IS NOT NULL;
)sql",
    // 3: where each phone's lines are in its station's port log.
    R"sql(
ALTER TABLE phones ADD COLUMN log_file text, ADD COLUMN log_offset bigint;
)sql",
    // 4: the cause of each failure: its class, remedy and detail, and the
    // port's flag; the failure roll-ups keep the class of each code's row
    // (one label is one row, so one class), for a Pareto by class.
    R"sql(
ALTER TABLE phones ADD COLUMN cause_class text, ADD COLUMN remedy text, ADD COLUMN cause_detail text,
  ADD COLUMN flag text;
ALTER TABLE failure_hours ADD COLUMN cause_class text;
CREATE OR REPLACE FUNCTION zkm_roll_up_phones() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO phone_hours AS h (hour, station, passed, failed, duration_s)
    SELECT date_trunc('hour', ended_at, 'UTC'), station,
           count(*) FILTER (WHERE result = 'passed'), count(*) FILTER (WHERE result = 'failed'), sum(duration_s)
    FROM added GROUP BY 1, 2
  ON CONFLICT (hour, station) DO UPDATE
    SET passed = h.passed + EXCLUDED.passed, failed = h.failed + EXCLUDED.failed,
        duration_s = h.duration_s + EXCLUDED.duration_s;
  INSERT INTO failure_hours AS f (hour, station, code, label, code_text, failures, cause_class)
    SELECT date_trunc('hour', ended_at, 'UTC'), station, coalesce(code, -1),
           coalesce(code_name, failure, ''), max(code_text), count(*), max(cause_class)
    FROM added WHERE result = 'failed' GROUP BY 1, 2, 3, 4
  ON CONFLICT (hour, station, code, label) DO UPDATE
    SET failures = f.failures + EXCLUDED.failures, code_text = coalesce(EXCLUDED.code_text, f.code_text),
        cause_class = coalesce(EXCLUDED.cause_class, f.cause_class);
  RETURN NULL;
END $$;
)sql",
};

}  // namespace

int SchemaVersionOf(Connection& db, std::string& error) {
  Result r;
  if (!db.Run("SELECT to_regclass('zkm_schema_version') IS NOT NULL", {}, error, &r)) return -1;
  if (r.Text(0, 0) != "t") return 0;
  if (!db.Run("SELECT max(version) FROM zkm_schema_version", {}, error, &r)) return -1;
  return static_cast<int>(r.Int(0, 0));
}

bool Migrate(Connection& db, std::string& error) { return MigrateTo(db, kSchemaVersion, error); }

bool MigrateTo(Connection& db, int target, std::string& error) {
  if (target < 1 || target > kSchemaVersion) {
    error = "no schema version " + std::to_string(target);
    return false;
  }
  if (!db.Run("BEGIN", {}, error)) return false;
  auto fail = [&](const std::string& what) {
    std::string ignored;
    if (db.Connected()) db.Run("ROLLBACK", {}, ignored);
    error = what;
    return false;
  };
  std::string e;
  if (!db.Run(kMigrationLock, {}, e) ||
      !db.Run("CREATE TABLE IF NOT EXISTS zkm_schema_version (version integer NOT NULL, "
              "applied_at timestamptz NOT NULL DEFAULT now())",
              {}, e))
    return fail("cannot create the version table: " + e);
  const int version = SchemaVersionOf(db, e);
  if (version < 0) return fail("cannot read the schema version: " + e);
  if (version > kSchemaVersion)
    return fail("the line database has schema version " + std::to_string(version) + "; this build knows up to " +
                std::to_string(kSchemaVersion));
  for (int v = version; v < target; ++v) {
    if (!db.Script(kSteps[static_cast<size_t>(v)], e) ||
        !db.Run("INSERT INTO zkm_schema_version (version) VALUES ($1::integer)", {std::to_string(v + 1)}, e))
      return fail("schema step " + std::to_string(v + 1) + " failed: " + e);
  }
  if (!db.Run("COMMIT", {}, e)) return fail("cannot commit the schema: " + e);
  return true;
}

}  // namespace linedb
