// The rows of the result table (include/zkm410_results.h) as values: what a
// failing step stamps, so the library can say which meaning of a shared
// number it raised.
#pragma once
#include <cstdint>

#include "include/zkm410_results.h"

#define ZKM_RESULT_ROW_ENUM(name, code, klass, step, meaning, remedy) name,
enum class ResultRow : uint16_t { ZKM_RESULT_ROWS(ZKM_RESULT_ROW_ENUM) };
#undef ZKM_RESULT_ROW_ENUM

struct ResultRowInfo {
  const char* name;
  int32_t code;
  const char* klass;  // "line", "phone", "package" or "station"
  const char* step;
  const char* meaning;
  const char* remedy;
};

const ResultRowInfo& RowInfo(ResultRow row);
// The first row of the table with the code; false when the table has none.
bool FirstRowOfCode(int32_t code, ResultRow* row);
