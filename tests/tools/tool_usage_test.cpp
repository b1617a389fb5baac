// Every tool's command line, in one table: an unknown option, a file that is
// not there, a directory given as a file and a password inside a database
// target end with exit code 2 and a message that names the option or file
// and the reason; every --help states the one exit-code rule.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kBoundMs = 30000;

struct Case {
  const char* name;
  std::vector<std::string> argv;  // argv[0] is the program
  int exitCode;
  std::string says;        // in standard error (or, for --help, standard output)
  std::string never = "";  // never in standard error
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kMissing = "/nonexistent/zkm-file";
const std::string kFolder = testing::TempDir();  // a directory that exists

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<Case> Cases() {
  const std::string dir = Trimmed(kFolder);
  const std::string station = ZKM_STATION_EXE, pkg = ZKM_PKG_EXE, bridge = ZKM_BRIDGE_EXE, sim = ZKM_SIM_EXE,
                    fleet = ZKM_FLEET_EXE;
  const std::string unknown = "The following argument was not expected: --bogus";
  return {
      {"StationUnknownOption", {station, "--bogus"}, 2, "zkm-station: error: " + unknown},
      {"StationMissingPackage", {station, "--package", kMissing}, 2, "--package: " + kMissing + ": no such file"},
      {"StationPackageIsADirectory", {station, "--package", dir}, 2, "--package: " + dir + ": is a directory"},
      {"StationMissingConfig", {station, "--config", kMissing}, 2, "--config: " + kMissing + ": no such file"},
      {"StationConfigIsADirectory", {station, "--config", dir}, 2, "--config: " + dir + ": is a directory"},
      {"StationLibraryIsADirectory", {station, "--library", dir}, 2, "--library: " + dir + ": is a directory"},
      {"StationReportIsADirectory", {station, "--report", dir}, 2, "--report: " + dir + ": is a directory"},
      {"StationReportInAMissingFolder",
       {station, "--report", kMissing + "/report.json"},
       2,
       kMissing + "/report.json: no such directory " + kMissing},
      {"StationPasswordInTheLineDb",
       {station, "--line-db", "host=/run/pg dbname=zkm password=not-a-secret"},
       2,
       "--line-db: the connection target /run/pg/zkm carries a password",
       "not-a-secret"},
      {"HistoryUnknownOption", {station, "history", "--bogus"}, 2, unknown},
      {"HistoryMissingDb", {station, "history", "--db", kMissing}, 2, "--db: " + kMissing + ": no such file"},
      {"HistoryDbIsADirectory", {station, "history", "--db", dir}, 2, "--db: " + dir + ": is a directory"},
      {"PkgUnknownOption", {pkg, "--bogus"}, 2, "zkm-pkg: error: " + unknown, "subcommand is required"},
      {"PkgNoSubcommand", {pkg}, 2, "a subcommand is required: info or make-sample"},
      {"PkgInfoUnknownOption", {pkg, "info", "--bogus", pkg}, 2, unknown},
      {"PkgInfoMissingFile", {pkg, "info", kMissing}, 2, kMissing + ": no such file", "malformed"},
      {"PkgInfoOfADirectory", {pkg, "info", dir}, 2, dir + ": is a directory", "malformed"},
      {"PkgSampleIntoADirectory", {pkg, "make-sample", dir}, 2, dir + ": is a directory"},
      {"PkgSampleIntoAMissingFolder",
       {pkg, "make-sample", kMissing + "/x.pkg"},
       2,
       kMissing + "/x.pkg: no such directory " + kMissing},
      {"BridgeUnknownOption", {bridge, "--bogus"}, 2, "zkm-bridge: error: " + unknown},
      {"BridgeMissingConfig", {bridge, "--config", kMissing}, 2, "--config: " + kMissing + ": no such file"},
      {"BridgeConfigIsADirectory", {bridge, "--config", dir}, 2, "--config: " + dir + ": is a directory"},
      {"LearnSlotsUnknownOption", {bridge, "learn-slots", "--bogus"}, 2, "zkm-bridge learn-slots: error: " + unknown},
      {"LearnSlotsRulesIsADirectory",
       {bridge, "learn-slots", "--rules", dir},
       2,
       "--rules: " + dir + ": is a directory"},
      {"LearnSlotsConfigInAMissingFolder",
       {bridge, "learn-slots", "--config", kMissing + "/bridge.conf"},
       2,
       "no such directory " + kMissing},
      {"SimUnknownOption", {sim, "--bogus"}, 2, "zkm-phone-sim: error: " + unknown},
      {"SimMissingPackage", {sim, "--package", kMissing}, 2, "--package: " + kMissing + ": no such file"},
      {"SimPackageIsADirectory", {sim, "--package", dir}, 2, "--package: " + dir + ": is a directory"},
      {"SimReplayIsADirectory", {sim, "--replay", dir}, 2, "--replay: " + dir + ": is a directory"},
      {"FleetUnknownOption", {fleet, "--bogus"}, 2, "zkm-fleet: error: " + unknown},
      {"FleetMissingConfig", {fleet, "--config", kMissing}, 2, "--config: " + kMissing + ": no such file"},
      {"FleetConfigIsADirectory", {fleet, "--config", dir}, 2, "--config: " + dir + ": is a directory"},
      {"FleetWithoutDb", {fleet}, 2, "--db is required"},
      {"FleetPasswordInTheUrl",
       {fleet, "--db", "postgresql://fleet:not-a-secret@127.0.0.1:1/zkm"},
       2,
       "--db: the connection target fleet@127.0.0.1:1/zkm carries a password",
       "not-a-secret"},
  };
}

class ToolUsage : public testing::TestWithParam<Case> {};

TEST_P(ToolUsage, EndsWithItsExitCodeAndSaysWhy) {
  const Case& c = GetParam();
  zkmtest::TempDir dir;
  zkmtest::ChildProcess tool(c.argv, dir.File("stderr"), dir.Path());
  const int code = tool.Wait(kBoundMs);
  const std::string errors = tool.Errors();
  EXPECT_EQ(code, c.exitCode) << errors;
  EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
  if (!c.never.empty()) {
    EXPECT_EQ(errors.find(c.never), std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTool, ToolUsage, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A password in a configuration file is refused as on the command line, and
// the refusal does not repeat it.
TEST(ToolUsageConfig, PasswordInAConfigFileIsRefusedWithoutBeingRepeated) {
  zkmtest::TempDir dir;
  const std::string conf = dir.File("tool.conf");
  std::ofstream(conf) << "line-db = host=/run/pg dbname=zkm password=not-a-secret\n"
                      << "db = postgresql://fleet:not-a-secret@127.0.0.1/zkm\n";
  struct Run {
    std::string program, stderrFile, line;
  };
  const Run runs[] = {{ZKM_STATION_EXE, "station.err", conf + ":1: line-db: --line-db: the connection target"},
                      {ZKM_FLEET_EXE, "fleet.err", conf + ":1: unknown setting 'line-db'"}};
  for (const Run& r : runs) {
    zkmtest::ChildProcess tool({r.program, "--config", conf}, dir.File(r.stderrFile), dir.Path());
    EXPECT_EQ(tool.Wait(kBoundMs), 2) << tool.Errors();
    EXPECT_NE(tool.Errors().find(r.line), std::string::npos) << tool.Errors();
    EXPECT_EQ(tool.Errors().find("not-a-secret"), std::string::npos) << tool.Errors();
  }
  std::ofstream(conf) << "db = postgresql://fleet:not-a-secret@127.0.0.1/zkm\n";
  zkmtest::ChildProcess fleet({ZKM_FLEET_EXE, "--config", conf}, dir.File("fleet2.err"), dir.Path());
  EXPECT_EQ(fleet.Wait(kBoundMs), 2) << fleet.Errors();
  EXPECT_NE(fleet.Errors().find(conf + ":1: db: --db: the connection target fleet@127.0.0.1/zkm carries a password"),
            std::string::npos)
      << fleet.Errors();
  EXPECT_EQ(fleet.Errors().find("not-a-secret"), std::string::npos) << fleet.Errors();
}

// Every --help, of every tool and subcommand, ends with the one rule.
TEST(ToolUsageHelp, EveryHelpStatesTheExitCodeRule) {
  const std::vector<std::vector<std::string>> helps = {{ZKM_STATION_EXE, "--help"},
                                                       {ZKM_STATION_EXE, "history", "--help"},
                                                       {ZKM_PKG_EXE, "--help"},
                                                       {ZKM_PKG_EXE, "info", "--help"},
                                                       {ZKM_PKG_EXE, "make-sample", "--help"},
                                                       {ZKM_BRIDGE_EXE, "--help"},
                                                       {ZKM_BRIDGE_EXE, "learn-slots", "--help"},
                                                       {ZKM_SIM_EXE, "--help"},
                                                       {ZKM_FLEET_EXE, "--help"}};
  zkmtest::TempDir dir;
  for (const auto& argv : helps) {
    const std::string out = dir.File("help.out");
    const std::string command = argv[0] + (argv.size() > 2 ? " " + argv[1] : "") + " --help > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exit status: 0 "), std::string::npos) << command << "\n" << text;
    EXPECT_NE(text.find("; 2 a usage, configuration or set-up error"), std::string::npos) << command;
  }
}

}  // namespace
