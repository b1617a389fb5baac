#include "metrics/exposition.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace metricstest {

namespace {

bool NameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return letter || (!first && c >= '0' && c <= '9');
}

// A metric (colon) or label name at text[i]; advances i.
std::string ReadName(const std::string& text, size_t& i, bool colon) {
  const size_t start = i;
  while (i < text.size() && NameChar(text[i], i == start, colon)) ++i;
  return text.substr(start, i - start);
}

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80                   ? 1
               : (b >= 0xC2 && b <= 0xDF) ? 2
               : (b >= 0xE0 && b <= 0xEF) ? 3
               : (b >= 0xF0 && b <= 0xF4) ? 4
                                          : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool ParseValue(const std::string& text, double& value) {
  if (text == "NaN") return (value = NAN), true;
  if (text == "+Inf") return (value = INFINITY), true;
  if (text == "-Inf") return (value = -INFINITY), true;
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// One sample line; empty on success, else what is wrong.
std::string ParseSample(const std::string& line, Sample& s) {
  size_t i = 0;
  s.name = ReadName(line, i, true);
  if (s.name.empty()) return "no metric name";
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const std::string label = ReadName(line, i, false);
      if (label.empty()) return "no label name";
      if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return "no =\" after label " + label;
      i += 2;
      std::string value;
      for (;;) {
        if (i >= line.size()) return "label " + label + ": no closing quote";
        const char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (i >= line.size()) return "label " + label + ": escape at the end";
        const char e = line[i++];
        if (e == '\\' || e == '"')
          value += e;
        else if (e == 'n')
          value += '\n';
        else
          return std::string("label ") + label + ": unknown escape \\" + e;
      }
      if (!ValidUtf8(value)) return "label " + label + ": not UTF-8";
      if (!s.labels.emplace(label, value).second) return "label " + label + " twice";
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i >= line.size()) return "no closing brace";
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return "no space before the value";
  ++i;
  const size_t space = line.find(' ', i);
  const std::string value = line.substr(i, space == std::string::npos ? std::string::npos : space - i);
  if (!ParseValue(value, s.value)) return "not a value: \"" + value + "\"";
  if (space != std::string::npos) {
    double timestamp = 0;
    if (!ParseValue(line.substr(space + 1), timestamp)) return "not a timestamp";
  }
  return "";
}

}  // namespace

std::vector<Sample> Exposition::Find(const std::string& name, const std::map<std::string, std::string>& match) const {
  std::vector<Sample> found;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool all = true;
    for (const auto& [k, v] : match) {
      auto it = s.labels.find(k);
      all = all && ((it != s.labels.end() && it->second == v) || (it == s.labels.end() && v.empty()));
    }
    if (all) found.push_back(s);
  }
  return found;
}

double Exposition::Sum(const std::string& name, const std::map<std::string, std::string>& match) const {
  const std::vector<Sample> found = Find(name, match);
  if (found.empty()) return NAN;
  double sum = 0;
  for (const Sample& s : found) sum += s.value;
  return sum;
}

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  if (!text.empty() && text.back() != '\n') {
    e.error = "the last line has no newline";
    return e;
  }
  std::set<std::string> closed;   // families whose samples are over
  std::set<std::string> started;  // families with a sample
  std::set<std::string> series;
  std::string current;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    auto fail = [&](const std::string& what) {
      e.error = "line " + std::to_string(n) + ": " + what + ": " + line;
      return e;
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, family;
      words >> hash >> keyword >> family;
      if (keyword != "HELP" && keyword != "TYPE") continue;
      if (started.count(family) != 0) return fail(keyword + " after the family's samples");
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (keyword == "TYPE") {
        if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" && rest != "untyped")
          return fail("unknown type");
        if (!e.types.emplace(family, rest).second) return fail("TYPE twice");
      } else {
        std::string help;
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
            help += rest[i + 1] == 'n' ? '\n' : '\\';
            ++i;
          } else {
            help += rest[i];
          }
        }
        if (!ValidUtf8(help)) return fail("help not UTF-8");
        if (!e.help.emplace(family, help).second) return fail("HELP twice");
      }
      continue;
    }
    Sample s;
    const std::string wrong = ParseSample(line, s);
    if (!wrong.empty()) return fail(wrong);
    if (s.name != current) {
      if (!current.empty()) closed.insert(current);
      if (closed.count(s.name) != 0) return fail("the family's samples are not together");
      current = s.name;
    }
    started.insert(s.name);
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\n" + k + "=" + v;
    if (!series.insert(key).second) return fail("the same series twice");
    e.samples.push_back(std::move(s));
  }
  return e;
}

std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/usr/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

int Promtool(const std::string& args, const std::string& input, std::string& output) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) {
    output = "promtool is not installed";
    return -1;
  }
  char dir[] = "/tmp/zkm-promtool-XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string in = std::string(dir) + "/metrics.txt";
  const std::string out = std::string(dir) + "/out.txt";
  std::ofstream(in, std::ios::binary) << input;
  // `timeout` bounds the run: a promtool that hangs ends the check, not the test.
  const int status = std::system(("timeout 30 " + promtool + " " + args + " < " + in + " > " + out + " 2>&1").c_str());
  std::ifstream result(out);
  std::stringstream all;
  all << result.rdbuf();
  output = all.str();
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace metricstest
