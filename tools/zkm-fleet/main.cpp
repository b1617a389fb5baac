// zkm-fleet: the line's fleet page. Reads the line database the stations
// ship into and serves every station's state, the line's totals, yield per
// hour and the failure Pareto, as a page and as JSON.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/line/pg.h"
#include "tools/line/schema.h"
#include "tools/common/tool_version.h"
#include "tools/web/server.h"
#include "tools/zkm-fleet/fleet_server.h"

namespace {

constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  std::string listen = "8090";
  fleet::ServerSettings settings;

  CLI::App app{
      "zkm-fleet: the fleet page of a line of ZKM410 stations, read from the line database they ship into.\n"
      "Exit code: 0 stopped by a signal, 2 usage or set-up error (a bad option, an address it cannot listen on).",
      "zkm-fleet"};
  app.set_version_flag("--version", zkmtool::VersionText("zkm-fleet"));
  app.add_option("--db", target,
                 "line database: libpq connection string or postgresql:// URL (password from the URL, "
                 "PGPASSWORD or ~/.pgpass)")
      ->required();
  app.add_option("--http", listen, "[ADDR:]PORT to serve on (loopback 127.0.0.1 unless an address is given)")
      ->capture_default_str();
  app.add_option("--offline-after", settings.views.offlineAfterS,
                 "seconds without a heartbeat after which a station shows offline")
      ->check(CLI::Range(1.0, 86400.0))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  std::string error;
  if (!line::ParseTarget(target, error)) {
    std::fprintf(stderr, "zkm-fleet: --db: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!zkmweb::ParseListenAddress(listen, settings.address, settings.port, error)) {
    std::fprintf(stderr, "zkm-fleet: --http: %s\n", error.c_str());
    return kExitUsage;
  }
  settings.target = target;
  const std::string shown = line::RedactTarget(target);

  // The schema may not be there yet when the page starts before any station.
  {
    line::Connection db;
    if (!db.Open(target, std::chrono::seconds(5), nullptr, error) || !line::Migrate(db, error))
      std::fprintf(stderr, "zkm-fleet: line database %s: %s (the page retries on every request)\n", shown.c_str(),
                   error.c_str());
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fleet::FleetServer server(settings);
  if (!server.Start(error)) {
    std::fprintf(stderr, "zkm-fleet: --http: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fprintf(stderr, "zkm-fleet: serving http://%s:%d/ for line database %s\n", settings.address.c_str(),
               server.Port(), shown.c_str());
  int signal = 0;
  sigwait(&stop, &signal);
  std::fprintf(stderr, "zkm-fleet: stopping\n");
  server.Stop();
  return 0;
}
