// A host callback object that records every report, for the plug-in tests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "include/zkm410.h"

namespace zkmtest {

// Keeps what the library reports to its host, so that a test can compare the sequence afterwards.
// A report enters through OnStatus or OnStatusEx, passes beforeRecord and is appended under the
// mutex, which Reports, Clear and WaitForCount take too.
struct Report {
  int code;
  int percent;
  std::string text;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "(" << r.code << ", " << r.percent << ", \"" << r.text << "\")";
}

class RecordingHost : public CHostCallback {
 public:
  // Runs before each report is recorded (on the reporting thread): may block,
  // throw or fault.
  std::function<void()> beforeRecord;

  int OnStatus(int code, int percent, const char* text) override {
    // The hook runs before the mutex is taken: while it blocks, Reports still answers, and if it
    // throws, nothing is recorded.
    if (beforeRecord) beforeRecord();
    std::lock_guard<std::mutex> lock(mutex_);
    // A null text is stored as "<null>", so it cannot pass for an empty one.
    reports_.push_back({code, percent, text != nullptr ? text : "<null>"});
    cv_.notify_all();
    return 1;
  }
  int OnStatusEx(int code, int percent, const char* text) override { return OnStatus(code, percent, text); }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }
  bool WaitForCount(size_t n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reports_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

inline const Report kRunFinished{16, 0, ""};

}  // namespace zkmtest
