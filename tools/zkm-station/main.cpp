// zkm-station: the station host. Loads libzkm410.so as the factory host
// does and flashes phones on up to sixteen ports at once, with a live view on
// standard error, a record per phone in its database (and optionally a JSON
// line per phone) and a log file per port. `zkm-station history` reports on
// the database.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "tools/station-records/history.h"
#include "tools/web/server.h"
#include "tools/zkm-station/package_check.h"
#include "tools/common/cli_settings.h"
#include "tools/common/tool_version.h"
#include "tools/line/pg.h"
#include "tools/zkm-station/port_list.h"
#include "tools/zkm-station/station.h"

namespace {

struct HistoryArgs {
  std::string db = "zkm-station.db";
  std::string since;
  std::string station;
  bool perHour = false;
  bool csv = false;
  bool json = false;
};

int RunHistory(const HistoryArgs& args) {
  records::HistoryQuery query;
  query.station = args.station;
  query.perHour = args.perHour;
  std::string error;
  if (!args.since.empty() && !records::ParseSince(args.since, std::chrono::system_clock::now(), query.since, error)) {
    std::fprintf(stderr, "zkm-station history: %s\n", error.c_str());
    return station::kExitUsage;
  }
  nlohmann::json report;
  if (!records::BuildHistory(args.db, query, report, error)) {
    std::fprintf(stderr, "zkm-station history: %s\n", error.c_str());
    return station::kExitUsage;
  }
  const std::string text = args.json  ? report.dump(2) + "\n"
                           : args.csv ? records::HistoryCsv(report)
                                      : records::HistoryTable(report);
  std::fputs(text.c_str(), stdout);
  return station::kExitAllPassed;
}

}  // namespace

