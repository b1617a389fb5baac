// Every failure named by the row the library raised, end to end: the
// station with the real library and a simulated phone that shows one fault,
// for each fault class and stage. The record (report line and SQLite row)
// carries the row's name, its class, the stage of its row and the
// library's detail on the exchange that failed; the port log and the
// failed phone's line say the class and the remedy. One station per case,
// all at once (serial mode: no TCP ports).
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "e2e/sample.h"
#include "e2e/station_run.h"
#include "sim/phone_sim.h"
#include "tools/zkm-station/fault_plan.h"
#include "tools/zkm-station/result_names.h"

namespace {

using e2e::TempDir;
using nlohmann::json;

struct Case {
  std::string label;
  std::string faults;  // --simulate-faults
  const char* codeName;
  int code;
  const char* causeClass;
  const char* stage;
  std::string detail;  // a regular expression the library's detail matches: the exchange that failed
};

std::vector<Case> Cases() {
  const std::vector<uint32_t> fsBlocks = e2e::FsDataBlocks(1);  // data block 1 of each FS image
  std::vector<Case> cases = {
      {"line dropped in the Boot ROM stage", "drop-at=brom", "BROM_WRITE16_FAILED", 2009, "line", "Boot ROM",
       "^Boot ROM .*(gone|closed)"},
      {"line dropped at the agent connection", "drop-at=da-connect", "DA_CONNECT_FAILED", 4004, "line", "agent",
       "^DA connect"},
      {"line dropped in the bootloader", "drop-at=bootloader", "BOOTLOADER_FAILED", 4014, "line", "bootloader",
       "^DA bootloader"},
      // 4008 again, but the line's row, not the package's.
      {"line dropped in the NFB images", "drop-at=nfb", "NFB_FAILED", 4008, "line", "NFB", "^DA NFB"},
      {"every erase refused", "refuse-erase=1", "FS_BLOCK_WRITE_REFUSED", 4008, "phone", "FS image 1",
       "^DA erase .*the agent reported the erase failed"},
      {"every block refused: the reserve used up", "refuse=1", "FS_OUT_OF_RESERVE", 3055, "phone", "FS image 1",
       "no free reserve block"},
      {"the wrong agent", "wrong-agent=1", "DA_WRONG_VERSION", 4003, "phone", "agent", "^DA connect, version"},
      {"the agent silent at its connection", "silent-at=da-connect", "DA_CONNECT_FAILED", 4004, "line", "agent",
       "^DA connect, ready byte: silent for"},
      {"the agent silent in a block write", "silent-at=write-block", "FS_WRITE_FAILED", 4008, "line", "FS image 1",
       "^DA block write, block [0-9]+: silent for"},
  };
  // A line dropped inside each FS image: the FS writer's own row, in that image.
  for (size_t i = 0; i < fsBlocks.size(); ++i) {
    const std::string image = "FS image " + std::to_string(i + 1);
    cases.push_back({"line dropped in " + image, "drop-at-block=" + std::to_string(fsBlocks[i]), "FS_WRITE_FAILED",
                     4008, "line", i == 0 ? "FS image 1" : "FS image 2",
                     "^DA block write, block " + std::to_string(fsBlocks[i]) + ":"});
  }
  return cases;
}

TEST(StationCauses, EachFaultIsRecordedByItsRowWithClassStageAndDetail) {
  // The station's fault options name the simulator's own stages.
  EXPECT_EQ(station::SimulatedStages(), zkmsim::StageNames());
  const std::vector<Case> cases = Cases();
  ASSERT_EQ(cases.size(), 11u) << "the sample has two FS images";

  struct Running {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<e2e::StationRun> run;
  };
  std::vector<Running> runs;
  for (const Case& c : cases) {
    Running r;
    r.dir = std::make_unique<TempDir>();
    r.run = std::make_unique<e2e::StationRun>(
        std::vector<std::string>{"--package", e2e::SamplePackagePath(), "--simulate", "--fast", "--mode", "serial",
                                 "--ports", "1", "--phones", "1", "--simulate-faults", c.faults, "--report",
                                 r.dir->File("report.jsonl"), "--db", r.dir->File("records.db"), "--log-dir",
                                 r.dir->File("logs")},
        r.dir->Path());
    runs.push_back(std::move(r));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label + " (" + c.faults + ")");
    const e2e::StationOutcome outcome = runs[i].run->Finish();
    EXPECT_EQ(outcome.exitCode, 1) << outcome.errors;
    const std::vector<json> lines = e2e::ReportLines(runs[i].dir->File("report.jsonl"));
    ASSERT_EQ(lines.size(), 1u) << outcome.errors;
    const json& line = lines[0];
    const auto row = station::RowByName(c.codeName);
    ASSERT_TRUE(row);
    EXPECT_EQ(line.value("result", ""), "fail");
    EXPECT_EQ(line.value("code", 0), c.code);
    EXPECT_EQ(line.value("code_name", ""), c.codeName);
    EXPECT_EQ(line.value("code_text", ""), row->Text());
    EXPECT_EQ(line.value("cause_class", ""), c.causeClass);
    EXPECT_EQ(line.value("remedy", ""), row->remedy);
    EXPECT_EQ(line.value("stage", ""), c.stage);
    const std::string detail = line.value("cause_detail", "");
    EXPECT_TRUE(std::regex_search(detail, std::regex(c.detail))) << "detail: " << detail;
    EXPECT_EQ(line.value("detail", ""), "Download answered 0");  // the station's own detail, as it was
    EXPECT_FALSE(line.contains("flag"));

    // The same in the station's database.
    const json rows = e2e::StoredRecords(runs[i].dir->File("records.db"));
    ASSERT_EQ(rows.size(), 1u);
    for (const char* key : {"code_name", "cause_class", "remedy", "cause_detail", "stage"})
      EXPECT_EQ(rows[0].value(key, ""), line.value(key, "")) << key;
    EXPECT_TRUE(rows[0]["flag"].is_null());

    // The failed phone's line and its port log say the class, the remedy and the detail.
    const std::string said = std::string(c.causeClass) + " cause: " + row->remedy + " [" + detail + "]";
    EXPECT_NE(outcome.errors.find("P01 phone 1: FAIL"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find(said), std::string::npos) << outcome.errors;
    const std::string log = e2e::ReadWholeFile(line.value("log_file", ""));
    EXPECT_NE(log.find(said, static_cast<size_t>(line.value("log_offset", 0))), std::string::npos) << log;
  }
}

// Three line failures in a row on a port flag its slot: the third phone's
// record, line and the port's log carry "check the cable / fixture of slot
// N"; the first two do not.
TEST(StationCauses, ThreeLineFailuresInARowFlagTheSlot) {
  TempDir dir;
  const e2e::StationOutcome outcome = e2e::RunStationIn(
      dir.Path(), {"--package", e2e::SamplePackagePath(), "--simulate", "--fast", "--mode", "serial", "--ports", "2",
                   "--phones", "3", "--simulate-faults", "drop-at=nfb", "--report", dir.File("report.jsonl"), "--db",
                   dir.File("records.db"), "--log-dir", dir.File("logs")});
  EXPECT_EQ(outcome.exitCode, 1) << outcome.errors;
  const std::vector<json> lines = e2e::ReportLines(dir.File("report.jsonl"));
  ASSERT_EQ(lines.size(), 3u) << outcome.errors;
  const std::string flag = "check the cable / fixture of slot 2";
  for (const json& line : lines) {
    EXPECT_EQ(line.value("cause_class", ""), "line") << line.dump();
    EXPECT_EQ(line.value("flag", ""), line.value("phone", 0) == 3 ? flag : "") << line.dump();
  }
  EXPECT_TRUE(std::regex_search(outcome.errors, std::regex("P02 phone 3: FAIL[^\n]*FLAG: " + flag))) << outcome.errors;
  EXPECT_FALSE(std::regex_search(outcome.errors, std::regex("P02 phone [12]: FAIL[^\n]*FLAG"))) << outcome.errors;
  EXPECT_NE(e2e::ReadWholeFile(lines[2].value("log_file", "")).find("flag: " + flag), std::string::npos);
}

}  // namespace
