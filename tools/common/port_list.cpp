/*
 * Converts between port list text and port numbers. Parsing takes one comma-separated item at a
 * time, a single index or a range, and gathers the ports in a set, so the result is ascending and
 * free of duplicates. Formatting folds consecutive numbers back into ranges, which relies on that
 * order.
 */
#include "tools/common/port_list.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace zkmtool {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A port index: one or two decimal digits, 1..16.
bool ParseIndex(const std::string& text, int& out) {
  // Two digits at most keep the value under 100, so it cannot overflow; "01" is accepted and "001"
  // is not.
  if (text.empty() || text.size() > 2) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  if (value < kFirstPortIndex || value > kLastPortIndex) return false;
  out = value;
  return true;
}

}  // namespace

bool ParsePortList(const std::string& text, std::vector<int>& ports, std::string& error) {
  // "5-8,3,6" yields 3,5,6,7,8. `ports` is written only after every item has passed.
  std::set<int> chosen;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Empty text or a trailing comma yields an empty item, which ParseIndex rejects.
    const std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    bool ok;
    if (dash == std::string::npos) {
      ok = ParseIndex(item, first);
      last = first;
    } else {
      // Only the first dash splits: "1-2-3" leaves "2-3" as the upper end, which fails on its
      // dash. A reversed range such as "8-5" fails as well.
      ok = ParseIndex(Trim(item.substr(0, dash)), first) && ParseIndex(Trim(item.substr(dash + 1)), last) &&
           first <= last;
    }
    if (!ok) {
      error = "bad port item '" + item + "' (ports are 1..16, e.g. 1,3,5-8)";
      return false;
    }
    for (int p = first; p <= last; ++p) chosen.insert(p);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ports.assign(chosen.begin(), chosen.end());
  return true;
}

// Ports 1,3,5,6,7,8 give "1,3,5-8"; a pair such as 1,2 becomes "1-2", and an empty list gives "".
std::string FormatPortList(const std::vector<int>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ports[i]);
    if (j > i) text += "-" + std::to_string(ports[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace zkmtool
