// docs/codes.md against the one table of result codes: every row of the
// table stands in the document with the same name, step and meaning and an
// instruction for the operator, and the document lists nothing the table
// does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "include/zkm410_results.h"

namespace {

struct Row {
  int code = 0;
  std::string step;
  std::string meaning;
  std::string action;
  bool operator==(const Row& o) const { return code == o.code && step == o.step && meaning == o.meaning; }
};

std::map<std::string, Row> TableRows() {
  std::map<std::string, Row> rows;
#define ZKM_TABLE_ROW(name, code, step, meaning) rows[#name] = Row{code, step, meaning, ""};
  ZKM_RESULT_CODES(ZKM_TABLE_ROW)
#undef ZKM_TABLE_ROW
  return rows;
}

// Rows of the form "| code | `NAME` | step | meaning | what to do |".
std::map<std::string, Row> DocumentRows(std::vector<std::string>& duplicates) {
  std::ifstream in(ZKM_CODES_DOC);
  EXPECT_TRUE(in.good()) << "cannot read " << ZKM_CODES_DOC;
  const std::regex row(R"(^\| (-?\d+) \| `([A-Z0-9_]+)` \| ([^|]+) \| ([^|]+) \| ([^|]*) \|$)");
  std::map<std::string, Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    if (rows.count(m[2])) duplicates.push_back(m[2]);
    rows[m[2]] = Row{std::stoi(m[1]), m[3], m[4], m[5]};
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
    EXPECT_EQ(it->second.step, row.step);
    EXPECT_EQ(it->second.meaning, row.meaning);
    EXPECT_GT(it->second.action.size(), 3u) << "no instruction for the operator";
  }
  for (const auto& [name, row] : doc) EXPECT_TRUE(table.count(name)) << name << " (" << row.code << ") is not in the table";
}

// A number is shared only between steps: two rows with the same code and the
// same step would be two names for one meaning.
TEST(CodesTable, NoMeaningHasTwoNames) {
  std::set<std::pair<int, std::string>> seen;
  for (const auto& [name, row] : TableRows()) {
    EXPECT_TRUE(seen.insert({row.code, row.step}).second) << name << ": code " << row.code << " twice in " << row.step;
  }
}

}  // namespace
