// The fleet page in headless Chromium: three stations shipping into one line
// database show with the database's counters, a tile opens its station's
// ports, and a station that stops goes offline.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "support/child_process.h"
#include "line/line_fixture.h"
#include "line/test_station.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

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
  for (Station* s : stations) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;

  const std::string address = zkmtest::TestLoopback();
  const int port = 8090;
  ChildProcess fleet({ZKM_FLEET, "--db", server.Target(), "--http", address + ":" + std::to_string(port),
                      "--offline-after", "2"},
                     dir.File("fleet.stderr"));
  httplib::Client http(address, port);
  http.set_connection_timeout(1, 0);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(http.Get("/api/stations")); }, 10s));

  // What the page must show: the database's own counts.
  json expect = {{"online", {"station-a", "station-b", "station-c"}}, {"offline", json::array()},
                 {"stations", json::object()}, {"open", "station-b"}, {"ports", 16}};
  for (Station* s : stations) {
    const long long passed = LineCount("SELECT count(*) FROM phones WHERE result = 'passed' AND station = '" + s->name + "'");
    const long long failed = LineCount("SELECT count(*) FROM phones WHERE result = 'failed' AND station = '" + s->name + "'");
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
  // What it cannot find, and what it will not take.
  EXPECT_EQ(http.Get("/api/stations/nobody")->status, 404);
  EXPECT_EQ(http.Get("/api/stations/station-a?recent=5000")->status, 400);
  // A second fleet page cannot share the port: it says so and ends.
  ChildProcess second({ZKM_FLEET, "--db", server.Target(), "--http", address + ":" + std::to_string(port)},
                      dir.File("second.stderr"));
  EXPECT_EQ(second.Wait(15000), 2) << second.Errors();
  EXPECT_NE(second.Errors().find("cannot listen on " + address + ":" + std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << second.Errors();
  // With its database away, the page's views answer 503 and name no password.
  {
    const int awayPort = port + 1;
    ChildProcess away({ZKM_FLEET, "--db", "postgresql://zkm:hunter2-away@127.0.0.1:1/zkm", "--http",
                       address + ":" + std::to_string(awayPort)},
                      dir.File("away.stderr"));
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

  auto runPage = [&](const json& e, const std::string& shot) {
    const std::string expectPath = dir.File("expect.json");
    std::ofstream(expectPath) << e.dump();
    const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
    const std::string command = std::string("/usr/bin/python3 ") + ZKM_FLEET_PAGE_PY + " " + url + " " +
                                expectPath + " " + ZKM_FLEET_SHOTS + "/" + shot;
    return std::system(command.c_str());
  };
  EXPECT_EQ(runPage(expect, "fleet-page.png"), 0);

  // Station c stops: its heartbeats end, and the page shows it offline.
  c.shipper->Stop(0ms);
  expect["online"] = {"station-a", "station-b"};
  expect["offline"] = {"station-c"};
  expect["open"] = nullptr;
  EXPECT_EQ(runPage(expect, "fleet-page-offline.png"), 0);
}

}  // namespace
}  // namespace linetest
