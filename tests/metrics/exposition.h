// Reading a /metrics answer back as a scraper does: a strict parser of the
// Prometheus text format (0.0.4) that names the first line breaking it, and
// Debian's promtool as the real peer where it is installed.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace metricstest {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family -> "counter", "gauge"
  std::map<std::string, std::string> help;   // family -> help text (unescaped)
  std::string error;                         // empty: the whole text is well formed

  // The samples of `name` whose labels include every one of `match`.
  std::vector<Sample> Find(const std::string& name, const std::map<std::string, std::string>& match = {}) const;
  // Their sum; NaN when there are none.
  double Sum(const std::string& name, const std::map<std::string, std::string>& match = {}) const;
};

// Checks, besides the grammar: HELP and TYPE at most once per family and
// before its samples, a family's samples together, no series twice, label
// values valid UTF-8 with only the \\, \" and \n escapes.
Exposition ParseExposition(const std::string& text);

// The path of an installed program (PATH, then /usr/bin and /usr/sbin), or "".
std::string FindProgram(const std::string& name);

// `promtool ARGS` with `input` on its standard input: its exit code (-1 when
// it did not run) and what it printed. ARGS is a shell word list.
int Promtool(const std::string& args, const std::string& input, std::string& output);
// `promtool check metrics` over text.
inline int PromtoolCheck(const std::string& text, std::string& output) {
  return Promtool("check metrics", text, output);
}

}  // namespace metricstest
