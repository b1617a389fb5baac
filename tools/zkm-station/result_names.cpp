/*
 * Turns the library's result rows into a table built at compile time, finds a row by its exact
 * name, and derives from a row's step the stage a failure is recorded in.
 */
#include "tools/zkm-station/result_names.h"

#include <vector>

#include "include/zkm410_results.h"

namespace station {

namespace {

struct Row {
  const char* name;
  int code;
  const char* causeClass;
  const char* step;
  const char* meaning;
  const char* remedy;
};

constexpr Row kRows[] = {
#define ZKM_STATION_ROW(name, code, klass, step, meaning, remedy) Row{#name, code, klass, step, meaning, remedy},
    ZKM_RESULT_ROWS(ZKM_STATION_ROW)
#undef ZKM_STATION_ROW
};

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<ResultRow> RowByName(std::string_view name) {
  for (const Row& row : kRows) {
    if (name == row.name) return ResultRow{row.name, row.code, row.causeClass, row.step, row.meaning, row.remedy};
  }
  return std::nullopt;
}

std::string StageOfFailure(const std::optional<ResultRow>& row, const std::string& trackerStage) {
  // An empty stage means nothing was reported yet.
  const std::string tracked = trackerStage.empty() ? "Boot ROM" : trackerStage;
  if (!row) return tracked;
  const std::string& step = row->step;
  if (StartsWith(step, "Boot ROM")) return "Boot ROM";
  if (step == "agent connection") return "agent";
  if (step == "bootloader") return "bootloader";
  if (step == "NFB images") return "NFB";
  // The tracker decides only between these two: at "agent", say, the answer is still "bootloader".
  if (step == "bootloader or NFB images") return tracked == "NFB" ? "NFB" : "bootloader";
  if (step == "watchdog command") return "countdown";
  // The tracker's stage is kept for its image number: "FS image 2" stays, while "NFB" becomes
  // plain "FS image".
  if (step == "FS image" || StartsWith(step, "block ") || step == "agent")
    return StartsWith(tracked, "FS image") ? tracked : "FS image";
  return tracked;
}

}  // namespace station
