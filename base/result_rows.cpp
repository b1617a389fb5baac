/*
 * Expands the result table's macro into an array in the order of the ResultRow enumerators, so a
 * row's value is its index and a code is looked up from the top.
 */
#include "base/result_rows.h"

#include <iterator>

namespace {

#define ZKM_RESULT_ROW_INFO(name, code, klass, step, meaning, remedy) {#name, code, klass, step, meaning, remedy},
constexpr ResultRowInfo kRows[] = {ZKM_RESULT_ROWS(ZKM_RESULT_ROW_INFO)};
#undef ZKM_RESULT_ROW_INFO

}  // namespace

const ResultRowInfo& RowInfo(ResultRow row) {
  const auto i = static_cast<size_t>(row);
  // A value past the end answers the first row instead of reading outside the array.
  return i < std::size(kRows) ? kRows[i] : kRows[0];
}

bool FirstRowOfCode(int32_t code, ResultRow* row) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].code == code) {
      *row = static_cast<ResultRow>(i);
      return true;
    }
  }
  return false;
}
