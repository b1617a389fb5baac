// The tools' configuration files: text, one entry per line, '#' starting a
// comment, blank lines ignored. Every error names the file and the line.
#pragma once
#include <string>
#include <vector>

namespace zkmtool {

struct ConfigLine {
  std::string file;
  unsigned number = 0;  // 1-based
  std::string text;     // without the comment and the surrounding blanks; never empty
};

// "FILE:LINE"
std::string Where(const ConfigLine& line);

// Reads the entries of `path`. Fails, with `error` naming the file (and the
// line), for a file that cannot be read, one larger than kMaxConfigBytes, a
// line longer than kMaxConfigLine or a line holding a control character.
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxConfigLine = 4096;
bool ReadConfigLines(const std::string& path, std::vector<ConfigLine>& out, std::string& error);

// Splits "KEY = VALUE" (blanks around '=' optional). False if the line has no
// '=', or an empty key or value, with `error` naming the place.
bool SplitSetting(const ConfigLine& line, std::string& key, std::string& value, std::string& error);

// Splits a line into its blank-separated words.
std::vector<std::string> Words(const std::string& text);

}  // namespace zkmtool
