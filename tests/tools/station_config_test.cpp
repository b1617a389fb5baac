// The station program reading its options from a --config file, as the
// station service runs it: the file's settings take effect, the command line
// wins over them, and a malformed file stops the station with its name and
// line before any phone is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

// Runs the station program as a child process and judges it by its exit code and by text in its
// output. The fixture puts a sample package in a temporary directory; a test writes its settings
// there with Config, hands the returned option to RunStation, and searches the output or, after
// flashing, the report. One station.conf serves the whole fixture, so a second Config call
// replaces the settings of the first.
struct Outcome {
  int exitCode = -1;
  std::string output;
};

Outcome RunStation(const std::string& args) {
  // Joining stderr to stdout lets one search find error messages too. The shell parses args
  // unchanged, so callers quote their own paths.
  const std::string command = std::string("'") + ZKM_STATION_EXE + "' " + args + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  Outcome run;
  if (out == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(out);
  // Only a normal exit carries a code; anything else gives -1, as does a failed popen, and no test
  // expects that value.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  // Searching on from at + 1 counts overlapping matches as well: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class StationConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A fatal failure here keeps the test body from running without its package.
    ASSERT_TRUE(zkmpkg::WriteSamplePackage(dir_.File("sample.pkg"), zkmpkg::SmallPageSample(), &why)) << why;
  }
  std::string Config(const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // station reads it.
    std::ofstream(dir_.File("station.conf")) << text;
    return "--config '" + dir_.File("station.conf") + "'";
  }
  std::string Report() {
    std::ifstream in(dir_.File("report.json"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  zkmtest::TempDir dir_{"zkm-station-config"};
};

TEST_F(StationConfig, FlashesWithTheFilesOptionsAndTheCommandLineWins) {
  const std::string config = Config(
      "# a bench of two slots\n"
      "package = " +
      dir_.File("sample.pkg") +
      "\n"
      "mode = serial\n"
      "ports = 1-3\n"
      "report = " +
      dir_.File("report.json") +
      "\n"
      "phones = 5\n"
      "fast = true\n"
      "db = " +
      dir_.File("records.db") + "\n");
  // Two ports with one phone each make the two passes expected below; the file's own ports and
  // phones would make 3 x 5 = 15.
  const Outcome run = RunStation(config + " --simulate --ports 1-2 --phones 1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string report = Report();
  EXPECT_EQ(Count(report, "\"result\":\"pass\""), 2) << report;
  EXPECT_EQ(Count(report, "\"port\":3"), 0) << report;
  // The command line names no mode, so this word shows the file's setting at work.
  EXPECT_NE(run.output.find("serial"), std::string::npos) << run.output;

  // history reads the file the station wrote, named by the same config, and
  // lists the file's ports: port 3 with no phones.
  for (const std::string& args : {"history " + config, config + " history"}) {
    const Outcome history = RunStation(args + " --tz UTC");
    ASSERT_EQ(history.exitCode, 0) << args << "\n" << history.output;
    EXPECT_NE(history.output.find("Phones 2, passed 2, failed 0, yield 100.0 %"), std::string::npos) << history.output;
    EXPECT_NE(history.output.find("P03        0       0       0        -\n"), std::string::npos) << history.output;
  }
}

TEST_F(StationConfig, MalformedFileStopsWithFileAndLine) {
  const std::string where = dir_.File("station.conf");
  struct Case {
    std::string text;
    std::string message;
  };
  // Blank lines count towards the line number, hence 3 for speed. The last case breaks no line of
  // the file, so its message names none.
  const Case cases[] = {
      {"package = " + dir_.File("sample.pkg") + "\nports 1-4\n", where + ":2: expected KEY = VALUE"},
      {"package = " + dir_.File("sample.pkg") + "\n\nspeed = 9\n", where + ":3: unknown setting 'speed'"},
      {"package = " + dir_.File("missing.pkg") + "\n", where + ":1: package = "},
      {"package = " + dir_.File("sample.pkg") + "\nmode = wireless\n", where + ":2: mode = wireless: "},
      {"mode = serial\n", "--package is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome run = RunStation(Config(c.text) + " --simulate --fast --phones 1 --ports 1");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // A run that flashed a phone before stopping would show here.
    EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
  }
}

}  // namespace
