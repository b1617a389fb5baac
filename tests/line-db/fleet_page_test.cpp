// The fleet page in headless Chromium: three stations shipping into one line
// database show with the database's counters, a tile opens its station's
// ports, and a station that stops goes offline.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "support/child_process.h"
#include "line-db/line_fixture.h"
#include "line-db/test_station.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "web/http_client.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zkmtest::ChildProcess;

TEST_F(LineTest, FleetPageShowsEveryStationAndOneThatStopsGoesOffline) {
  zkmtest::TempDir dir("zkm-fleet");
  Station a(dir.Path(), "station-a", server.Target());
  Station b(dir.Path(), "station-b", server.Target());
  Station c(dir.Path(), "station-c", server.Target());
  const std::vector<Station*> stations = {&a, &b, &c};
  for (size_t i = 0; i < 3; ++i) stations[i]->RunPorts(2ms, static_cast<unsigned>(20 + i), 4 + static_cast<int>(i));
  for (Station* s : stations) s->JoinPorts();
  // One unit failed on station-a and passed its retest on station-b.
  std::mt19937_64 rng(77);
  records::PhoneRecord first = SeededPhone(rng, "station-a", 9, 100);
  first.passed = false;
  first.code = 3055;
  first.codeName = "FS_OUT_OF_RESERVE";
  first.codeText = "FS image: out of reserved blocks";
  first.stage = "FS image 1";
  first.failure = "download-failed";
  first.causeClass = "phone";
  first.remedy = "The phone's flash is worn out: retire the phone.";
  first.causeDetail = "FS image, data block 0: pool 0 has no free reserve block";
  first.endedAt = IsoNow(-60000);
  records::PhoneRecord retest = SeededPhone(rng, "station-b", 3, 100);
  retest.passed = true;
  retest.code = 0;
  retest.codeName = retest.codeText = retest.stage = retest.failure = retest.detail = "";
  for (records::PhoneRecord* r : {&first, &retest}) {
    r->unitId = "SN-FLEET-1";
    r->operatorName = "ana";
  }
  a.store.Add(first);
  b.store.Add(retest);
  for (Station* s : stations) s->shipper->Wake();
  for (Station* s : stations) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;

  const std::string address = zkmtest::TestLoopback();
  const int port = 8090;
  // The password in the server's environment, never on its command line.
  const std::vector<std::string> password = {"PGPASSWORD=" + zkmtest::PgServer::Password()};
  ChildProcess fleet(
      {ZKM_FLEET, "--db", server.Target(""), "--http", address + ":" + std::to_string(port), "--offline-after", "2"},
      dir.File("fleet.stderr"), "", password);
  httplib::Client http(address, port);
  http.set_connection_timeout(1, 0);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(http.Get("/api/stations")); }, 10s));

  // What the page must show: the database's own counts.
  json expect = {{"online", {"station-a", "station-b", "station-c"}},
                 {"offline", json::array()},
                 {"stations", json::object()},
                 {"open", "station-b"},
                 {"ports", 16}};
  // The station view in the station's words and colours, with the cause of a failure.
  expect["ports_shown"] = {{"2",
                            {{"class", "failed"},
                             {"texts",
                              {"FAILED", "4014 BOOTLOADER_FAILED: bootloader: the phone did not answer", "phone",
                               "put the phone aside for repair", "check the cable / fixture of slot 2", "phone 3"}}}},
                           {"4", {{"class", "resetting"}, {"texts", {"48 s", "Flashed: phone restarting"}}}}};
  expect["raw"] = "Waiting for Reset";
  for (Station* s : stations) {
    const long long passed =
        LineCount("SELECT count(*) FROM phones WHERE result = 'passed' AND station = '" + s->name + "'");
    const long long failed =
        LineCount("SELECT count(*) FROM phones WHERE result = 'failed' AND station = '" + s->name + "'");
    ASSERT_GT(failed, 0) << s->name << " has no seeded failure";
    expect["stations"][s->name] = {{"passed", passed}, {"failed", failed}};
  }
  expect["totals"] = {{"passed", LineCount("SELECT count(*) FROM phones WHERE result = 'passed'")},
                      {"failed", LineCount("SELECT count(*) FROM phones WHERE result = 'failed'")}};

  // The JSON view a manufacturing system reads says the same.
  auto res = http.Get("/api/stations");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json api = json::parse(res->body);
  ASSERT_EQ(api.size(), 3u);
  for (const json& s : api) {
    EXPECT_EQ(s["today"]["passed"], expect["stations"][s["station"].get<std::string>()]["passed"]);
    EXPECT_EQ(s["today"]["failed"], expect["stations"][s["station"].get<std::string>()]["failed"]);
  }
  // Read-only, and nothing of the password on the way out.
  auto post = http.Post("/api/stations", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
  EXPECT_EQ(http.Get("/api/line")->body.find(zkmtest::PgServer::Password()), std::string::npos);
  EXPECT_NE(fleet.Errors().find("for line database zkm@"), std::string::npos) << fleet.Errors();
  EXPECT_EQ(fleet.Errors().find(zkmtest::PgServer::Password()), std::string::npos) << fleet.Errors();
  // A unit's attempts across the line.
  auto unit = http.Get("/api/units/SN-FLEET-1");
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->status, 200) << unit->body;
  const json attempts = json::parse(unit->body).at("attempts");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["station"], "station-a");
  EXPECT_EQ(attempts[0]["result"], "failed");
  EXPECT_EQ(attempts[0]["cause_class"], "phone");
  EXPECT_EQ(attempts[0]["remedy"], first.remedy);
  EXPECT_EQ(attempts[0]["cause_detail"], first.causeDetail);
  // The failures by class add up to every failure of the last day, the unit's among the phone's.
  auto classes = http.Get("/api/pareto/classes");
  ASSERT_TRUE(classes);
  ASSERT_EQ(classes->status, 200) << classes->body;
  long long byClass = 0;
  long long phone = 0;
  for (const json& c : json::parse(classes->body)) {
    byClass += c.at("failures").get<long long>();
    if (c.at("cause_class") == "phone") phone = c.at("failures").get<long long>();
  }
  EXPECT_EQ(byClass, LineCount("SELECT count(*) FROM phones WHERE result = 'failed' AND ended_at > "
                               "date_trunc('hour', now(), 'UTC') - interval '24 hours'"));
  EXPECT_GE(phone, 1) << classes->body;
  EXPECT_EQ(json::parse(http.Get("/api/line")->body).at("pareto_by_class"), json::parse(classes->body));
  EXPECT_EQ(http.Get("/api/pareto/classes?hours=0")->status, 400);
  EXPECT_EQ(attempts[1]["station"], "station-b");
  expect["unit"] = {
      {"code", "SN-FLEET-1"},
      {"rows", json::array({json::array({"station-a", "failed"}), json::array({"station-b", "passed"})})}};
  // What it cannot find, and what it will not take.
  EXPECT_EQ(http.Get("/api/units/SN-NOBODY")->status, 404);
  EXPECT_EQ(http.Get("/api/units/" + std::string(65, 'u'))->status, 400);
  EXPECT_EQ(http.Get("/api/stations/nobody")->status, 404);
  EXPECT_EQ(http.Get("/api/stations/station-a?recent=5000")->status, 400);
  // A second fleet page cannot share the port: it says so and ends.
  ChildProcess second({ZKM_FLEET, "--db", server.Target(""), "--http", address + ":" + std::to_string(port)},
                      dir.File("second.stderr"), "", password);
  EXPECT_EQ(second.Wait(15000), 2) << second.Errors();
  EXPECT_NE(
      second.Errors().find("cannot listen on " + address + ":" + std::to_string(port) + ": Address already in use"),
      std::string::npos)
      << second.Errors();
  // With its database away, the page's views answer 503 and name no password.
  {
    const int awayPort = port + 1;
    ChildProcess away(
        {ZKM_FLEET, "--db", "postgresql://zkm@127.0.0.1:1/zkm", "--http", address + ":" + std::to_string(awayPort)},
        dir.File("away.stderr"), "", {"PGPASSWORD=hunter2-away"});
    httplib::Client awayHttp(address, awayPort);
    awayHttp.set_connection_timeout(1, 0);
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(awayHttp.Get("/")); }, 15s)) << away.Errors();
    auto line = awayHttp.Get("/api/line");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, 503);
    EXPECT_NE(json::parse(line->body).at("error").get<std::string>().find("line database unreachable"),
              std::string::npos)
        << line->body;
    EXPECT_EQ(line->body.find("hunter2"), std::string::npos) << line->body;
    EXPECT_EQ(away.Errors().find("hunter2"), std::string::npos) << away.Errors();
  }

  // The page check and its browser end with the test, however it ends.
  auto runPage = [&](const json& e, const std::string& shot) {
    const std::string expectPath = dir.File("expect.json");
    std::ofstream(expectPath) << e.dump();
    const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
    ChildProcess page(
        {"/usr/bin/python3", ZKM_FLEET_PAGE_PY, url, expectPath, std::string(ZKM_FLEET_SHOTS) + "/" + shot},
        dir.File(shot + ".stderr"));
    const int code = page.Wait(120000);
    EXPECT_EQ(code, 0) << page.Errors();
    return code;
  };
  EXPECT_EQ(runPage(expect, "fleet-page.png"), 0);

  // Station c stops cleanly: its last heartbeat says so, and the page shows it
  // STOPPED. Station b goes silent (no last word): OFFLINE, once its heartbeat is old.
  c.shipper->Stop(5000ms);
  EXPECT_EQ(LineCount("SELECT count(*) FROM stations WHERE station = 'station-c' AND state->>'run' = 'stopped'"), 1);
  b.shipper->Stop(0ms);
  EXPECT_EQ(LineCount("SELECT count(*) FROM stations WHERE station = 'station-b' AND state->>'run' = 'stopped'"), 0);
  expect["online"] = {"station-a"};
  expect["offline"] = {"station-b"};
  expect["stopped"] = {"station-c"};
  expect["open"] = nullptr;
  expect.erase("unit");
  expect.erase("ports_shown");
  // Then the line database goes down under the open page: the page stays, under its banner.
  const std::string ready = dir.File("page-ready");
  expect["db_down"] = {{"ready", ready}};
  {
    const std::string expectPath = dir.File("expect-down.json");
    std::ofstream(expectPath) << expect.dump();
    const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
    ChildProcess page({"/usr/bin/python3", ZKM_FLEET_PAGE_PY, url, expectPath,
                       std::string(ZKM_FLEET_SHOTS) + "/fleet-page-offline.png"},
                      dir.File("down.stderr"));
    // The check says "fleet page: ..." when it gives up before the page matched.
    const bool shown = WaitFor(
        [&] { return std::ifstream(ready).good() || page.Errors().find("fleet page:") != std::string::npos; }, 90s);
    a.StopPorts();
    a.shipper->Stop(0ms);
    std::string error;
    if (shown) {
      EXPECT_TRUE(server.Stop(error)) << error;
    }
    EXPECT_EQ(page.Wait(90000), 0) << page.Errors();
  }
}

