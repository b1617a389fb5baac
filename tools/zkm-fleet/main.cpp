// zkm-fleet: the line's fleet page. Reads the line database the stations
// ship into and serves every station's state, the line's totals, yield per
// hour and the failure Pareto, as a page and as JSON.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/line-db/pg.h"
#include "tools/line-db/schema.h"
#include "tools/common/cli_settings.h"
#include "tools/common/config_file.h"
#include "tools/common/tool_cli.h"
#include "tools/web/server.h"
#include "tools/zkm-fleet/fleet_server.h"

namespace {

constexpr char kTool[] = "zkm-fleet";

// Settles the options first, then tries to prepare the schema, and only then serves until a signal
// arrives. Wrong options and an address that cannot be bound end as usage errors; an unreachable
// database does not stop the page from starting.
int Run(int argc, char** argv) {
  std::string target;
  // Held as text because it may carry an address as well; ParseListenAddress splits it into the
  // two settings later.
  std::string listen = "8090";
  fleet::ServerSettings settings;

  CLI::App app{"zkm-fleet: the fleet page of a line of ZKM410 stations, read from the line database they ship into.",
               kTool};
  zkmtool::SetUpTool(
      app, kTool, "stopped by SIGINT or SIGTERM", "not used",
      "--config FILE: a line KEY = VALUE sets the option --KEY (db = host=lineserver dbname=zkm_line "
      "user=zkm_fleet,\nhttp = 127.0.0.1:8090); '#' starts a comment. Options on the command line win "
      "over the file.\nThe database's password never goes into --db: PGPASSWORD, PGPASSFILE or "
      "~/.pgpass of the user the page runs as\nhold it. An address it cannot listen on is exit status 2.");
  std::string configPath;
  app.add_option("--config", configPath, "read options from this file")->check(zkmtool::InputFile());
  auto* db = app.add_option("--db", target,
                            "line database (required): libpq connection string or postgresql:// URL, without a "
                            "password (it comes from PGPASSWORD, PGPASSFILE or ~/.pgpass)")
                 ->check(CLI::Validator(linedb::PasswordProblem, "TARGET"));
  zkmtool::MarkSecret(db);
  app.add_option("--http", listen, "[ADDR:]PORT to serve on (loopback 127.0.0.1 unless an address is given)")
      ->capture_default_str();
  // The limit may lie between one second and 86400 seconds, which is one day.
  app.add_option("--offline-after", settings.views.offlineAfterS,
                 "seconds without a heartbeat after which a station shows offline")
      ->check(CLI::Range(1.0, 86400.0))
      ->capture_default_str();
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;

  std::string error;
  if (!configPath.empty()) {
    std::vector<zkmtool::ConfigLine> lines;
    if (!zkmtool::ReadConfigLines(configPath, lines, error) || !zkmtool::ApplySettings(app, lines, {"config"}, error))
      return zkmtool::UsageError(kTool, error);
  }
  // Tested here and not by the option parser, which runs before the file is read and would refuse
  // a command line whose --db comes from there.
  if (target.empty())
    return zkmtool::UsageError(kTool, "--db is required (on the command line or in the --config file)");
  // Catches a malformed target as a usage error before any connection is tried.
  if (!linedb::ParseTarget(target, error)) return zkmtool::UsageError(kTool, "--db: " + error);
  if (!zkmweb::ParseListenAddress(listen, settings.address, settings.port, error))
    return zkmtool::UsageError(kTool, "--http: " + error);
  settings.target = target;
  // The messages below print this form; the full target goes only to the connections.
  const std::string shown = linedb::RedactTarget(target);

  // The schema may not be there yet when the page starts before any station.
  {
    // The server's pool sets its sessions to read-only, so the schema is created through a
    // separate session. The block closes it before serving starts, and a failure is merely logged.
    linedb::Connection db;
    if (!db.Open(target, std::chrono::seconds(5), nullptr, error) || !linedb::Migrate(db, error))
      std::fprintf(stderr, "zkm-fleet: line database %s: %s (the page retries on every request)\n", shown.c_str(),
                   error.c_str());
  }

  // Blocked before the server starts its threads, because new threads inherit the mask. A thread
  // with these signals unblocked could receive one, and the default action would end the process
  // without a clean stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fleet::FleetServer server(settings);
  if (!server.Start(error)) return zkmtool::UsageError(kTool, "--http: " + error);
  // Asks the server for the port, since the setting may be 0 for any free one.
  std::fprintf(stderr, "zkm-fleet: serving http://%s:%d/ for line database %s\n", settings.address.c_str(),
               server.Port(), shown.c_str());
  int signal = 0;
  // The main thread sleeps here while the server's threads work, and wakes on either signal.
  sigwait(&stop, &signal);
  std::fprintf(stderr, "zkm-fleet: stopping\n");
  server.Stop();
  return zkmtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return zkmtool::RunGuarded(kTool, [&] { return Run(argc, argv); });
}
