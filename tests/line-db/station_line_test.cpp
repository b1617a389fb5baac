// zkm-station --line-db as a line runs it: three stations of sixteen
// simulated ports with seeded faults, one PostgreSQL server. The line
// database ends up with exactly the stations' own records, through an outage
// of the server, and a refused password never stops a phone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "e2e/sample.h"
#include "support/child_process.h"
#include "line-db/line_fixture.h"
#include "line-db/station_store.h"
#include "tools/line-db/fleet.h"
#include "support/loopback.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zkmtest::ChildProcess;

constexpr int kRunBoundMs = 90000;

// A loopback address of this process's own for each station, so three
// stations' bridge listeners (ports 4001..4016) never meet.
std::string StationAddress(unsigned index) {
  const std::string& mine = zkmtest::TestLoopback();  // 127.h.m.l
  const size_t second = mine.find('.', 4);
  return "127." + std::to_string(200 + index) + mine.substr(second);
}

// One station program: simulated phones on all sixteen ports, its own
// database file and log directory. Seeded faults (refused blocks, a wrong
// agent, a dropped line) fail phones with their codes. The target names no
// password: that comes in the station's environment (PGPASSWORD, or a
// PGPASSFILE), never on its command line.
struct StationRun {
  StationRun(const zkmtest::TempDir& dir, const std::string& name, const std::string& target, int phones, unsigned seed,
             const std::string& passwordEnv = "PGPASSWORD=" + zkmtest::PgServer::Password())
      : name(name),
        db(dir.File(name + ".db")),
        logs(dir.File(name + "-logs")),
        process({ZKM_STATION,
                 "--package",
                 e2e::SamplePackagePath(),
                 "--simulate",
                 "--fast",
                 "--listen",
                 StationAddress(seed % 3),
                 "--ports",
                 "1-16",
                 "--phones",
                 std::to_string(phones),
                 "--simulate-faults",
                 "seed=" + std::to_string(seed) + ",refuse=0.05,wrong-agent=0.1,drop=0.1",
                 "--db",
                 dir.File(name + ".db"),
                 "--station",
                 name,
                 "--log-dir",
                 dir.File(name + "-logs"),
                 "--line-db",
                 target,
                 "--line-heartbeat",
                 "1"},
                dir.File(name + ".stderr"), "", {passwordEnv}) {}
  std::string name, db, logs;
  ChildProcess process;
};

class StationLineTest : public LineTest {
 protected:
  // The line database holds each station's phones exactly once, and nothing else.
  void ExpectTheUnion(const std::vector<StationRun*>& runs) {
    std::map<std::string, json> all;
    for (StationRun* r : runs) {
      StationStore store(r->db, false);
      EXPECT_EQ(store.Count("SELECT count(*) FROM outbox"), 0) << r->name << " still has records waiting";
      for (json& row : store.Phones()) all[row["record_id"]] = row;
    }
    const std::vector<json> line = LinePhones();
    ASSERT_EQ(line.size(), all.size());
    size_t i = 0;
    for (const auto& [id, row] : all) ASSERT_EQ(line[i++], row);
    EXPECT_EQ(LineCount("SELECT count(DISTINCT record_id) FROM phones"), static_cast<long long>(all.size()));
  }
  // Nothing of the password in what the station showed or wrote.
  void ExpectNoPassword(const StationRun& r, const std::string& password) {
    EXPECT_EQ(r.process.Errors().find(password), std::string::npos) << r.name;
    for (const auto& f : std::filesystem::directory_iterator(r.logs)) {
      std::ifstream in(f.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find(password), std::string::npos) << f.path();
    }
  }
};

TEST_F(StationLineTest, ThreeStationsShipEveryPhoneExactlyOnce) {
  zkmtest::TempDir dir("zkm-line-e2e");
  e2e::SamplePackagePath();
  // Station b: a URL, and the password from a password file.
  const std::string pgpass = dir.File("pgpass");
  std::ofstream(pgpass) << "*:*:*:zkm:" << zkmtest::PgServer::Password() << "\n";
  chmod(pgpass.c_str(), 0600);
  StationRun a(dir, "line-a", server.Target(""), 4, 1);
  StationRun b(dir, "line-b", server.Url(""), 4, 2, "PGPASSFILE=" + pgpass);
  StationRun c(dir, "line-c", server.Target(""), 4, 3);
  for (StationRun* r : {&a, &b, &c}) {
    const int code = r->process.Wait(kRunBoundMs);
    EXPECT_TRUE(code == 0 || code == 1) << r->name << " ended with " << code << "\n" << r->process.Errors();
    EXPECT_NE(r->process.Errors().find("line database: all records shipped"), std::string::npos) << r->process.Errors();
    ExpectNoPassword(*r, zkmtest::PgServer::Password());
  }
  ExpectTheUnion({&a, &b, &c});
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"), 3 * 16 * 4);
  EXPECT_GT(LineCount("SELECT count(DISTINCT code) FROM phones WHERE result = 'failed' AND code > 0"), 1)
      << "the seeded faults failed no phones with codes of their own";
  // Every failure the library named reached the line with its class, remedy and detail.
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones WHERE result = 'failed' AND code > 0 AND (cause_class IS NULL OR "
                      "cause_class NOT IN ('line', 'phone', 'package', 'station') OR remedy IS NULL OR "
                      "cause_detail IS NULL)"),
            0);
  EXPECT_EQ(LineCount("SELECT count(*) FROM stations WHERE jsonb_array_length(state->'ports') = 16"), 3);
}