int main(int argc, char** argv) {
  station::Options options;
  std::string ports = "1-16";
  std::string mode = "bridge";
  std::string faults;

  CLI::App app{
      "zkm-station: flashes ZKM410 phones through the download plug-in, one job per port.\n"
      "Exit code: 0 every phone passed, 1 a phone failed, 2 usage or set-up error.",
      "zkm-station"};
  app.set_version_flag("--version", zkmtool::VersionText("zkm-station"));
  app.footer(
      "--config FILE: a line KEY = VALUE sets the option --KEY (e.g. package = /var/lib/zkm410/firmware.pkg,\n"
      "ports = 1-16, fast = true); '#' starts a comment. Options on the command line win over the file.");
  std::string configPath;
  app.add_option("--config", configPath, "read options from this file")->check(CLI::ExistingFile);
  app.add_option("--package", options.package, "firmware package file (required to flash)")->check(CLI::ExistingFile);
  app.add_option("--library", options.library,
                 "the plug-in to load (default: the installed or the built libzkm410.so)");
  app.add_option("--ports", ports, "port slots: lists and ranges of 1..16, e.g. 1,3,5-8")->capture_default_str();
  app.add_option("--mode", mode, "transport: bridge (TCP bridge) or serial (COM devices)")
      ->check(CLI::IsMember({"bridge", "serial"}))
      ->capture_default_str();
  app.add_option("--serial-pattern", options.serialPattern,
                 "serial mode: device path with one %u for the COM number (default /dev/ttyCOM%u; "
                 "with --simulate a temporary directory)");
  app.add_option("--phones", options.phones, "phones per port; 0 = until Ctrl-C")->capture_default_str();
  auto* pause = app.add_option("--pause-scale", options.pauseScale,
                               "percent of every protocol pause (100 real time, 0 none)")
                    ->check(CLI::Range(0, 100000));
  app.add_flag("--fast", options.fast, "no protocol pauses (pause scale 0); simulated serial phones replug at once")
      ->excludes(pause);
  app.add_option("--listen", options.listenAddress, "local IPv4 address for the bridge listeners");
  app.add_option("--report", options.reportPath, "also write one JSON object per phone to this file");
  app.add_option("--log-dir", options.logDir, "one log file per port and the library's trace here");
  app.add_option("--db", options.dbPath,
                 "SQLite file of the phone records (default zkm-station.db in the log directory, else here)");
  app.add_option("--station", options.stationName, "this station's name in the records (default the host name)");
  app.add_option("--expect-sha256", options.expectSha256,
                 "refuse to start unless the package's SHA-256 is this (64 hex digits)");
  app.add_flag("--bell", options.bell, "ring the terminal bell once per finished phone");
  app.add_option("--line-db", options.lineDb,
                 "ship every record to this line database (libpq connection string or postgresql:// URL; "
                 "password from the URL, PGPASSWORD or ~/.pgpass)");
  app.add_option("--line-heartbeat", options.lineHeartbeatS, "seconds between heartbeats to the line database")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  auto* simulate = app.add_flag("--simulate", options.simulate, "a simulated phone on every chosen port, in this process");
  app.add_option("--simulate-faults", faults,
                 "seeded faults on the simulated phones, e.g. seed=7,refuse=0.02,resend=0.01,drop=0.1,silent=0.05,"
                 "wrong-agent=0.1 (probabilities 0..1)")
      ->needs(simulate);
  std::string http;
  auto* httpOption = app.add_option("--http", http,
                                    "serve the operator page on [ADDR:]PORT (address default 127.0.0.1; "
                                    "0.0.0.0 for every interface)");
  app.add_flag("--hold", options.hold, "after the last phone, keep serving the operator page until Ctrl-C")
      ->needs(httpOption);

  HistoryArgs history;
  CLI::App* historyCommand = app.add_subcommand("history", "yields, durations, failure Pareto and packages from the database");
  historyCommand->add_option("--db", history.db, "the station database")->capture_default_str();
  historyCommand->add_option("--since", history.since, "only phones ended since: 2026-12-18, 2026-12-18T06:00 (UTC) or 90m, 12h, 7d");
  historyCommand->add_option("--station", history.station, "only this station's phones");
  historyCommand->add_flag("--per-hour", history.perHour, "yield per hour instead of per day");
  auto* csv = historyCommand->add_flag("--csv", history.csv, "CSV: one section after another");
  historyCommand->add_flag("--json", history.json, "one JSON object")->excludes(csv);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return station::kExitUsage;
  }
  if (historyCommand->parsed()) return RunHistory(history);
  std::string error;
  if (!configPath.empty()) {
    std::vector<zkmtool::ConfigLine> lines;
    if (!zkmtool::ReadConfigLines(configPath, lines, error) ||
        !zkmtool::ApplySettings(app, lines, {"config"}, error)) {
      std::fprintf(stderr, "zkm-station: %s\n", error.c_str());
      return station::kExitUsage;
    }
  }
  if (options.package.empty()) {
    std::fprintf(stderr,
                 "--package is required (on the command line or in the --config file; or run `zkm-station history`)\n");
    return station::kExitUsage;
  }

  if (!station::ParsePortList(ports, options.ports, error)) {
    std::fprintf(stderr, "--ports: %s\n", error.c_str());
    return station::kExitUsage;
  }
  options.mode = mode == "serial" ? 1 : 2;
  if (options.mode != 1 && !options.serialPattern.empty()) {
    std::fprintf(stderr, "--serial-pattern: only with --mode serial\n");
    return station::kExitUsage;
  }
  if (!faults.empty() || app.count("--simulate-faults") > 0) {
    if (!station::ParseFaultPlan(faults, options.faults, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return station::kExitUsage;
    }
    options.simulateFaults = true;
  }
  if (!options.expectSha256.empty() && !station::IsSha256Hex(options.expectSha256)) {
    std::fprintf(stderr, "--expect-sha256: not 64 hex digits: %s\n", options.expectSha256.c_str());
    return station::kExitUsage;
  }
  if (!http.empty() && !zkmweb::ParseListenAddress(http, options.httpAddress, options.httpPort, error)) {
    std::fprintf(stderr, "--http: %s\n", error.c_str());
    return station::kExitUsage;
  }
  if (!options.lineDb.empty() && !line::ParseTarget(options.lineDb, error)) {
    std::fprintf(stderr, "--line-db: %s\n", error.c_str());
    return station::kExitUsage;
  }
  if (options.fast) options.pauseScale = 0;
  return station::RunStation(options);
}
