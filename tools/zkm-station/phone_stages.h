// The stages of one phone as the station sees them in the library's status
// reports: which stage runs, how far the whole phone is, how long each stage
// took, and the seconds left of the reset countdown.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace station {

using Clock = std::chrono::steady_clock;

// The package's image sizes, which weigh the writing stages in the progress.
struct PackageWeights {
  uint64_t bootloaderBytes = 0;
  uint64_t nfbBytes = 0;
  std::vector<uint64_t> fsBytes;  // one per FS image, in download order
};

enum class Phase { kNone, kBootRom, kAgent, kBootloader, kNfb, kFs, kCountdown };

class PhoneStages {
 public:
  PhoneStages() = default;
  explicit PhoneStages(PackageWeights weights) : weights_(std::move(weights)) {}

  // A new phone: nothing has run yet.
  void Reset();
  // A stage message (code 2) and a progress report (code 1) of the library.
  void OnMessage(const std::string& text, int percent, Clock::time_point now);
  void OnProgress(int percent);

  Phase Current() const { return phase_; }
  // "Boot ROM", "agent", "bootloader", "NFB", "FS image 2", "countdown"; "" before the first report.
  std::string StageName() const;
  // The whole phone, 0 to 100.
  int Progress() const;
  // Seconds left of the reset countdown while it runs.
  std::optional<int> CountdownSeconds() const;
  // Seconds spent in each stage that began: {"boot_rom": 1.2, "agent": 3.4, "fs1": ...}.
  nlohmann::json StageTimes(Clock::time_point end) const;

 private:
  void Enter(Phase phase, Clock::time_point now);
  static std::string TimeKey(Phase phase, int fsIndex);

  PackageWeights weights_;
  Phase phase_ = Phase::kNone;
  int fsIndex_ = 0;       // 1-based while in kFs
  int stagePercent_ = 0;  // of the current stage
  int bootRomSteps_ = 0;
  int countdown_ = 0;
  Clock::time_point stageStart_;
  std::vector<std::pair<std::string, double>> times_;  // ended stages, in order
};

}  // namespace station
