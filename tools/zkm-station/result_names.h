// The rows of the library's table of codes (include/zkm410_results.h), looked
// up by the name the library gives the row it raised (ZkmLastResultName).
// The station never works a row out from a number or a status text: a number
// several rows share is named by the library or not at all.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace station {

struct ResultRow {
  std::string name;        // "FS_WRITE_FAILED"
  int code = 0;            // 4008
  std::string causeClass;  // "line", "phone", "package", "station"
  std::string step;        // "FS image"
  std::string meaning;     // "an erase or a block write failed on the line ..."
  std::string remedy;      // what the operator does about it
  // "FS image: an erase or a block write failed on the line ..."
  std::string Text() const { return step + ": " + meaning; }
};

// The row of that name; nullopt for a name the table does not have (also
// "UNLISTED_AGENT_CODE", an agent's own code the table lacks, and "").
std::optional<ResultRow> RowByName(std::string_view name);

// The name the library gives an agent's own code that the table does not list.
constexpr std::string_view kUnlistedAgentCode = "UNLISTED_AGENT_CODE";
// The station's remedy for it, which the table cannot hold.
constexpr std::string_view kUnlistedAgentRemedy =
    "An agent code this station does not know: replug and flash again; the same phone failing again: retire the "
    "phone, and report the code with the port log.";

// The stage a failure of a row is recorded in, from the row's step: the Boot
// ROM rows in "Boot ROM", the agent connection's in "agent", the bootloader's
// in "bootloader", the NFB writer's in "NFB", the watchdog command's in
// "countdown"; the FS writer's and the block commands' in the FS image the
// download was in ("FS image 2", from the station's stage tracker), and a
// step shared by two stages ("bootloader or NFB images") in the one of them
// the tracker was in. Rows whose step names no stage, and a failure without
// a row, keep the tracker's stage ("Boot ROM" before any report).
std::string StageOfFailure(const std::optional<ResultRow>& row, const std::string& trackerStage);

}  // namespace station
