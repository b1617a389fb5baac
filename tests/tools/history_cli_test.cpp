// zkm-station history as a line engineer runs it: the station's --config file
// before or after `history`, every configured port, the exit status of an
// unknown station or an empty window, the rows' export and the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tools/station-records/records.h"

namespace {

// Upper bound in milliseconds for one run of the program, handed to the child's Wait.
constexpr int kBoundMs = 60000;

struct Outcome {
  int exitCode = -1;
  std::string out, errors;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping occurrences would be counted
// too. An empty search text matches at every position.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HistoryCli : public ::testing::Test {
 protected:
  // Fills the database through the records library before a test starts the program on it. The
  // connection is local to this function, so it does not outlive the setup.
  void SetUp() override {
    db_ = dir_.File("line.db");
    records::RecordsDb db;
    std::string error;
    ASSERT_TRUE(db.Open(db_, 1000, error)) << error;
    // Station st-a: port 2 passes twice, port 5 fails once; st-b one phone on port 1.
    struct Row {
      const char* station;
      int port;
      const char* ended;
      bool passed;
    };
    const Row rows[] = {{"st-a", 2, "2026-12-18T05:30:00.000Z", true},
                        {"st-a", 2, "2026-12-18T13:10:00.000Z", true},
                        {"st-a", 5, "2026-12-18T21:45:00.000Z", false},
                        {"st-b", 1, "2026-12-18T08:00:00.000Z", true}};
    for (const Row& r : rows) {
      records::PhoneRecord p;
      p.recordId = records::NewRecordId();
      p.station = r.station;
      p.port = r.port;
      p.phone = 1;
      // Start and end are the same instant; the 50 s duration is stored separately and does not
      // follow from them.
      p.startedAt = p.endedAt = r.ended;
      p.durationS = 50;
      p.passed = r.passed;
      p.code = r.passed ? 0 : 3055;
      if (!r.passed) p.stage = "FS image 1";
      p.packageSha256 = std::string(64, 'e');
      ASSERT_TRUE(db.Insert(p, error)) << error;
    }
  }
  // Arguments in before go ahead of the word history and so belong to the station's own options;
  // those in args follow it. Tests use the two places to check which one wins.
  Outcome History(std::vector<std::string> args, const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv = {ZKM_STATION_EXE};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back("history");
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard output into a file through a shell of our own: the child takes no terminal.
    std::string command;
    // Each argument is put in single quotes for the shell, which keeps spaces and slashes intact
    // but means that no argument may itself contain a single quote.
    for (const std::string& a : argv) command += "'" + a + "' ";
    command += "> '" + dir_.File("out") + "'";
    zkmtest::ChildProcess child({"/bin/sh", "-c", command}, dir_.File("err"), dir_.Path());
    Outcome run;
    run.exitCode = child.Wait(kBoundMs);
    run.out = ReadFile(dir_.File("out"));
    run.errors = child.Errors();
    return run;
  }
  std::string Config(const std::string& text) {
    std::ofstream(dir_.File("station.conf")) << text;
    return dir_.File("station.conf");
  }
  zkmtest::TempDir dir_{"zkm-history-cli"};
  std::string db_;
};

// The service's own station.conf: history takes its db, station and ports,
// whether --config comes after `history` or before it; the command line wins;
// the station's other settings are left alone, a key neither knows is refused.
TEST_F(HistoryCli, TakesTheDatabaseStationAndPortsFromTheStationsConfigFile) {
  // The package and mode lines are settings that history has no use for; they must be passed over,
  // not refused. The ports line asks for six ports although st-a has rows on just two of them.
  const std::string conf = Config(
      "package = /nonexistent/firmware.pkg\nmode = bridge\nhttp = 127.0.0.1:8080\n"
      "db = " +
      db_ + "\nstation = st-a\nports = 1-6\n");
  for (const bool before : {false, true}) {
    const Outcome run =
        before ? History({"--tz", "UTC"}, {"--config", conf}) : History({"--config", conf, "--tz", "UTC"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Two of st-a's three phones passed, 2/3 = 66.7 %. The st-b phone in the same file must not be
    // counted, which shows that the station setting took effect.
    EXPECT_NE(run.out.find("Phones 3, passed 2, failed 1, yield 66.7 %"), std::string::npos) << run.out;
    // Ports 2 and 5 have phones; 1, 3, 4 and 6 must still get a line of zeros because the file
    // configures them. A port without phones shows a dash for its yield, while port 5 with one
    // failure shows 0.0 %.
    for (const char* port : {"P01        0       0       0        -\n", "P02        2       2       0  100.0 %\n",
                             "P03        0", "P04        0", "P05        1       0       1    0.0 %\n", "P06        0"})
      EXPECT_NE(run.out.find(port), std::string::npos) << port << "\n" << run.out;
    EXPECT_EQ(run.out.find("P07"), std::string::npos) << run.out;
  }
  // The command line wins over the file, history's own options over the station's.
  Outcome run = History({"--config", conf, "--station", "st-b", "--ports", "1", "--tz", "UTC"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.out.find("Phones 1, passed 1"), std::string::npos) << run.out;
  // The station is named three times here: the file and the option before history say st-a, the
  // one after history says st-b, and the last of these wins.
  run = History({"--station", "st-b", "--tz", "UTC"}, {"--config", conf, "--station", "st-a"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.out.find("Phones 1, passed 1"), std::string::npos) << run.out;
  // The ports option adds lines to the table without filtering phones: with port 2 alone named,
  // the failure on port 5 still counts and the total stays at 3.
  run = History({"--tz", "UTC", "--ports", "2"}, {"--db", db_, "--station", "st-a"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.out.find("Phones 3"), std::string::npos) << run.out;

  struct Bad {
    std::string text, says;
  };
  const Bad bad[] = {
      {"db = " + db_ + "\ncolour = red\n", conf + ":2: unknown setting 'colour'"},
      {"db = /nonexistent/line.db\n", conf + ":1: db = /nonexistent/line.db: --db: /nonexistent/line.db: no such file"},
      {"ports = 0-3\ndb = " + db_ + "\n", "--ports: "}};
  for (const Bad& b : bad) {
    // Config writes to the same station.conf, so the path in conf, already used in the expected
    // messages, now holds this case's text.
    Config(b.text);
    run = History({"--config", conf});
    EXPECT_EQ(run.exitCode, 2) << b.text << run.errors;
    EXPECT_NE(run.errors.find(b.says), std::string::npos) << run.errors;
  }
}

TEST_F(HistoryCli, AnUnknownStationOrAnEmptyWindowSaysSoWithExitStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  // Status 1 means a well-formed question that matched nothing, status 2 a command line that was
  // refused. Several cases look for a fragment of the message, so wording around it may vary.
  const Case cases[] = {
      {"unknown station",
       {"--station", "nosuch"},
       1,
       "no station \"nosuch\" in " + db_ + " (its stations: st-a, st-b)"},
      {"empty window",
       {"--since", "2026-12-19", "--tz", "UTC"},
       1,
       "no phones ended since 2026-12-19T00:00:00.000Z in " + db_},
      {"unknown package", {"--package", "abcdef"}, 1, "no phones of package abcdef"},
      {"rows of an unknown station", {"records", "--station", "nosuch"}, 1, "no station \"nosuch\""},
      {"unit without attempts", {"--unit", "SN-9"}, 1, "no attempts of unit \"SN-9\" in " + db_},
      {"unit of an unknown station", {"--unit", "SN-9", "--station", "nosuch"}, 1, "no station \"nosuch\""},
      {"bad zone", {"--tz", "Mars/Olympus"}, 2, "--tz: no such time zone"},
      {"bad shift", {"--shift", "6h"}, 2, "--shift: \"6h\" is not a time of day"},
      {"shift and per hour", {"--shift", "06:00", "--per-hour"}, 2, "excludes"},
      {"until before since",
       {"--since", "2026-12-18T10:00", "--until", "2026-12-18T09:00"},
       2,
       "--until 2026-12-18T09:00 is not after --since 2026-12-18T10:00"},
      {"bad until", {"--until", "soon"}, 2, "--until: not a date or time"},
      {"picture of no kind",
       {"--plot", "chart.pdf"},
       2,
       "--plot: chart.pdf: the picture's file name ends in .svg or .png"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = History(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << c.name << ": " << run.errors;
  }
}

// Shifts in Berlin's time (UTC+1 in December): 05:30Z is 06:30, the early
// shift; 13:10Z is 14:10, the late one; 21:45Z is 22:45, the night shift.
TEST_F(HistoryCli, ShiftsInLocalTimeTheRowsAndThePicture) {
  // The CSV rows give period bounds in UTC: 06:00 in Berlin is 05:00Z. The night shift is labelled
  // with the day it starts on and ends at 05:00Z on the 19th.
  Outcome run =
      History({"--db", db_, "--station", "st-a", "--tz", "Europe/Berlin", "--shift", "06:00,14:00,22:00", "--csv"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.out.find("section,period,phones,passed,failed,yield,start,end\n"
                         "shift,2026-12-18 06:00-14:00,1,1,0,1,2026-12-18T05:00:00.000Z,2026-12-18T13:00:00.000Z\n"
                         "shift,2026-12-18 14:00-22:00,1,1,0,1,2026-12-18T13:00:00.000Z,2026-12-18T21:00:00.000Z\n"
                         "shift,2026-12-18 22:00-06:00,1,0,1,0,2026-12-18T21:00:00.000Z,2026-12-19T05:00:00.000Z\n"),
            std::string::npos)
      << run.out;
  // TZ names the local zone.
  const char* tz = std::getenv("TZ");
  const std::string saved = tz != nullptr ? tz : "";
  // The child inherits this environment, so TZ must be set before History runs. The former value
  // was copied into saved because setenv may invalidate the pointer from getenv, and it is put
  // back before the assertions can leave the test.
  setenv("TZ", "Europe/Berlin", 1);
  // With no --tz, the bound is read in the TZ zone: 14:00 in Berlin is 13:00Z. That keeps the pass
  // at 13:10Z and the failure at 21:45Z, hence two phones and one passed.
  run = History({"--db", db_, "--station", "st-a", "--since", "2026-12-18T14:00"});
  if (tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.out.find("Phones 2, passed 1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Day (Europe/Berlin)"), std::string::npos) << run.out;

  // The lower bound is inclusive: st-b's phone ended at exactly 08:00Z and comes first of three.
  // The next query uses the same instant as its upper bound, which is exclusive, and so keeps the
  // 05:30Z row alone.
  run = History({"records", "--json", "--since", "2026-12-18T08:00Z"}, {"--db", db_});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // With exceptions turned off, malformed output gives a discarded value, which fails the is_array
  // check and prints the text instead of throwing.
  const nlohmann::json rows = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << run.out;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["station"], "st-b");
  EXPECT_EQ(rows[2]["code"], 3055);
  run = History({"--db", db_, "records", "--until", "2026-12-18T08:00Z"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;  // the header and one row

  for (const char* picture : {"chart.svg", "chart.png"}) {
    run = History({"--db", db_, "--plot", dir_.File(picture), "--per-hour"});
    ASSERT_EQ(run.exitCode, 0) << picture << ": " << run.errors;
    const std::string drawn = ReadFile(dir_.File(picture));
    // The PNG signature is compared as eight raw bytes, with the length given explicitly.
    if (std::string(picture).find(".png") != std::string::npos)
      EXPECT_EQ(drawn.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << picture;
    else  // 05:00 to 21:00 UTC, one phone in four of those hours
      EXPECT_EQ(Count(drawn, "data-period="), 17) << drawn;
  }
}

}  // namespace
