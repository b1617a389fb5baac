// zkm-station: the station host. Loads libzkm410.so as the factory host
// does and flashes phones on up to sixteen ports at once, with a live view on
// standard error, a JSON line per phone and a log file per port.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tools/common/cli_settings.h"
#include "tools/common/tool_version.h"
#include "tools/zkm-station/port_list.h"
#include "tools/zkm-station/station.h"

int main(int argc, char** argv) {
  station::Options options;
  std::string ports = "1-16";
  std::string mode = "bridge";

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
  app.add_option("--package", options.package, "firmware package file (required)")->check(CLI::ExistingFile);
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
  app.add_option("--report", options.reportPath, "write one JSON object per phone to this file");
  app.add_option("--log-dir", options.logDir, "one log file per port and the library's trace here");
  app.add_flag("--simulate", options.simulate, "a simulated phone on every chosen port, in this process");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return station::kExitUsage;
  }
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
    std::fprintf(stderr, "--package is required (on the command line or in the --config file)\n");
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
  if (options.fast) options.pauseScale = 0;
  return station::RunStation(options);
}