TEST_F(StationLineTest, AnOutageNeitherStopsNorHoldsThePhones) {
  zkmtest::TempDir dir("zkm-line-e2e");
  e2e::SamplePackagePath();
  StationRun a(dir, "line-a", server.Target(""), 0, 4);
  StationRun b(dir, "line-b", server.Target(""), 0, 5);
  StationRun c(dir, "line-c", server.Target(""), 0, 6);
  const std::vector<StationRun*> runs = {&a, &b, &c};
  // By a station's own records (0 while its file is not made yet): how many
  // phones, or how many ports that ended one, in a span of time.
  auto count = [&](StationRun* r, const std::string& what, const std::string& from, const std::string& to) {
    try {
      StationStore store(r->db, false);
      return store.Count("SELECT count(" + what + ") FROM phones WHERE ended_at >= '" + from + "' AND ended_at < '" +
                         to + "'");
    } catch (const std::exception&) {
      return 0LL;
    }
  };
  ASSERT_TRUE(WaitFor([&] { return count(&a, "*", "2000", "3000") > 30; }, 30s));
  const std::string down = IsoNow();
  std::string error;
  ASSERT_TRUE(server.Stop(error)) << error;
  std::this_thread::sleep_for(3s);
  const std::string up = IsoNow();
  ASSERT_TRUE(server.Start(error)) << error;
  std::this_thread::sleep_for(2s);
  for (StationRun* r : runs) r->process.Signal(SIGINT);
  for (StationRun* r : runs) {
    const int code = r->process.Wait(kRunBoundMs);
    EXPECT_TRUE(code == 0 || code == 1) << r->name << " ended with " << code << "\n" << r->process.Errors();
    const std::string shown = r->process.Errors();
    EXPECT_NE(shown.find(" waiting, retrying"), std::string::npos) << r->name << " never showed the outage";
    // Phones went on ending during the three seconds without the server: a
    // station held by its line database would end none.
    EXPECT_GT(count(r, "DISTINCT port", down, up), 0) << r->name << " ended no phone while the line database was down";
  }
  ExpectTheUnion(runs);
}

TEST_F(StationLineTest, ARefusedPasswordIsShownAndFlashingGoesOn) {
  zkmtest::TempDir dir("zkm-line-e2e");
  e2e::SamplePackagePath();
  StationRun a(dir, "line-a", server.Target(""), 3, 7, "PGPASSWORD=wrong-password");
  const int code = a.process.Wait(kRunBoundMs);
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << a.process.Errors();
  StationStore store(a.db, false);
  EXPECT_EQ(store.Count("SELECT count(*) FROM phones"), 48) << "every phone flashed and recorded";
  EXPECT_EQ(store.Count("SELECT count(*) FROM outbox"), 48) << "and kept for the next run";
  EXPECT_NE(a.process.Errors().find("line database: 48 records waiting, password or user refused, retrying"),
            std::string::npos)
      << a.process.Errors();
  ExpectNoPassword(a, "wrong-password");
  EXPECT_EQ(LineCount("SELECT count(*) FROM pg_tables WHERE tablename = 'phones'"), 0) << "nothing got in";
}

// A station whose disk fills up stops flashing and says so to the fleet,
// through the heartbeat it goes on writing; with room again it says it no
// more, and its held records reach the line database too.
TEST_F(StationLineTest, AStationThatCannotSaveItsRecordsSaysSoToTheFleet) {
  zkmtest::TempDir dir("zkm-line-e2e");
  e2e::SamplePackagePath();
  zkmtest::SmallDisk disk(dir.File("small"), 4 * 1024 * 1024);
  if (!disk.Ready()) GTEST_SKIP() << "no small file system to fill on this machine: " << disk.Why();
  ChildProcess station({ZKM_STATION, "--package", e2e::SamplePackagePath(), "--simulate", "--fast", "--mode", "serial",
                        "--ports", "1-2", "--phones", "0", "--db", disk.File("st.db"), "--station", "line-full",
                        "--line-db", server.Target(""), "--line-heartbeat", "1"},
                       dir.File("station.stderr"), "", {"PGPASSWORD=" + zkmtest::PgServer::Password()});
  linedb::Connection line;
  Connect(line);
  linedb::FleetSettings views;
  auto records = [&]() -> json {
    json out;
    std::string error;
    if (!linedb::StationJson(line, views, "line-full", 0, out, error) || !out.is_object()) return nullptr;
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return LineCount("SELECT count(*) FROM pg_tables WHERE tablename = 'phones'") == 1; }, 60s))
      << station.Errors();
  ASSERT_TRUE(WaitFor([&] { return LineCount("SELECT count(*) FROM phones") >= 4; }, 60s)) << station.Errors();
  ASSERT_TRUE(disk.Fill());
  json shown;
  ASSERT_TRUE(WaitFor(
      [&] {
        shown = records();
        return shown.is_object() && shown["records"].is_object() && shown["records"]["state"] == "failing" &&
               shown["ports"].size() == 2 && shown["ports"][0]["state"] == "paused" &&
               shown["ports"][1]["state"] == "paused";
      },
      60s))
      << shown.dump() << "\n"
      << station.Errors();
  EXPECT_EQ(shown["records"]["text"], "records cannot be saved: disk full; flashing paused");
  disk.Free();
  ASSERT_TRUE(WaitFor(
      [&] {
        shown = records();
        return shown.is_object() && shown["records"].is_object() && shown["records"]["state"] == "ok";
      },
      60s))
      << shown.dump();
  station.Signal(SIGINT);
  const int code = station.Wait(kRunBoundMs);
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << station.Errors();
  StationStore store(disk.File("st.db"), false);
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"),
            store.Count("SELECT count(*) FROM phones") - store.Count("SELECT count(*) FROM outbox"));
}

}  // namespace
}  // namespace linetest
