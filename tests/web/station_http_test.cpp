// zkm-station --http as a program: its set-up errors, and its JSON endpoints
// answering from the running station and its database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "support/child_process.h"
#include "tools/web/server.h"
#include "web/http_client.h"
#include "web/slow_clients.h"

namespace {

using nlohmann::json;
using zkmtest::TestLoopback;

// Limits both the wait for an exit and the wait for a line on the display.
constexpr auto kBound = std::chrono::seconds(40);

// The station as a child process, its standard error in a file.
class Station {
 public:
  // The tests declare dir before the station, so the station is destroyed first, while its
  // directory object still exists.
  Station(std::vector<std::string> args, const e2e::TempDir& dir)
      : process_(WithProgram(std::move(args)), dir.File("station.stderr")) {}
  std::string Errors() const { return process_.Errors(); }

  // The exit code; the process is killed (and the test fails) after kBound.
  int Wait() {
    // The bound goes in as 40000 ms. A negative code is taken to mean that the process had not
    // ended by then.
    const int code = process_.Wait(static_cast<int>(std::chrono::milliseconds(kBound).count()));
    if (code < 0) ADD_FAILURE() << "zkm-station did not end";
    return code;
  }
  void Signal(int signal) { process_.Signal(signal); }

  // Waits for a line of the station's display matching `pattern`; its first group.
  std::string WaitFor(const std::string& pattern) {
    // Each pass searches the whole error text again, so a line printed before the call is found
    // too, and a line caught half written can match on a later pass. A pattern without a group
    // gives the whole match.
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = Errors();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE does not end the test, so a caller that needs the text must check for the empty
    // string, as the tests do before std::stoi.
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << Errors();
    return "";
  }

 private:
  // Static because it runs in the constructor's initializer list, before process_ exists.
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), ZKM_WEB_STATION);
    return args;
  }
  zkmtest::ChildProcess process_;
};

std::vector<std::string> Args(const e2e::TempDir& dir, std::vector<std::string> extra) {
  // Two ports, 1 and 2, and a database inside dir, so tests with separate directories share no
  // rows. The extra arguments come last.
  std::vector<std::string> args = {
      "--package", e2e::SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2", "--listen", TestLoopback(),
      "--db",      dir.File("station.db")};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(StationHttp, SetUpErrorsNameTheValueAndExitTwo) {
  // Lives until the test ends, so its port stays occupied while the first case tries to listen on
  // it. Port 0 lets the system pick a free one.
  zkmweb::Server taken;
  std::string error;
  ASSERT_TRUE(taken.Start(TestLoopback(), 0, error)) << error;
  const std::string busy = TestLoopback() + ":" + std::to_string(taken.Port());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--http", busy}, "zkm-station: --http: cannot listen on " + busy + ": Address already in use"},
           {{"--http", "127.0.0.1:99999"}, "--http: not a port number 0..65535: \"99999\""},
           {{"--http", "bench:8080"}, "--http: not a dotted IPv4 address: \"bench\""},
           {{"--hold"}, "--hold requires --http"}}) {
    SCOPED_TRACE(c.message);
    e2e::TempDir dir;
    Station station(Args(dir, c.args), dir);
    EXPECT_EQ(station.Wait(), 2);
    // A substring is enough: the station may print other text around the message.
    EXPECT_NE(station.Errors().find(c.message), std::string::npos) << station.Errors();
  }
}

TEST(StationHttp, EndpointsAnswerFromTheRunningStation) {
  e2e::TempDir dir;
  // Two phones on each of two ports make the four that totals must show. The requests come after
  // the ports have finished, so the test depends on --hold to keep the page up.
  Station station(Args(dir, {"--phones", "2", "--http", TestLoopback() + ":0", "--hold", "--station", "bench-7"}), dir);
  const std::string port = station.WaitFor("operator page at http://[0-9.]+:([0-9]+)/");
  ASSERT_FALSE(port.empty());
  // Without this wait the counts below could be read while phones are still running.
  station.WaitFor("every port finished");
  const int p = std::stoi(port);

  const webtest::Reply state = webtest::Request(TestLoopback(), p, "GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.Header("content-type"), "application/json; charset=utf-8");
  const json s = json::parse(state.body);
  EXPECT_EQ(s.at("station"), "bench-7");
  EXPECT_EQ(s.at("totals").at("phones"), 4);
  ASSERT_EQ(s.at("ports").size(), 2u);
  for (const json& port : s.at("ports")) {
    EXPECT_EQ(port.at("passes"), 2) << port.dump();
    EXPECT_EQ(port.at("last").at("result"), "passed") << port.dump();
  }

  const webtest::Reply phones = webtest::Request(TestLoopback(), p, "GET", "/api/phones?limit=3");
  ASSERT_EQ(phones.status, 200);
  const json rows = json::parse(phones.body);
  // The database should hold four phones by now, so three rows show that the limit was applied.
  ASSERT_EQ(rows.size(), 3u);
  // Compares the timestamps as text, newest first; equal ones are accepted.
  EXPECT_GE(rows[0].at("ended_at").get<std::string>(), rows[1].at("ended_at").get<std::string>());
  EXPECT_EQ(rows[0].at("station"), "bench-7");
  EXPECT_TRUE(rows[0].at("stage_times").is_object()) << rows[0].dump();
  EXPECT_EQ(webtest::Request(TestLoopback(), p, "GET", "/api/phones?limit=0").status, 400);
  EXPECT_EQ(webtest::Request(TestLoopback(), p, "DELETE", "/api/phones").status, 405);

  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 0) << station.Errors();
  // The page is gone with the station.
  EXPECT_EQ(webtest::Request(TestLoopback(), p, "GET", "/api/state").status, 0);
}

// Slow clients hold connections to the running station's page, from many
// addresses and from the operator's own: the live state is still answered at
// once, and the station still stops at once.
TEST(StationHttp, StateAnswersWhileSlowClientsHoldConnections) {
  e2e::TempDir dir;
  Station station(Args(dir, {"--phones", "2", "--http", TestLoopback() + ":0", "--hold"}), dir);
  const std::string port = station.WaitFor("operator page at http://[0-9.]+:([0-9]+)/");
  ASSERT_FALSE(port.empty());
  const int p = std::stoi(port);
  // 250 connections over 25 addresses are 10 from each. The constructor returns after trying every
  // slot once, so the load is in place before the first request is timed.
  webtest::SlowClients many(TestLoopback(), p, webtest::LoopbackSources(25), 250, std::chrono::milliseconds(100));
  // The empty source list leaves the address to the kernel, as for the requests below, so these
  // 100 compete with them for the same address's share.
  webtest::SlowClients own(TestLoopback(), p, {}, 100, std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const webtest::Reply state = webtest::Request(TestLoopback(), p, "GET", "/api/state");
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(state.status, 200) << "request " << i;
    EXPECT_EQ(json::parse(state.body, nullptr, false).at("ports").size(), 2u);
    EXPECT_LT(took, std::chrono::seconds(2))
        << "request " << i << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // The operator's address reached its cap: its slow connections made room.
  for (int i = 0; i < 100 && own.Shed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(own.Shed(), 0);
  const auto before = std::chrono::steady_clock::now();
  // Both groups of slow clients are still running here; they are destroyed only when the test
  // returns, so the stop is measured under load.
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 0) << station.Errors();
  // Tighter than the 40 s that Wait allows: a station that ends cleanly but waits for its slow
  // clients too long fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
