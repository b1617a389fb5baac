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
#include "tools/station-records/history_plot.h"
#include "tools/station-records/history_time.h"
#include "tools/web/server.h"
#include "tools/zkm-station/package_check.h"
#include "tools/common/cli_settings.h"
#include "tools/common/tool_cli.h"
#include "tools/common/tool_version.h"
#include "tools/line-db/pg.h"
#include "tools/common/port_list.h"
#include "tools/common/station_name.h"
#include "tools/zkm-station/station.h"

namespace {

// The history options as typed, with the defaults that its help shows. RunHistory checks them and
// turns them into a records::HistoryQuery; nothing here has been checked for meaning beyond what
// the option parser itself does.
struct HistoryArgs {
  std::string db = "zkm-station.db";
  std::string since;
  std::string until;
  std::string tz = "local";
  std::string shift;
  std::string package;
  std::string station;
  std::string ports = "1-16";
  std::string plot;
  bool perHour = false;
  bool csv = false;
  bool json = false;
  std::string unit;
  // Tells `--unit ""` from no --unit at all, since the text is empty in both cases.
  bool unitGiven = false;
  bool records = false;
};

// Returns the usage status, so that a caller can report and leave in one statement.
int HistoryError(const std::string& text) {
  std::fprintf(stderr, "zkm-station history: %s\n", text.c_str());
  return station::kExitUsage;
}

// The chosen rows hold no phone: said on standard error, exit status 1.
int HistoryEmpty(const std::string& why) {
  std::fprintf(stderr, "zkm-station history: %s\n", why.c_str());
  return zkmtool::kExitFault;
}

// history --unit CODE: every attempt of that unit.
int RunUnitHistory(const HistoryArgs& args, records::HistoryQuery query) {
  std::string error;
  if (!station::CheckUnitCode(args.unit, query.unit, error)) return HistoryError("--unit: " + error);
  nlohmann::json report;
  if (!records::BuildUnitHistory(args.db, query, report, error)) return HistoryError(error);
  // The replace handler turns bytes that are not valid UTF-8 into a replacement character; with
  // the library's default handler dump would throw on them, and one odd text in the database would
  // cost the whole report.
  const std::string text = args.json  ? report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                           : args.csv ? records::UnitHistoryCsv(report)
                                      : records::UnitHistoryTable(report);
  std::fputs(text.c_str(), stdout);
  // The report has already been printed by now, so even an empty one reaches standard output in
  // the chosen format; only the message and the exit status differ.
  if (report["attempts"].empty()) {
    // An unknown station says so, and so does a unit without attempts (its table says it too).
    records::HistoryQuery all = query;
    // Without the unit, the reason found is about the station or the rest of the selection and not
    // about this unit having no rows.
    all.unit.clear();
    const std::string why = query.station.empty() ? "" : records::NoPhonesReason(args.db, all);
    // A prefix test on the wording of NoPhonesReason: a reason that does not begin with "no
    // station" is dropped in favour of the message about the unit. Changing that wording there
    // changes the choice made here.
    if (why.rfind("no station", 0) == 0) return HistoryEmpty(why);
    return HistoryEmpty("no attempts of unit \"" + query.unit + "\" in " + args.db +
                        (query.since.empty() && query.until.empty() ? "" : " in the window"));
  }
  return station::kExitAllPassed;
}

// Checks the options into a query, then takes one of three ways: the rows themselves, one unit's
// attempts, or the summary report. The zone has to be found first because --since and --until are
// read in it. Each bad option ends the command before the database is asked for anything.
int RunHistory(const HistoryArgs& args) {
  records::HistoryQuery query;
  query.station = args.station;
  query.perHour = args.perHour;
  query.unit = args.unit;
  query.package = args.package;
  std::string error;
  records::Zone zone;
  if (!records::FindZone(args.tz, zone, error)) return HistoryError(error);
  query.tz = zone.IsUtc() ? "UTC" : zone.name;
  // One reading for both bounds, so that `--since 12h --until 2h` spans exactly ten hours.
  const auto now = std::chrono::system_clock::now();
  records::Millis since = 0, until = 0;
  if (!args.since.empty()) {
    if (!records::ParseBound("--since", args.since, now, zone, since, error)) return HistoryError(error);
    query.since = records::IsoMillis(since);
  }
  if (!args.until.empty()) {
    if (!records::ParseBound("--until", args.until, now, zone, until, error)) return HistoryError(error);
    query.until = records::IsoMillis(until);
  }
  // Compared only when both are given: an absent bound is still 0 here, and a lone --since would
  // otherwise always seem to lie after its end. Equal bounds are refused too, as the window would
  // be empty.
  if (!args.since.empty() && !args.until.empty() && until <= since)
    return HistoryError("--until " + args.until + " is not after --since " + args.since);
  if (!args.shift.empty() && !records::ParseShifts(args.shift, query.shifts, error)) return HistoryError(error);
  if (!zkmtool::ParsePortList(args.ports, query.ports, error)) return HistoryError("--ports: " + error);
  // Tested before the unit, so `history records --unit CODE` exports rows and does not print the
  // unit's report. ExportRecords writes to standard output by itself and hands back the row count,
  // which decides the exit status.
  if (args.records) {
    int64_t rows = 0;
    if (!records::ExportRecords(args.db, query, args.json, stdout, rows, error)) return HistoryError(error);
    if (rows == 0) return HistoryEmpty(records::NoPhonesReason(args.db, query));
    return station::kExitAllPassed;
  }
  // An empty --unit goes this way as well, so that it meets the unit code check and does not
  // silently turn into the report on all units.
  if (!query.unit.empty() || args.unitGiven) return RunUnitHistory(args, query);
  nlohmann::json report;
  if (!records::BuildHistory(args.db, query, report, error)) return HistoryError(error);
  // A string under "empty" is the reason why there is nothing to report. It goes to standard
  // error, and neither a plot nor a report is written.
  if (report["empty"].is_string()) return HistoryEmpty(report["empty"].get<std::string>());
  // The plot comes before the text, so when it fails the command ends with the error and prints no
  // report.
  if (!args.plot.empty() && !records::WritePlot(report, args.plot, error)) return HistoryError("--plot: " + error);
  const std::string text = args.json  ? report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                           : args.csv ? records::HistoryCsv(report)
                                      : records::HistoryTable(report);
  std::fputs(text.c_str(), stdout);
  return station::kExitAllPassed;
}

// history takes the database, the station and its ports from the station's
// --config file (given before or after `history`) and from the station's own
// options before `history`; its own options win, then the station's, then the
// file. A file key that neither knows is an error; the station's other
// settings (package, mode, ...) are not history's business.
bool ApplyHistorySettings(CLI::App& app, CLI::App& history, const std::string& configPath, std::string& error) {
  // Runs before the file is read, so that a value taken over from the station's options already
  // counts as given to history when ApplySettings comes to the file.
  for (const char* name : {"--db", "--station", "--ports"}) {
    CLI::Option* mine = history.get_option(name);
    const CLI::Option* stations = app.get_option(name);
    // An option the station was not given is skipped as well; its mere default must not displace a
    // value from the file.
    if (mine->count() > 0 || stations->count() == 0) continue;
    try {
      // add_result only stores the text; run_callback validates it and writes it into the
      // HistoryArgs field bound to the option. Parsing is over by now, so nothing else would do
      // that.
      mine->add_result(stations->as<std::string>());
      mine->run_callback();
    } catch (const CLI::Error& e) {
      error = std::string(name) + ": " + e.what();
      return false;
    }
  }
  if (configPath.empty()) return true;
  std::vector<zkmtool::ConfigLine> lines, historyLines;
  if (!zkmtool::ReadConfigLines(configPath, lines, error)) return false;
  for (const zkmtool::ConfigLine& line : lines) {
    std::string key, value;
    if (!zkmtool::SplitSetting(line, key, value, error)) return false;
    // The file's package is the firmware file, not history's --package filter.
    const bool notSetting = key == "help" || key == "version" || key == "config";
    // These three keys are kept for history. Any other key only has to name an option of the
    // station and is then passed over, so `package = FILE` is accepted here without becoming a
    // filter. help, version and config are options too, but not settings, and are refused.
    if (key == "db" || key == "station" || key == "ports")
      historyLines.push_back(line);
    else if (notSetting || app.get_option_no_throw("--" + key) == nullptr) {
      error = zkmtool::Where(line) + ": unknown setting '" + key + "'";
      return false;
    }
  }
  return zkmtool::ApplySettings(history, historyLines, {"config"}, error);
}

constexpr char kTool[] = "zkm-station";

// Declares the options, parses the command line, and then either runs history or lays the config
// file under the station's options. The checks that follow come after the file on purpose: they
// see the final values, whichever source those came from. RunStation is reached only when all of
// them hold.
int Run(int argc, char** argv) {
  station::Options options;
  // These stay text until both the command line and the config file have been read; they are
  // converted into fields of options further down.
  std::string ports = "1-16";
  std::string mode = "bridge";
  std::string faults;

  CLI::App app{"zkm-station: flashes ZKM410 phones through the download plug-in, one job per port.", kTool};
  zkmtool::SetUpTool(
      app, kTool, "every phone passed", "a phone failed (or its record could not be saved)",
      "--config FILE: a line KEY = VALUE sets the option --KEY (e.g. package = /var/lib/zkm410/firmware.pkg,\n"
      "ports = 1-16, fast = true); '#' starts a comment. Options on the command line win over the file.\n"
      "The line database's password never goes into --line-db: PGPASSWORD, PGPASSFILE or ~/.pgpass hold it.\n"
      "Everything that stops the station before its first phone is exit status 2, a package that the library\n"
      "would reject or whose download could not flash it too, so that a service does not restart into it.\n"
      "zkm-station history --help: the report on the database.");
  std::string configPath;
  app.add_option("--config", configPath, "read options from this file")->check(zkmtool::InputFile());
  // Not marked as required for the parser, because the config file may still supply it and history
  // does without it. The check for an empty path comes after the file has been applied.
  app.add_option("--package", options.package, "firmware package file (required to flash)")
      ->check(zkmtool::InputFile());
  app.add_option("--library", options.library, "the plug-in to load (default: the installed or the built libzkm410.so)")
      ->check(zkmtool::InputFile());
  app.add_option("--ports", ports, "port slots: lists and ranges of 1..16, e.g. 1,3,5-8")->capture_default_str();
  app.add_option("--mode", mode, "transport: bridge (TCP bridge) or serial (COM devices)")
      ->check(CLI::IsMember({"bridge", "serial"}))
      ->capture_default_str();
  app.add_option("--serial-pattern", options.serialPattern,
                 "serial mode: device path with one %u for the COM number (default /dev/ttyCOM%u; "
                 "with --simulate a temporary directory)");
  app.add_option("--phones", options.phones, "phones per port; 0 = until Ctrl-C")->capture_default_str();
  auto* pause =
      app.add_option("--pause-scale", options.pauseScale, "percent of every protocol pause (100 real time, 0 none)")
          ->check(CLI::Range(0, 100000));
  app.add_flag("--fast", options.fast, "no protocol pauses (pause scale 0); simulated serial phones replug at once")
      ->excludes(pause);
  app.add_option("--listen", options.listenAddress, "local IPv4 address for the bridge listeners");
  app.add_option("--report", options.reportPath, "also write one JSON object per phone to this file")
      ->check(zkmtool::OutputFile());
  app.add_option("--log-dir", options.logDir,
                 "one log per port (port-NN.log, appended; a file per day) and the library's trace here");
  app.add_option("--log-max-mb", options.logMaxMb,
                 "a port log goes on in a new file before the next phone once it is this large")
      ->check(CLI::Range(1, 1024 * 1024))
      ->capture_default_str();
  app.add_option("--db", options.dbPath,
                 "SQLite file of the phone records (default zkm-station.db in the log directory, else here)")
      ->check(zkmtool::OutputFile());
  app.add_option("--station", options.stationName,
                 "this station's name in the records (default the host name): 1 to 64 letters, digits, '.', '_', '-'");
  app.add_option("--expect-sha256", options.expectSha256,
                 "refuse to start unless the package's SHA-256 is this (64 hex digits)");
  app.add_flag("--bell", options.bell, "ring the terminal bell once per finished phone");
  // The validator returns an empty text to accept a target and otherwise the reason for refusing
  // it, as CLI11 expects. The option's pointer is kept so that it can be marked as a secret.
  auto* lineDb = app.add_option("--line-db", options.lineDb,
                                "ship every record to this line database (libpq connection string or postgresql:// "
                                "URL, without a password: it comes from PGPASSWORD, PGPASSFILE or ~/.pgpass)")
                     ->check(CLI::Validator(linedb::PasswordProblem, "TARGET"));
  zkmtool::MarkSecret(lineDb);
  app.add_option("--line-heartbeat", options.lineHeartbeatS, "seconds between heartbeats to the line database")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  auto* simulate =
      app.add_flag("--simulate", options.simulate, "a simulated phone on every chosen port, in this process");
  app.add_option("--simulate-faults", faults,
                 "seeded faults on the simulated phones, e.g. seed=7,refuse=0.02,resend=0.01,drop=0.1,silent=0.05,"
                 "wrong-agent=0.1 (probabilities 0..1); fixed ones on every phone: drop-at=STAGE, drop-at-block=N, "
                 "silent-at=STAGE, refuse-erase=1 (stages handshake, brom, da-connect, bootloader, nfb, erase, "
                 "write-block, write-pages, watchdog)")
      ->needs(simulate);
  std::string http;
  auto* httpOption = app.add_option("--http", http,
                                    "serve the operator page on [ADDR:]PORT (address default 127.0.0.1; "
                                    "0.0.0.0 for every interface)");
  app.add_flag("--hold", options.hold, "after the last phone, keep serving the operator page until Ctrl-C")
      ->needs(httpOption);
  std::string scan;
  // expected(0, 1) lets --scan stand without a value. Its text is then empty, which is why "" is
  // among the permitted members.
  app.add_option("--scan", scan,
                 "read each unit's code from standard input (a barcode scanner) before its phone: to the slot "
                 "shown (--scan, --scan slot) or to the next phone that connects on any waiting slot (--scan any)")
      ->expected(0, 1)
      ->check(CLI::IsMember({"", "slot", "any"}));
  app.add_option("--operator", options.operatorName, "the operator's name or badge, in every record");
  app.add_option("--work-order", options.workOrder, "the work order, in every record");

  HistoryArgs history;
  // history has options of its own named --db, --station and --ports. They are separate from the
  // station's, and the place on the command line decides which is set: before the word `history`
  // the station's, after it history's. ApplyHistorySettings brings the two together.
  CLI::App* historyCommand =
      app.add_subcommand("history", "yields, durations, failure Pareto and packages from the database");
  zkmtool::SetUpTool(
      *historyCommand, "zkm-station history", "the report was printed",
      "the chosen rows hold no phone (a station or package the file does not know, an empty window: it says which)",
      "--config FILE (here or before `history`): the station's file; its db, station and ports count as given,\n"
      "the command line wins. Days, hours and shifts are those of --tz (default: local, the TZ variable or\n"
      "the system's zone); --since and --until are read in it too. `zkm-station history records` writes the rows.");
  std::string historyConfig;
  historyCommand->add_option("--config", historyConfig, "read db, station and ports from this station config file")
      ->check(zkmtool::InputFile());
  historyCommand->add_option("--db", history.db, "the station database")
      ->capture_default_str()
      ->check(zkmtool::InputFile());
  historyCommand->add_option("--since", history.since,
                             "only phones ended since: 2026-12-18, 2026-12-18T06:00 (--tz time; Z or +01:00 after "
                             "it for another) or 90m, 12h, 7d back from now");
  historyCommand->add_option("--until", history.until, "only phones ended before this (the same forms)");
  historyCommand
      ->add_option("--tz", history.tz,
                   "the time zone of days, hours, shifts, --since and --until: local, UTC or a name such "
                   "as Europe/Berlin")
      ->capture_default_str();
  historyCommand->add_option("--station", history.station, "only this station's phones");
  historyCommand->add_option("--package", history.package,
                             "only phones of this package: its SHA-256 or the first 6 or more of its hex digits");
  historyCommand->add_option("--ports", history.ports, "the station's ports, each listed even with no phones")
      ->capture_default_str();
  auto* perHour = historyCommand->add_flag("--per-hour", history.perHour, "yield per hour instead of per day");
  historyCommand
      ->add_option("--shift", history.shift,
                   "yield per shift: each shift's start, e.g. 06:00,14:00,22:00 (the last runs past midnight)")
      ->excludes(perHour);
  auto* csv = historyCommand->add_flag("--csv", history.csv, "CSV: one section after another");
  historyCommand->add_flag("--json", history.json, "one JSON object")->excludes(csv);
  // The pointer is kept because only the option's count shows whether an empty unit was typed.
  auto* unitOption = historyCommand->add_option(
      "--unit", history.unit, "every attempt of this unit (time, station, port, package SHA-256, result, cause)");
  historyCommand
      ->add_option("--plot", history.plot,
                   "also draw yield per period, the duration histogram and the failure Pareto into FILE.svg "
                   "(or FILE.png, with rsvg-convert)")
      ->check(zkmtool::OutputFile());
  CLI::App* recordsCommand = historyCommand->add_subcommand(
      "records", "the chosen rows themselves, every column: CSV (default) or, with --json, a JSON array");
  zkmtool::SetUpTool(*recordsCommand, "zkm-station history records", "the rows were written",
                     "no row was chosen (a station or package the file does not know, an empty window)",
                     "Takes every option of history (--db, --since, --until, --tz, --station, --package, --unit).");
  // Options that `records` does not know are passed up to history, so `history records --db FILE`
  // works the same as `history --db FILE records`.
  recordsCommand->fallthrough();

  // A value here is an exit status and means the command ends now; without one the run goes on.
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;
  // Branches off before the station's config handling and the package check, neither of which
  // applies to a report.
  if (historyCommand->parsed()) {
    history.unitGiven = unitOption->count() > 0;
    history.records = recordsCommand->parsed();
    std::string error;
    // A --config after `history` wins over one before it; only one of the two files is read.
    if (!ApplyHistorySettings(app, *historyCommand, historyConfig.empty() ? configPath : historyConfig, error))
      return HistoryError(error);
    return RunHistory(history);
  }
  std::string error;
  if (!configPath.empty()) {
    std::vector<zkmtool::ConfigLine> lines;
    if (!zkmtool::ReadConfigLines(configPath, lines, error) || !zkmtool::ApplySettings(app, lines, {"config"}, error)) {
      std::fprintf(stderr, "zkm-station: %s\n", error.c_str());
      return station::kExitUsage;
    }
  }
  if (options.package.empty()) {
    std::fprintf(stderr,
                 "--package is required (on the command line or in the --config file; or run `zkm-station history`)\n");
    return station::kExitUsage;
  }

  if (!zkmtool::ParsePortList(ports, options.ports, error)) {
    std::fprintf(stderr, "--ports: %s\n", error.c_str());
    return station::kExitUsage;
  }
  // Mode 1 is serial and 2 is the bridge. The parser admits only those two words, so whatever is
  // not "serial" is the bridge.
  options.mode = mode == "serial" ? 1 : 2;
  if (options.mode != 1 && !options.serialPattern.empty()) {
    std::fprintf(stderr, "--serial-pattern: only with --mode serial\n");
    return station::kExitUsage;
  }
  // The count catches `--simulate-faults ""`: the text is empty but the option was given, and
  // ParseFaultPlan then refuses it with a message instead of the run starting without faults.
  if (!faults.empty() || app.count("--simulate-faults") > 0) {
    if (!station::ParseFaultPlan(faults, options.faults, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return station::kExitUsage;
    }
    options.simulateFaults = true;
  }
  // An empty name means none was chosen and is left to the default, the host name.
  if (!options.stationName.empty() && !zkmtool::IsStationName(options.stationName)) {
    std::fprintf(stderr, "--station: \"%s\" is not a station name (%s)\n", options.stationName.c_str(),
                 zkmtool::kStationNameRule);
    return station::kExitUsage;
  }
  if (!options.expectSha256.empty() && !station::IsSha256Hex(options.expectSha256)) {
    std::fprintf(stderr, "--expect-sha256: not 64 hex digits: %s\n", options.expectSha256.c_str());
    return station::kExitUsage;
  }
  if (!http.empty() && !zkmweb::ParseListenAddress(http, options.httpAddress, options.httpPort, error)) {
    std::fprintf(stderr, "--http: %s\n", error.c_str());
    return station::kExitUsage;
  }
  if (!options.lineDb.empty() && !linedb::ParseTarget(options.lineDb, error)) {
    std::fprintf(stderr, "--line-db: %s\n", error.c_str());
    return station::kExitUsage;
  }
  // The count is needed since the text is empty both without --scan and with a bare one. Bare
  // --scan and `--scan slot` give kSlot; only "any" gives kAny.
  if (app.count("--scan") > 0) options.scan = scan == "any" ? station::ScanMode::kAny : station::ScanMode::kSlot;
  // The first element spells out std::pair so that the list's type can be deduced. The pointers
  // lead to the fields of options, so the check works on the very texts that RunStation receives.
  for (const auto& [option, text] :
       {std::pair{"--operator", &options.operatorName}, {"--work-order", &options.workOrder}}) {
    // Goes by the count and not by the text, so that a label given as empty is checked too, while
    // one never given is skipped.
    if (app.count(option) > 0 && !station::CheckRecordLabel(option, *text, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return station::kExitUsage;
    }
  }
  // Set last, so that --fast overrides any scale already in the options.
  if (options.fast) options.pauseScale = 0;
  return station::RunStation(options);
}

}  // namespace

int main(int argc, char** argv) {
  // The lambda holds back Run until RunGuarded calls it, which puts option parsing as well as the
  // station itself inside the guard.
  return zkmtool::RunGuarded(kTool, [&] { return Run(argc, argv); });
}
