// A running zkm-station scraped by Debian's Prometheus server, as factory IT
// scrapes its machines: what Prometheus's query API answers is what the
// station's own page and records say.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "metrics/exposition.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "web/http_client.h"

namespace {

using nlohmann::json;
using zkmtest::TestLoopback;

constexpr auto kBound = std::chrono::seconds(60);
// Every kind of character the station name rule allows; quotes, backslashes
// and UTF-8 in label values are the text format's own test.
const std::string kStationName = "Bench-7.line_3";

// Waits for a line of the program's standard error matching `pattern`; its first group.
std::string WaitForLine(const zkmtest::ChildProcess& p, const std::string& pattern) {
  const std::regex re(pattern);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string text = p.Errors();
    if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << p.Errors();
  return "";
}

// A port nobody listens on now, on `address`.
int FreePort(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

json GetJson(int port, const std::string& target) {
  const webtest::Reply r = webtest::Request(TestLoopback(), port, "GET", target);
  if (r.status != 200) return nullptr;
  json j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Prometheus's answer to an instant query: its vector result, or null until
// it has one.
json Query(int port, const std::string& promql) {
  const json j = GetJson(port, "/api/v1/query?query=" + webtest::UrlEncoded(promql));
  if (!j.is_object() || j.value("status", "") != "success" || !j["data"]["result"].is_array() ||
      j["data"]["result"].empty())
    return nullptr;
  return j["data"]["result"];
}

// Polls the query until `done` holds for its result (bounded); the last result.
json WaitForQuery(int port, const std::string& promql, const std::function<bool(const json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = Query(port, promql);
    if (!last.is_null() && done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "Prometheus never answered " << promql << " as expected; last: " << last.dump();
  return last;
}

double ValueOf(const json& sample) { return std::stod(sample["value"][1].get<std::string>()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What docs/monitoring.md hands factory IT: its YAML blocks (the scrape
// configuration, then the alert rules) and the PromQL of its dashboard table.
struct MonitoringDoc {
  std::vector<std::string> yaml;
  std::vector<std::string> panels;
};

MonitoringDoc ReadMonitoringDoc() {
  MonitoringDoc doc;
  const std::string text = ReadFile(std::string(ZKM_SOURCE_DIR) + "/docs/monitoring.md");
  const std::regex yaml("```yaml\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(text.begin(), text.end(), yaml), end; it != end; ++it) doc.yaml.push_back((*it)[1]);
  const size_t from = text.find("## Dashboard");
  std::istringstream lines(from == std::string::npos ? "" : text.substr(from));
  const std::regex code("`([^`]+)`");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    const size_t third = line.find(" | ", line.find(" | ") + 3);
    if (third == std::string::npos) continue;
    const std::string cell = line.substr(third + 3);
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) {
      std::string q = (*it)[1];
      for (size_t at; (at = q.find("$line")) != std::string::npos;) q.replace(at, 5, "line-3");
      doc.panels.push_back(q);
    }
  }
  return doc;
}

TEST(PrometheusScrape, PrometheusReadsBackWhatTheStationCounted) {
  const std::string prometheus = metricstest::FindProgram("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "Debian's prometheus is not installed (scripts/ensure-deps.sh prometheus)";

  e2e::TempDir dir;
  // Seeded faults: some phones fail with a code the station names, the rest pass.
  zkmtest::ChildProcess station({ZKM_STATION,
                                 "--package",
                                 e2e::SamplePackagePath(),
                                 "--simulate",
                                 "--fast",
                                 "--ports",
                                 "1-2",
                                 "--phones",
                                 "4",
                                 "--simulate-faults",
                                 "seed=5,wrong-agent=0.4",
                                 "--listen",
                                 TestLoopback(),
                                 "--db",
                                 dir.File("station.db"),
                                 "--station",
                                 kStationName,
                                 "--http",
                                 TestLoopback() + ":0",
                                 "--hold"},
                                dir.File("station.stderr"));
  const std::string stationPort = WaitForLine(station, "operator page at http://[0-9.]+:([0-9]+)/");
  ASSERT_FALSE(stationPort.empty());
  WaitForLine(station, "every port finished");
  const int sp = std::stoi(stationPort);

  // What the station itself says: its totals, and its failures by code from its records.
  const json state = GetJson(sp, "/api/state");
  ASSERT_TRUE(state.is_object());
  const long long passed = state["totals"]["passed"];
  const long long failed = state["totals"]["failed"];
  ASSERT_GT(passed, 0) << state.dump();
  ASSERT_GT(failed, 0) << "the seeded faults failed no phone: " << state.dump();
  std::map<std::string, long long> failedByCode;
  for (const json& phone : GetJson(sp, "/api/phones?limit=1000")) {
    if (phone["result"] == "failed") ++failedByCode[phone["code"].is_null() ? "" : phone["code"].dump()];
  }

  // The page itself passes Prometheus's own linter.
  const webtest::Reply page = webtest::Request(TestLoopback(), sp, "GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string lint;
  EXPECT_EQ(metricstest::PromtoolCheck(page.body, lint), 0) << lint << "\n" << page.body;

  const int pp = FreePort(TestLoopback());
  ASSERT_GT(pp, 0);
  const std::string config = dir.File("prometheus.yml");
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "  evaluation_interval: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: zkm-station\n"
                           "    static_configs:\n"
                           "      - targets: ['"
                        << TestLoopback() << ":" << sp << "']\n        labels:\n          line: line-3\n";
  // Killed with the test: by the helper's destructor however the test ends,
  // and by the kernel should the test process itself die first.
  std::vector<std::string> args = {prometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir.File("tsdb"),
                                   "--web.listen-address=" + TestLoopback() + ":" + std::to_string(pp),
                                   "--log.level=warn"};
  const std::string setpriv = metricstest::FindProgram("setpriv");
  if (!setpriv.empty()) args.insert(args.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
  zkmtest::ChildProcess server(args, dir.File("prometheus.stderr"));
  ASSERT_TRUE(server.Started());

  const json passedSeries = WaitForQuery(pp, "zkm_station_phones_total{result=\"passed\"}", [&](const json& r) {
    return r.size() == 1 && ValueOf(r[0]) == static_cast<double>(passed);
  });
  ASSERT_EQ(passedSeries.size(), 1u) << server.Errors();
  EXPECT_EQ(passedSeries[0]["metric"]["line"], "line-3");
  EXPECT_EQ(passedSeries[0]["metric"]["job"], "zkm-station");

  // Failures by code, as the records have them.
  const json byCode = WaitForQuery(pp, "sum by (code) (zkm_station_phones_total{result=\"failed\"})",
                                   [&](const json& r) { return r.size() == failedByCode.size(); });
  for (const json& series : byCode) {
    const std::string code = series["metric"].value("code", "");
    SCOPED_TRACE("code " + code);
    EXPECT_EQ(ValueOf(series), static_cast<double>(failedByCode[code]));
  }
  // Every port in one state, and the station's name intact through the scrape.
  const json ports = WaitForQuery(pp, "sum(zkm_station_port_state)", [](const json&) { return true; });
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ValueOf(ports[0]), 2);
  const json info = WaitForQuery(pp, "zkm_station_build_info", [](const json&) { return true; });
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["metric"]["station"], kStationName);

  // The docs' configuration and rules are what promtool accepts, and Prometheus
  // answers every query of the dashboard; the yield panel names the station.
  const MonitoringDoc doc = ReadMonitoringDoc();
  ASSERT_EQ(doc.yaml.size(), 2u);
  ASSERT_GE(doc.panels.size(), 10u);
  std::ofstream(dir.File("doc-scrape.yml")) << doc.yaml[0];
  std::ofstream(dir.File("doc-rules.yml")) << doc.yaml[1];
  EXPECT_EQ(metricstest::Promtool("check config " + dir.File("doc-scrape.yml"), "", lint), 0) << lint;
  EXPECT_EQ(metricstest::Promtool("check rules " + dir.File("doc-rules.yml"), "", lint), 0) << lint;
  for (const std::string& q : doc.panels) {
    const json answer = GetJson(pp, "/api/v1/query?query=" + webtest::UrlEncoded(q));
    EXPECT_EQ(answer.is_object() ? answer.value("status", "") : "", "success") << q << "\n" << answer.dump();
  }
  const json yield = WaitForQuery(pp, doc.panels[0], [](const json& r) { return r.size() == 1; });
  ASSERT_EQ(yield.size(), 1u);
  EXPECT_EQ(yield[0]["metric"]["station"], kStationName) << yield.dump();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30000), 0) << server.Errors();
  station.Signal(SIGINT);
  EXPECT_GE(station.Wait(30000), 0) << station.Errors();
}

}  // namespace
