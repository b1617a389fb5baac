// docs/codes.md against the one table of result codes: every row of the
// table stands in the document with the same name, class, step, meaning and
// instruction for the operator, and the document lists nothing the table
// does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "include/zkm410_results.h"

namespace {

struct Row {
  int code = 0;
  std::string klass;
  std::string step;
  std::string meaning;
  std::string action;
};

std::map<std::string, Row> TableRows() {
  std::map<std::string, Row> rows;
#define ZKM_TABLE_ROW(name, code, klass, step, meaning, remedy) rows[#name] = Row{code, klass, step, meaning, remedy};
  ZKM_RESULT_ROWS(ZKM_TABLE_ROW)
#undef ZKM_TABLE_ROW
  return rows;
}

// Rows of the form "| code | `NAME` | class | step | meaning | what to do |".
std::map<std::string, Row> DocumentRows(std::vector<std::string>& duplicates) {
  std::ifstream in(ZKM_CODES_DOC);
  EXPECT_TRUE(in.good()) << "cannot read " << ZKM_CODES_DOC;
  const std::regex row(R"(^\| (-?\d+) \| `([A-Z0-9_]+)` \| ([a-z]+) \| ([^|]+) \| ([^|]+) \| ([^|]*) \|$)");
  std::map<std::string, Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    if (rows.count(m[2])) duplicates.push_back(m[2]);
    rows[m[2]] = Row{std::stoi(m[1]), m[3], m[4], m[5], m[6]};
  }
  return rows;
}

TEST(CodesDocument, ListsEveryCodeOfTheTableAndNothingElse) {
  const std::map<std::string, Row> table = TableRows();
  std::vector<std::string> duplicates;
  const std::map<std::string, Row> doc = DocumentRows(duplicates);
  EXPECT_TRUE(duplicates.empty()) << "listed twice: " << testing::PrintToString(duplicates);
  for (const auto& [name, row] : table) {
    SCOPED_TRACE(name);
    auto it = doc.find(name);
    if (it == doc.end()) {
      ADD_FAILURE() << "missing from docs/codes.md";
      continue;
    }
    EXPECT_EQ(it->second.code, row.code);
    EXPECT_EQ(it->second.klass, row.klass);
    EXPECT_EQ(it->second.step, row.step);
    EXPECT_EQ(it->second.meaning, row.meaning);
    EXPECT_EQ(it->second.action, row.action) << "the remedy is held once, in the table";
  }
  for (const auto& [name, row] : doc)
    EXPECT_TRUE(table.count(name)) << name << " (" << row.code << ") is not in the table";
}

// A number is shared only between steps, or within a step between causes
// that the row's meaning tells apart: two rows with the same code, step and
// meaning would be two names for one meaning.
TEST(CodesTable, NoMeaningHasTwoNames) {
  std::set<std::tuple<int, std::string, std::string>> seen;
  for (const auto& [name, row] : TableRows()) {
    EXPECT_TRUE(seen.insert({row.code, row.step, row.meaning}).second)
        << name << ": code " << row.code << " twice in " << row.step << " with one meaning";
  }
}

// Every row says where its cause lies, in one of four words, and what the
// operator does about it.
TEST(CodesTable, EveryRowHasOneClassAndARemedy) {
  const std::set<std::string> classes = {"line", "phone", "package", "station"};
  for (const auto& [name, row] : TableRows()) {
    EXPECT_TRUE(classes.count(row.klass)) << name << ": class " << row.klass;
    EXPECT_GT(row.action.size(), 3u) << name << ": no remedy";
  }
}

// The four-column view of the table, for tools built against it, holds the
// same rows.
TEST(CodesTable, TheFourColumnViewHoldsTheSameRows) {
  std::map<std::string, Row> four;
#define ZKM_FOUR_COLUMN_ROW(name, code, step, meaning) four[#name] = Row{code, "", step, meaning, ""};
  ZKM_RESULT_CODES(ZKM_FOUR_COLUMN_ROW)
#undef ZKM_FOUR_COLUMN_ROW
  const std::map<std::string, Row> table = TableRows();
  ASSERT_EQ(four.size(), table.size());
  for (const auto& [name, row] : table) {
    ASSERT_TRUE(four.count(name)) << name;
    EXPECT_EQ(four[name].code, row.code) << name;
    EXPECT_EQ(four[name].step, row.step) << name;
    EXPECT_EQ(four[name].meaning, row.meaning) << name;
  }
}

}  // namespace
