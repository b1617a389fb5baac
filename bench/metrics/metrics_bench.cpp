// What a scrape of /metrics costs on the handler's thread, without the HTTP
// around it: the station's page with sixteen ports and a series for every
// code of the library's table (the most it carries), counting one phone as it
// ends (on the port's thread), and the text of the fleet page's metrics for a
// thousand stations (the writer alone; the database's queries are
// bench/line-db's). Each reports the page's size.
#include <benchmark/benchmark.h>

#include "include/zkm410_results.h"
#include "tools/web/prometheus.h"
#include "tools/zkm-station/metrics.h"

namespace {

station::PhoneOutcome Failed(int code, const char* stage, const char* name) {
  station::PhoneOutcome o;
  o.code = code;
  o.stage = stage;
  o.failure = "download-failed";
  o.codeName = name;
  return o;
}

// Every row of the table failed once in each stage, and the most codes
// outside the table the page keeps apart.
void FillEveryCode(station::StationMetrics& m) {
  static const char* const kStages[] = {"Boot ROM", "agent", "bootloader", "NFB", "FS image 1", "countdown"};
#define ZKM_BENCH_ROW(name, code, ...) \
  for (const char* stage : kStages) m.PhoneEnded(Failed(code, stage, #name));
  ZKM_RESULT_CODES(ZKM_BENCH_ROW)
#undef ZKM_BENCH_ROW
  for (int code = 100000; code < 100040; ++code) m.PhoneEnded(Failed(code, "NFB", "unknown"));
  station::PhoneOutcome passed;
  passed.passed = true;
  passed.code = 0;
  m.PhoneEnded(passed);
}

station::StationSample SixteenPorts() {
  station::StationSample sample;
  for (int p = 1; p <= 16; ++p) {
    station::PortView v;
    v.port = p;
    v.state = station::PortState::kWorking;
    v.attached = true;
    v.passes = 1000 + p;
    v.failures = p;
    sample.ports.push_back(v);
  }
  linedb::ShipperStatus line;
  line.state = "connected";
  sample.line = line;
  return sample;
}

void BM_StationScrape(benchmark::State& state) {
  station::StationMetrics m;
  FillEveryCode(m);
  const station::StationSample sample = SixteenPorts();
  station::StationIdentity id;
  id.station = "line-3-bench-07";
  id.libraryVersion = "ZKM410 sha256:8b862f10f6341c0b";
  id.packageSha256 = std::string(64, 'a');
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = m.Text(id, sample);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StationScrape)->Unit(benchmark::kMicrosecond);

void BM_PhoneEnded(benchmark::State& state) {
  station::StationMetrics m;
  FillEveryCode(m);
  const station::PhoneOutcome phone = Failed(3055, "FS image 1", "FS_OUT_OF_RESERVE");
  for (auto _ : state) m.PhoneEnded(phone);
}
BENCHMARK(BM_PhoneEnded);

void BM_FleetText(benchmark::State& state) {
  const int stations = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    zkmweb::PrometheusText out;
    out.Gauge("zkm_fleet_station_online", "h");
    out.Gauge("zkm_fleet_station_heartbeat_age_seconds", "h");
    out.Gauge("zkm_fleet_station_phones_today", "h");
    out.Gauge("zkm_fleet_station_units_per_hour", "h");
    for (int i = 0; i < stations; ++i) {
      const std::string name = "line-" + std::to_string(i / 16) + "-bench-" + std::to_string(i % 16);
      out.Add("zkm_fleet_station_online", {{"station", name}}, 1);
      out.Add("zkm_fleet_station_heartbeat_age_seconds", {{"station", name}}, 1.25);
      out.Add("zkm_fleet_station_phones_today", {{"station", name}, {"result", "passed"}}, 1234);
      out.Add("zkm_fleet_station_phones_today", {{"station", name}, {"result", "failed"}}, 56);
      out.Add("zkm_fleet_station_units_per_hour", {{"station", name}}, 118);
    }
    const std::string text = out.Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FleetText)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