// Names an older station shipped, outside today's station name rule: one with
// a '/', one of 300 characters. The fleet serves each whole at its encoded
// URL, and the page keeps each inside its tile and opens it. A station that
// cannot save its records says so on its tile.
TEST_F(LineTest, FleetPageServesAndFitsAnyNameTheLineDatabaseHolds) {
  zkmtest::TempDir dir("zkm-fleet");
  const std::string slash = "line/3";
  // No place a browser would break it on its own.
  std::string longName = "bench";
  while (longName.size() < 300) longName += "WideName" + std::to_string(longName.size());
  longName.resize(300);
  Station a(dir.Path(), slash, server.Target(), "slash");
  Station b(dir.Path(), longName, server.Target(), "long");
  // One that cannot save its records says so on its tile.
  const std::string failing = "records cannot be saved: disk full; flashing paused";
  Station c(dir.Path(), "station-c", server.Target(), "",
            {{"state", "failing"}, {"held", 2}, {"fault", "disk full"}, {"text", failing}});
  const std::vector<Station*> stations = {&a, &b, &c};
  for (Station* s : stations) s->RunPorts(2ms, 7, 2);
  for (Station* s : stations) s->JoinPorts();
  for (Station* s : stations) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;

  const std::string address = zkmtest::TestLoopback();
  const int port = 8092;
  const std::vector<std::string> password = {"PGPASSWORD=" + zkmtest::PgServer::Password()};
  ChildProcess fleet({ZKM_FLEET, "--db", server.Target(""), "--http", address + ":" + std::to_string(port)},
                     dir.File("fleet.stderr"), "", password);
  httplib::Client http(address, port);
  http.set_connection_timeout(1, 0);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(http.Get("/api/stations")); }, 10s));
  for (const std::string& name : {slash, longName}) {
    auto res = http.Get("/api/stations/" + webtest::UrlEncoded(name) + "?recent=3");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json station = json::parse(res->body);
    EXPECT_EQ(station.at("station"), name);
    EXPECT_EQ(station.at("recent").size(), 3u);
    EXPECT_EQ(station.at("ports").size(), 16u);
  }
  auto c3 = http.Get("/api/stations/station-c");
  ASSERT_TRUE(c3);
  EXPECT_EQ(json::parse(c3->body).at("records").at("text"), failing);
  // A plain '/' still ends the item: that is no station of the line.
  EXPECT_EQ(http.Get("/api/stations/line/3")->status, 404);

  json expect = {{"online", {slash, longName, "station-c"}},
                 {"offline", json::array()},
                 {"stations", json::object()},
                 {"totals", json::object()},
                 {"contained", true},
                 {"records", {{"station-c", failing}, {slash, ""}}},
                 {"open", slash},
                 {"ports", 16}};
  const std::string expectPath = dir.File("expect.json");
  std::ofstream(expectPath) << expect.dump();
  const std::string command = std::string("/usr/bin/python3 ") + ZKM_FLEET_PAGE_PY + " http://" + address + ":" +
                              std::to_string(port) + "/ " + expectPath + " " + ZKM_FLEET_SHOTS + "/fleet-names.png";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace linetest
