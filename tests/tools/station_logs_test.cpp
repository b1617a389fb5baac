// The station's port logs and trace lines on real files: appended across
// restarts, a new file per day and past the size limit, every phone's place
// pointing at its own lines, and the library's trace lines routed to their
// port's log with time and port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "tools/zkm-station/port_host.h"
#include "tools/zkm-station/port_log.h"
#include "tools/zkm-station/trace_output.h"

namespace {

namespace fs = std::filesystem;
using station::PortLog;
using station::PortLogSettings;
using zkmtest::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// A log of port 1 in dir whose day the test sets.
struct TestLog {
  TestLog(const std::string& dir, uint64_t maxBytes) {
    PortLogSettings s;
    s.dir = dir;
    s.stem = "port-01";
    s.maxBytes = maxBytes;
    s.today = [this] { return day; };
    log = std::make_unique<PortLog>(std::move(s));
  }
  // One phone: its place, then its lines.
  PortLog::Place Phone(const std::string& name, int lines) {
    const PortLog::Place place = log->BeginPhone();
    for (int i = 0; i < lines; ++i) EXPECT_TRUE(log->Append(name + " line " + std::to_string(i)));
    return place;
  }
  std::string day = "2026-12-18";
  std::unique_ptr<PortLog> log;
};

// What a record's place leads to: the lines from there on of the phone whose
// line stands there.
std::string LinesAt(const PortLog::Place& place) {
  const std::string text = ReadFile(place.path);
  if (place.offset < 0 || static_cast<size_t>(place.offset) > text.size()) return "offset outside the file";
  std::istringstream rest(text.substr(static_cast<size_t>(place.offset)));
  std::string lines;
  std::string phone;
  for (std::string line; std::getline(rest, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (phone.empty()) phone = name;
    if (name != phone) break;
    lines += line + "\n";
  }
  return lines;
}

TEST(PortLog, AStationStartedAgainAppendsAndEveryPlaceFindsItsPhone) {
  TempDir dir;
  std::vector<std::pair<std::string, PortLog::Place>> phones;
  for (int run = 1; run <= 2; ++run) {
    TestLog t(dir.Path(), 1 << 20);
    std::string error;
    ASSERT_TRUE(t.log->Open(error)) << error;
    for (int p = 1; p <= 2; ++p) {
      const std::string name = "phone-" + std::to_string(run) + "." + std::to_string(p);
      phones.emplace_back(name, t.Phone(name, 3));
    }
  }
  const std::string text = ReadFile(dir.File("port-01.log"));
  EXPECT_EQ(LinkTarget(dir.File("port-01.log")), "port-01.2026-12-18.log");
  for (const auto& [name, place] : phones) {
    EXPECT_EQ(place.path, dir.File("port-01.2026-12-18.log"));
    EXPECT_NE(text.find(name + " line 2\n"), std::string::npos) << name;
    EXPECT_EQ(LinesAt(place), name + " line 0\n" + name + " line 1\n" + name + " line 2\n") << name;
  }
}

TEST(PortLog, ANewFileBeginsBeforeAPhoneWhenFullOrOnANewDay) {
  TempDir dir;
  TestLog t(dir.Path(), 100);
  std::string error;
  ASSERT_TRUE(t.log->Open(error)) << error;
  // Each phone writes more than the limit: each one opens a file, and its
  // lines are never split.
  const PortLog::Place a = t.Phone("phone-a", 8);
  const PortLog::Place b = t.Phone("phone-b", 8);
  t.day = "2026-12-19";
  const PortLog::Place c = t.Phone("phone-c", 1);
  const PortLog::Place d = t.Phone("phone-d", 1);  // the day's file still has room
  EXPECT_EQ(a.path, dir.File("port-01.2026-12-18.log"));
  EXPECT_EQ(b.path, dir.File("port-01.2026-12-18.1.log"));
  EXPECT_EQ(c.path, dir.File("port-01.2026-12-19.log"));
  EXPECT_EQ(d.path, c.path);
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(b.offset, 0);
  EXPECT_GT(d.offset, 0);
  EXPECT_EQ(LinkTarget(dir.File("port-01.log")), "port-01.2026-12-19.log");
  for (const auto& [name, place, lines] : {std::tuple{"phone-a", a, 8}, {"phone-b", b, 8}, {"phone-d", d, 1}}) {
    std::string expect;
    for (int i = 0; i < lines; ++i) expect += std::string(name) + " line " + std::to_string(i) + "\n";
    EXPECT_EQ(LinesAt(place), expect) << name;
  }
  // Started again on that day: the full files are left alone.
  t.log.reset();
  TestLog again(dir.Path(), 100);
  again.day = "2026-12-18";
  ASSERT_TRUE(again.log->Open(error)) << error;
  EXPECT_EQ(again.Phone("phone-e", 1).path, dir.File("port-01.2026-12-18.2.log"));
}

// A port-01.log of an older station, a plain file, keeps its lines in a file
// of its own; a file removed under the station is begun again.
TEST(PortLog, OldLogsAreKeptAndARemovedFileIsBegunAgain) {
  TempDir dir;
  std::ofstream(dir.File("port-01.log")) << "older station's line\n";
  const std::string oldDay = station::PortLogSettings::LocalDate();
  TestLog t(dir.Path(), 1 << 20);
  t.day = "2030-01-01";
  std::string error;
  ASSERT_TRUE(t.log->Open(error)) << error;
  EXPECT_EQ(ReadFile(dir.File("port-01." + oldDay + ".log")), "older station's line\n");
  const PortLog::Place first = t.Phone("phone-1", 1);
  EXPECT_EQ(first.path, dir.File("port-01.2030-01-01.log"));
  ASSERT_TRUE(fs::remove(first.path));
  const PortLog::Place second = t.Phone("phone-2", 1);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(ReadFile(dir.File("port-01.log")), "phone-2 line 0\n");
}

// A log whose disk is full loses lines, whole ones, and says so once; with
// room again it says how many it lost.
TEST(PortLog, AFullDiskLosesWholeLinesAndSaysSo) {
  TempDir dir;
  zkmtest::SmallDisk disk(dir.File("small"), 256 * 1024);
  if (!disk.Ready()) GTEST_SKIP() << "no small file system to fill on this machine: " << disk.Why();
  station::PortHost host(2, station::Clock::now());
  PortLogSettings settings;
  settings.dir = disk.Path();
  settings.stem = "port-02";
  std::string error;
  ASSERT_TRUE(host.OpenLog(settings, error)) << error;
  host.Note("before");
  EXPECT_EQ(host.TakeLogChange(), "");
  ASSERT_TRUE(disk.Fill());
  for (int i = 0; i < 3; ++i) host.Note("a line with no room " + std::string(5000, 'x'));
  const std::string full = host.TakeLogChange();
  EXPECT_NE(full.find("log " + disk.File("port-02.")), std::string::npos) << full;
  EXPECT_NE(full.find(": No space left on device; its lines are lost until it takes them again"), std::string::npos)
      << full;
  EXPECT_EQ(host.TakeLogChange(), "");  // said once
  disk.Free();
  host.Note("after");
  EXPECT_NE(host.TakeLogChange().find(" takes its lines again, 3 lost"), std::string::npos);
  const std::string text = ReadFile(disk.File("port-02.log"));
  EXPECT_TRUE(std::regex_match(text, std::regex("[^\n]* before\n[^\n]* after\n"))) << text.substr(0, 300);
}

// The library's trace lines, as the callback hands them over: in pieces,
// from the ports' jobs and from none.
TEST(TraceSink, EachPortsTraceLinesReachItsLogWithTimeAndPort) {
  TempDir dir;
  const auto start = station::Clock::now();
  station::PortHost host(3, start);
  PortLogSettings settings;
  settings.dir = dir.Path();
  settings.stem = "port-03";
  std::string error;
  ASSERT_TRUE(host.OpenLog(settings, error)) << error;
  const int savedStdout = dup(STDOUT_FILENO);
  {
    station::TraceSink sink(start);
    ASSERT_TRUE(sink.Open(dir.Path(), error)) << error;
    sink.AddPort(&host);
    auto deliver = [&](int port, const char* text) { station::TraceSink::Deliver(&sink, port, text); };
    deliver(3, "Connecting to BootROM...\n");
    for (int i = 0; i < 5; ++i) deliver(3, ".");
    deliver(3, "\n");
    deliver(3, "Write Block num = 7\n");
    deliver(0, "Opening the communication port\r\n");
    deliver(9, "a port this station does not run\n");
    deliver(3, "unfinished");
    host.MarkFinished(false);  // ends the unfinished line
    // The log rotation renames trace.log: the next line starts a new one.
    fs::rename(dir.File("trace.log"), dir.File("trace.log.1"));
    sink.ReopenIfMoved();
    deliver(0, "after the rotation\n");
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  const std::string timestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3} )";
  const std::string port = ReadFile(dir.File("port-03.log"));
  for (const char* line : {"Connecting to BootROM...", ".....", "Write Block num = 7", "unfinished"}) {
    EXPECT_TRUE(std::regex_search(port, std::regex("(^|\n)" + timestamp + "P03 trace: " +
                                                   std::regex_replace(line, std::regex(R"([.])"), R"(\.)") + "\n")))
        << line << " in\n"
        << port;
  }
  EXPECT_TRUE(std::regex_match(ReadFile(dir.File("trace.log")), std::regex(timestamp + "trace: after the rotation\n")))
      << ReadFile(dir.File("trace.log"));
  const std::string trace = ReadFile(dir.File("trace.log.1"));
  EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)" + timestamp + "trace: Opening the communication port\n")))
      << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex(timestamp + "P09 trace: a port this station does not run\n")))
      << trace;
  EXPECT_EQ(trace.find("BootROM"), std::string::npos) << trace;
}

}  // namespace
