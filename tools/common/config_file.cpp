/*
 * Reads a size-limited text file into trimmed, numbered entries, and splits entries into key and
 * value or into words. ReadConfigLines checks the raw bytes first, then drops comments and blank
 * lines while keeping the original line numbers. Each entry carries its file and number, from
 * which Where builds the prefix of later errors.
 */
#include "tools/common/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zkmtool {
namespace {

// Holds '\r' so that files with CRLF line ends lose it in Trim.
constexpr char kBlanks[] = " \t\r";

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string Where(const ConfigLine& line) { return line.file + ":" + std::to_string(line.number); }

bool ReadConfigLines(const std::string& path, std::vector<ConfigLine>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  // Asks for one byte more than allowed: a file of exactly 1048576 bytes passes, while reading
  // 1048577 proves it too large without asking for its size.
  std::string content(kMaxConfigBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > kMaxConfigBytes) {
    error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    return false;
  }
  // Collected apart, so `out` keeps its old content on failure.
  std::vector<ConfigLine> lines;
  std::istringstream stream(content);
  std::string raw;
  for (unsigned number = 1; std::getline(stream, raw); ++number) {
    const ConfigLine here{path, number, ""};
    if (raw.size() > kMaxConfigLine) {
      error = Where(here) + ": line longer than " + std::to_string(kMaxConfigLine) + " characters";
      return false;
    }
    // Runs on the raw line, so a control character inside a comment fails too. The unsigned type
    // lets bytes from 0x80 up, such as UTF-8, pass.
    for (unsigned char c : raw) {
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
        error = Where(here) + ": control character in the line";
        return false;
      }
    }
    // '#' cuts anywhere, with no quoting: "key = a#b" becomes "key = a".
    std::string text = Trim(raw.substr(0, raw.find('#')));
    if (!text.empty()) lines.push_back(ConfigLine{path, number, std::move(text)});
  }
  out = std::move(lines);
  return true;
}

bool SplitSetting(const ConfigLine& line, std::string& key, std::string& value, std::string& error) {
  // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c".
  const size_t eq = line.text.find('=');
  if (eq == std::string::npos) {
    error = Where(line) + ": expected KEY = VALUE, got '" + line.text + "'";
    return false;
  }
  key = Trim(line.text.substr(0, eq));
  value = Trim(line.text.substr(eq + 1));
  if (key.empty() || value.empty()) {
    error = Where(line) + ": '" + line.text + "' needs a key and a value";
    return false;
  }
  return true;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(kBlanks, at)) != std::string::npos) {
    const size_t end = text.find_first_of(kBlanks, at);
    // For the last word `end` is npos; substr clamps the huge length, and the next search from
    // npos ends the loop.
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace zkmtool
