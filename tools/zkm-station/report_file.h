// The --report file: one JSON object per phone, one per line, appended to.
// A line is there whole or not at all: a full disk leaves the file as it
// was, and the line's record is held like one the database could not take.
#pragma once
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace station {

class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens the file to append to (creating it), first cutting off what an
  // earlier crash left of an unfinished line; false with a reason naming the file.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  // One line, in one write; false with the reason (and errno's code in
  // `code`) when it is not in the file.
  bool Write(const nlohmann::json& line, std::string& error, int* code = nullptr);
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::mutex mutex_;
};

}  // namespace station
