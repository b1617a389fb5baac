/*
 * Writes and reads transcript files and picks the file name for each phone. Open starts the clock
 * that Record measures from, so it has to come first; without an open file Record, Comment and
 * Close do nothing. LoadTranscript splits lines at blanks into the four fields that Record wrote.
 */
#include "sim/transcript.h"

#include <fstream>
#include <sstream>

namespace zkmsim {

TranscriptWriter::~TranscriptWriter() { Close(); }

bool TranscriptWriter::Open(const std::string& path, const std::string& header) {
  Close();
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  start_ = std::chrono::steady_clock::now();
  Comment(header);
  return true;
}

void TranscriptWriter::Record(bool fromHost, const std::string& stage, const uint8_t* data, size_t n) {
  // An empty exchange would leave the hex field blank, and LoadTranscript would refuse the line.
  if (file_ == nullptr || n == 0) return;
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  // "-" stands in for an empty stage, since a missing field would shift the hex text into its
  // place.
  std::fprintf(file_, "%llu %c %s %s\n", static_cast<unsigned long long>(t.count()), fromHost ? 'H' : 'P',
               stage.empty() ? "-" : stage.c_str(), Hex(data, n).c_str());
}

void TranscriptWriter::Comment(const std::string& text) {
  if (file_ != nullptr) std::fprintf(file_, "# %s\n", text.c_str());
}

void TranscriptWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool LoadTranscript(const std::string& path, std::vector<TranscriptLine>& lines, std::string& error) {
  lines.clear();
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string text;
  size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    TranscriptLine line;
    std::string dir, hex;
    if (!(fields >> line.tMs >> dir >> line.stage >> hex) || (dir != "H" && dir != "P") || !ParseHex(hex, line.bytes) ||
        line.bytes.empty()) {
      // Lines read before the bad one stay in the list, so callers must go by the result.
      error = path + ":" + std::to_string(number) + ": not a transcript line";
      return false;
    }
    line.fromHost = dir == "H";
    lines.push_back(std::move(line));
  }
  return true;
}

std::string TranscriptPathFor(const std::string& path, uint32_t phoneNumber) {
  const size_t at = path.find("%u");
  // For phone 3, "a%u.txt" becomes "a3.txt", while "a.txt" becomes "a.txt.3".
  if (at != std::string::npos) return path.substr(0, at) + std::to_string(phoneNumber) + path.substr(at + 2);
  return phoneNumber <= 1 ? path : path + "." + std::to_string(phoneNumber);
}

}  // namespace zkmsim
