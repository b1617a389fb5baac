#include "tools/zkm-station/result_names.h"

#include <vector>

#if __has_include("include/zkm410_results.h")
#include "include/zkm410_results.h"
#define ZKM_STATION_HAS_RESULT_TABLE 1
#else
#define ZKM_STATION_HAS_RESULT_TABLE 0
#endif

namespace station {

namespace {

struct Row {
  const char* name;
  int code;
  const char* step;
  const char* meaning;
};

const std::vector<Row>& Table() {
#if ZKM_STATION_HAS_RESULT_TABLE
#define ZKM_STATION_ROW(name, code, step, meaning) Row{#name, code, step, meaning},
  static const std::vector<Row> rows = {ZKM_RESULT_CODES(ZKM_STATION_ROW)};
#undef ZKM_STATION_ROW
#else
  static const std::vector<Row> rows;
#endif
  return rows;
}

// Whether a table row's step belongs to one of the station's stages.
bool StepInStage(const std::string& step, const std::string& stage) {
  auto starts = [&](const char* prefix) { return step.rfind(prefix, 0) == 0; };
  if (stage == "Boot ROM") return starts("Boot ROM") || step == "port";
  if (stage == "agent") return step == "agent connection";
  if (stage == "bootloader") return starts("bootloader");
  if (stage == "NFB") return step == "NFB images" || step == "bootloader or NFB images";
  if (stage.rfind("FS image", 0) == 0) return step == "FS image" || starts("block ");
  if (stage == "countdown") return step == "watchdog command";
  return false;
}

}  // namespace

ResultWords WordsForResult(int code, const std::string& stage) {
  std::vector<const Row*> rows;
  for (const Row& row : Table()) {
    if (row.code == code) rows.push_back(&row);
  }
  const Row* pick = rows.size() == 1 ? rows[0] : nullptr;
  for (const Row* row : rows) {
    if (pick == nullptr && StepInStage(row->step, stage)) pick = row;
  }
  ResultWords words;
  if (pick == nullptr) {
    // Several steps use the number and the stage names none of them: every name.
    for (const Row* row : rows) words.name += (words.name.empty() ? "" : " or ") + std::string(row->name);
    return words;
  }
  words.name = pick->name;
  words.text = std::string(pick->step) + ": " + pick->meaning;
  return words;
}

}  // namespace station
