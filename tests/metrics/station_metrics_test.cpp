// The station's metrics page from phones as the station ends them: the counts
// a dashboard sums come out right by result and code, the page stays bounded
// whatever codes a library answers, and a scrape during a busy line is a
// whole, well-formed page.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "metrics/exposition.h"
#include "tools/zkm-station/metrics.h"

namespace {

using metricstest::Exposition;
using metricstest::ParseExposition;
using station::PhoneOutcome;
using station::PortState;
using station::PortView;
using station::StationMetrics;
using station::StationSample;

station::StationIdentity Identity() {
  station::StationIdentity id;
  id.station = "bench \"7\"";
  id.libraryVersion = "ZKM410 sha256:8b862f10f6341c0b";
  id.packageSha256 = "8630a376e77955e3";
  return id;
}

// A phone as the station finishes it: the code and the name of the row the library raised.
PhoneOutcome Phone(std::optional<int> code, const std::string& name = "", const std::string& failure = "") {
  PhoneOutcome o;
  o.passed = !code && failure.empty();
  if (o.passed) {
    o.code = 0;
    return o;
  }
  o.code = code;
  o.failure = failure.empty() ? "download-failed" : failure;
  o.codeName = name;
  return o;
}

Exposition Scrape(const StationMetrics& m, const StationSample& sample = {}) {
  const Exposition e = ParseExposition(m.Text(Identity(), sample));
  EXPECT_EQ(e.error, "");
  return e;
}

TEST(StationMetrics, PhonesCountedByResultAndCode) {
  StationMetrics m;
  // Before any phone a dashboard already finds the passed series, at 0.
  EXPECT_EQ(Scrape(m).Sum("zkm_station_phones_total", {{"result", "passed"}}), 0);

  struct Ended {
    PhoneOutcome phone;
    int times;
  };
  const std::vector<Ended> ended = {
      {Phone(std::nullopt), 5},
      {Phone(3055, "FS_OUT_OF_RESERVE"), 3},
      {Phone(4008, "FS_WRITE_FAILED"), 2},  // 4008 means something else in every writer: the row's name says which
      {Phone(4008, "BOOTLOADER_CHECKSUM_NOT_SENT"), 1},
      {Phone(4008, "FS_GEOMETRY_UNUSABLE"), 1},
      {Phone(7777, "unknown"), 2},                  // a number the table does not know
      {Phone(std::nullopt, "", "verdict-bad"), 1},  // the library said nothing; the phone read back bad
  };
  for (const Ended& e : ended)
    for (int i = 0; i < e.times; ++i) m.PhoneEnded(e.phone);

  const Exposition e = Scrape(m);
  EXPECT_EQ(e.types.at("zkm_station_phones_total"), "counter");
  struct Want {
    std::map<std::string, std::string> labels;
    double count;
  };
  for (const Want& w : std::vector<Want>{
           {{{"result", "passed"}}, 5},
           {{{"result", "failed"}}, 10},
           {{{"result", "failed"}, {"code", "3055"}, {"code_name", "FS_OUT_OF_RESERVE"}}, 3},
           {{{"result", "failed"}, {"code", "4008"}, {"code_name", "FS_WRITE_FAILED"}}, 2},
           {{{"result", "failed"}, {"code", "4008"}, {"code_name", "BOOTLOADER_CHECKSUM_NOT_SENT"}}, 1},
           {{{"result", "failed"}, {"code", "7777"}, {"code_name", "unknown"}}, 2},
           {{{"result", "failed"}, {"code", ""}, {"failure", "verdict-bad"}}, 1},
           // Each row's class from the table: one number, three causes.
           {{{"result", "failed"}, {"code", "4008"}, {"class", "line"}}, 3},
           {{{"result", "failed"}, {"code", "4008"}, {"class", "package"}}, 1},
           {{{"result", "failed"}, {"class", "phone"}}, 3},
           {{{"result", "failed"}, {"class", "unknown"}}, 3},
       }) {
    std::string shown;
    for (const auto& [k, v] : w.labels) shown += k + "=" + v + " ";
    EXPECT_EQ(e.Sum("zkm_station_phones_total", w.labels), w.count) << shown;
  }
}

TEST(StationMetrics, CodesOutsideTheTableCannotGrowThePage) {
  StationMetrics m;
  for (int code = 100000; code < 100500; ++code) m.PhoneEnded(Phone(code, "unknown"));
  m.PhoneEnded(Phone(3055, "FS_OUT_OF_RESERVE"));
  const Exposition e = Scrape(m);
  const std::vector<metricstest::Sample> series = e.Find("zkm_station_phones_total", {{"result", "failed"}});
  EXPECT_LE(series.size(), 40u);
  EXPECT_EQ(e.Sum("zkm_station_phones_total", {{"result", "failed"}}), 501);  // every phone still counted
  EXPECT_GT(e.Sum("zkm_station_phones_total", {{"code", "other"}}), 0);
  EXPECT_EQ(e.Sum("zkm_station_phones_total", {{"code", "3055"}}), 1);  // a known code keeps its own series
}

TEST(StationMetrics, PortsLineAndRecordsAsTheStationReportsThem) {
  StationMetrics m;
  StationSample sample;
  const PortState states[] = {PortState::kWaiting, PortState::kWorking, PortState::kResetting, PortState::kFailed,
                              PortState::kStopped};
  for (int i = 0; i < 5; ++i) {
    PortView v;
    v.port = i + 1;
    v.state = states[i];
    v.attached = states[i] == PortState::kWorking || states[i] == PortState::kResetting;
    v.passes = 10 + i;
    v.failures = i;
    v.portEvents = 100 * i;  // a port scan on some
    if (states[i] == PortState::kFailed) v.flag = "check the cable / fixture of slot 4";
    sample.ports.push_back(v);
  }
  Exposition e = Scrape(m, sample);
  for (const PortView& v : sample.ports) {
    const std::string port = std::to_string(v.port);
    SCOPED_TRACE("port " + port);
    // Exactly one state is 1, the port's own: "sum by (state)" counts ports.
    EXPECT_EQ(e.Sum("zkm_station_port_state", {{"port", port}}), 1);
    EXPECT_EQ(e.Sum("zkm_station_port_state", {{"port", port}, {"state", station::PortStateName(v.state)}}), 1);
    EXPECT_EQ(e.Find("zkm_station_port_state", {{"port", port}}).size(), 7u);
    EXPECT_EQ(e.Sum("zkm_station_port_phones_total", {{"port", port}, {"result", "passed"}}), v.passes);
    EXPECT_EQ(e.Sum("zkm_station_port_phones_total", {{"port", port}, {"result", "failed"}}), v.failures);
    EXPECT_EQ(e.Sum("zkm_station_port_events_total", {{"port", port}}), v.portEvents);
    EXPECT_EQ(e.Sum("zkm_station_port_flagged", {{"port", port}}), v.flag.empty() ? 0 : 1);
  }
  EXPECT_EQ(e.Sum("zkm_station_port_flagged"), 1);
  EXPECT_EQ(e.Sum("zkm_station_phones_running"), 2);
  // No line database: said so, and no backlog is made up.
  EXPECT_EQ(e.Sum("zkm_station_line_db_state", {{"state", "off"}}), 1);
  EXPECT_EQ(e.Sum("zkm_station_line_db_state"), 1);
  EXPECT_TRUE(e.Find("zkm_station_records_waiting").empty());
  EXPECT_TRUE(e.Find("zkm_station_records_saving").empty());  // the records cannot tell yet
  EXPECT_EQ(e.Sum("zkm_station_records_unsaved_total"), 0);

  linedb::ShipperStatus line;
  line.state = "retrying";
  line.waiting = 37;
  line.shipped = 120;
  sample.line = line;
  sample.records.unsaved = 2;
  sample.records.saving = false;
  sample.records.heldInMemory = 5;
  e = Scrape(m, sample);
  EXPECT_EQ(e.Sum("zkm_station_line_db_state", {{"state", "retrying"}}), 1);
  EXPECT_EQ(e.Sum("zkm_station_line_db_state"), 1);
  EXPECT_EQ(e.Sum("zkm_station_records_waiting"), 37);
  EXPECT_EQ(e.Sum("zkm_station_line_records_shipped_total"), 120);
  EXPECT_EQ(e.Sum("zkm_station_records_unsaved_total"), 2);
  EXPECT_EQ(e.Sum("zkm_station_records_saving"), 0);
  EXPECT_EQ(e.Sum("zkm_station_records_held"), 5);

  const std::vector<metricstest::Sample> info = e.Find("zkm_station_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels.at("station"), "bench \"7\"");
  EXPECT_EQ(info[0].labels.at("package_sha256"), "8630a376e77955e3");
  const double started = e.Sum("zkm_station_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 60);
  EXPECT_LE(started, now);

  std::string output;
  const int promtool = metricstest::PromtoolCheck(m.Text(Identity(), sample), output);
  if (promtool >= 0) {
    EXPECT_EQ(promtool, 0) << output;
  }
}

// Port threads end phones while the page is scraped: every scrape is a whole
// page, the count never goes down, and none of the phones is lost.
TEST(StationMetrics, ScrapesWhilePortsEndPhones) {
  StationMetrics m;
  constexpr int kPorts = 8;
  constexpr int kPhones = 400;
  std::vector<std::thread> ports;
  std::atomic<int> done{0};
  for (int p = 0; p < kPorts; ++p) {
    ports.emplace_back([&, p] {
      for (int i = 0; i < kPhones; ++i) m.PhoneEnded(i % 4 == 0 ? Phone(3055 + p % 2, "FS image 1") : Phone({}));
      done.fetch_add(1);
    });
  }
  double last = 0;
  int scrapes = 0;
  while (done.load() < kPorts || scrapes == 0) {
    const Exposition e = ParseExposition(m.Text(Identity(), {}));
    ASSERT_EQ(e.error, "");
    const double total = e.Sum("zkm_station_phones_total");
    EXPECT_GE(total, last);
    last = total;
    ++scrapes;
  }
  for (std::thread& t : ports) t.join();
  EXPECT_EQ(Scrape(m).Sum("zkm_station_phones_total"), kPorts * kPhones);
}

}  // namespace
