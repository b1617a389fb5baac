// zkm-station's logs with simulated phones: stations started one after the
// other into one log folder keep every phone's lines, every record leads to
// its own phone's lines, and the library's trace lines land in the port logs
// (a library with the trace callback) or in trace.log (one without).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "e2e/sample.h"
#include "e2e/station_run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kTraceCallback[] = "ZkmSetTraceCallback";
const char kTimestamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3} )";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log's lines from the offset up to the next phone's "Connect:" line.
std::string PhoneLines(const std::string& path, int64_t offset) {
  const std::string text = ReadWholeFile(path);
  if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return "";
  const std::string rest = text.substr(static_cast<size_t>(offset));
  const size_t first = rest.find('\n');
  const size_t next = first == std::string::npos ? std::string::npos : rest.find(" Connect: ", first);
  return rest.substr(0, next);
}

std::vector<std::string> FlashArgs(const std::string& station, const std::string& logs) {
  return {"--package", SamplePackagePath(), "--simulate", "--fast",    "--ports", "1-2",      "--phones",
          "2",         "--station",         station,      "--log-dir", logs,      "--listen", TestLoopback()};
}

TEST(StationLogs, TwoStationsStartedIntoOneLogFolderKeepEveryPhonesLines) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  for (const char* station : {"a", "b"}) {
    const StationOutcome run = RunStationIn(dir.Path(), FlashArgs(station, logs));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
  }
  const nlohmann::json rows = StoredRecords(logs + "/zkm-station.db");
  ASSERT_EQ(rows.size(), 8u) << rows.dump(1);
  // Every phone's record leads to that phone's own lines, from its Connect to its result.
  std::set<std::pair<std::string, int64_t>> places;
  for (const nlohmann::json& row : rows) {
    ASSERT_TRUE(row.at("log_file").is_string()) << row.dump();
    const std::string file = row.at("log_file");
    const int64_t offset = row.at("log_offset");
    const int port = row.at("port");
    EXPECT_EQ(fs::path(file).parent_path(), fs::absolute(logs).lexically_normal()) << file;
    EXPECT_EQ(fs::path(file).filename().string().rfind("port-0" + std::to_string(port) + ".", 0), 0u) << file;
    places.emplace(file, offset);
    const std::string lines = PhoneLines(file, offset);
    EXPECT_TRUE(std::regex_search(lines, std::regex(std::string("^") + kTimestamp +
                                                    "Connect: Waiting for phone on "
                                                    "bridge port 400" +
                                                    std::to_string(port) + "\n")))
        << row.dump() << "\n"
        << lines.substr(0, 200);
    EXPECT_NE(lines.find("phone " + std::to_string(row.at("phone").get<int>()) + ": PASS"), std::string::npos)
        << row.dump() << "\n"
        << lines.substr(0, 200);
  }
  EXPECT_EQ(places.size(), rows.size());
  // Both runs' phones are in each port's log, which the link names.
  for (const char* log : {"/port-01.log", "/port-02.log"}) {
    const std::string text = ReadWholeFile(logs + log);
    EXPECT_EQ(Count(text, ": PASS (Download answered 1"), 4u) << log;
    EXPECT_EQ(Count(text, " port finished\n"), 2u) << log;
  }
  // The library's lines of both runs are kept too, wherever they go.
  const bool callback = StationLibraryHas(kTraceCallback);
  const std::string traced = callback ? ReadWholeFile(logs + "/port-01.log") : ReadWholeFile(logs + "/trace.log");
  EXPECT_GE(Count(traced, "Connecting to BootROM..."), callback ? 4u : 8u);
}

// The library hands the station its trace lines: each port's go into that
// port's log, with the time and the port.
TEST(StationLogs, WithTheTraceCallbackEachPortsTraceLinesAreInItsLog) {
  if (!StationLibraryHas(kTraceCallback))
    GTEST_SKIP() << "the library the station loads has no " << kTraceCallback
                 << " yet; its trace lines go to trace.log (StationLogs.WithoutTheTraceCallback...)";
  TempDir dir;
  const std::string logs = dir.File("logs");
  const StationOutcome run = RunStationIn(dir.Path(), FlashArgs("a", logs));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find(", trace lines in the port logs"), std::string::npos) << run.errors;
  for (int port : {1, 2}) {
    const std::string text = ReadWholeFile(logs + "/port-0" + std::to_string(port) + ".log");
    const std::regex line(kTimestamp + std::string("P0") + std::to_string(port) +
                          R"( trace: Connecting to BootROM\.\.\.\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 2)
        << "port " << port;
  }
  EXPECT_EQ(ReadWholeFile(logs + "/trace.log").find("Connecting to BootROM..."), std::string::npos);
  EXPECT_EQ(run.errors.find("Connecting to BootROM..."), std::string::npos);
}

// A library without the callback writes its trace to standard output, which
// goes to trace.log, appended to, never into the display.
TEST(StationLogs, WithoutTheTraceCallbackTheTraceGoesToTraceLog) {
  if (StationLibraryHas(kTraceCallback))
    GTEST_SKIP() << "the library the station loads has " << kTraceCallback << ": trace.log is for older libraries";
  TempDir dir;
  const std::string logs = dir.File("logs");
  const StationOutcome first = RunStationIn(dir.Path(), FlashArgs("a", logs));
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_NE(first.errors.find("trace lines in " + logs + "/trace.log (this library has no trace callback)"),
            std::string::npos)
      << first.errors;
  const size_t once = Count(ReadWholeFile(logs + "/trace.log"), "Connecting to BootROM...\n");
  EXPECT_EQ(once, 4u);
  const StationOutcome second = RunStationIn(dir.Path(), FlashArgs("a", logs));
  ASSERT_EQ(second.exitCode, 0) << second.errors;
  EXPECT_EQ(Count(ReadWholeFile(logs + "/trace.log"), "Connecting to BootROM...\n"), 2 * once);
  EXPECT_EQ(second.errors.find("Connecting to BootROM..."), std::string::npos);
}

}  // namespace
}  // namespace e2e
