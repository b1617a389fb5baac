// Transcripts: every byte both ways, with the time since the phone was
// plugged in and the stage it belongs to. One line per exchange:
//
//   <t_ms> <H|P> <stage> <hex bytes>
//
// H marks bytes the host sent to the phone, P bytes the phone sent to the
// host. Lines starting with '#' are comments. A transcript can be replayed as
// the phone's side: the replay sends the P lines and checks that the host
// sends exactly the H lines.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace zkmsim {

struct TranscriptLine {
  uint64_t tMs = 0;
  bool fromHost = false;
  std::string stage;
  Bytes bytes;
};

class TranscriptWriter {
 public:
  TranscriptWriter() = default;
  ~TranscriptWriter();
  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  // False when the file cannot be created.
  bool Open(const std::string& path, const std::string& header);
  bool IsOpen() const { return file_ != nullptr; }
  void Record(bool fromHost, const std::string& stage, const uint8_t* data, size_t n);
  void Comment(const std::string& text);
  void Close();

 private:
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_{};
};

// Reads a transcript; false with a reason for a file that is missing or has
// a malformed line.
bool LoadTranscript(const std::string& path, std::vector<TranscriptLine>& lines, std::string& error);

// The transcript file of the n-th phone on a port: a "%u" in the path takes
// the phone number; otherwise phone 1 uses the path itself and later phones
// add ".<n>".
std::string TranscriptPathFor(const std::string& path, uint32_t phoneNumber);

}  // namespace zkmsim
