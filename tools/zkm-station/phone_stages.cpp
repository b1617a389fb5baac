/*
 * Follows one phone through its download by the texts and percentages the library reports, and
 * turns them into a stage name, an overall percentage and a time per stage. OnMessage picks the
 * phase and calls Enter when it changes; OnProgress only moves the percentage within a writing
 * stage. The other methods read that state. Reset has to come between two phones, or the image
 * number and the times of the first run on into the second.
 */
#include "tools/zkm-station/phone_stages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace station {

namespace {

// The library's own stage messages that open each stage (its texts, kept as
// it writes them).
constexpr char kStartAgent[] = "Start DA Connect";
constexpr char kStartBootloader[] = "Start Write Bootloader";
constexpr char kStartNfb[] = "Start Write NFB Image";
constexpr char kStartFs[] = "Start Write FS Image";
// Only the start of the text is compared, since the seconds left follow it.
constexpr char kCountdownPrefix[] = "Waiting for Reset ";
// "Connecting to BoorROM" .. "Complete Bootrom Stage": seven messages.
constexpr int kBootRomSteps = 7;
// Shares of the whole phone for the two stages that write nothing of the
// package; the writing stages share the rest by their bytes.
constexpr int kBootRomShare = 4;
constexpr int kAgentShare = 6;

}  // namespace

// The image sizes in weights_ stay as they are, and stageStart_ needs no reset because Enter sets
// it before it is read.
void PhoneStages::Reset() {
  phase_ = Phase::kNone;
  fsIndex_ = 0;
  stagePercent_ = 0;
  bootRomSteps_ = 0;
  countdown_ = 0;
  times_.clear();
}

// File system images carry their number, so each keeps a time of its own: "fs1", "fs2".
std::string PhoneStages::TimeKey(Phase phase, int fsIndex) {
  switch (phase) {
    case Phase::kBootRom:
      return "boot_rom";
    case Phase::kAgent:
      return "agent";
    case Phase::kBootloader:
      return "bootloader";
    case Phase::kNfb:
      return "nfb";
    case Phase::kFs:
      return "fs" + std::to_string(fsIndex);
    case Phase::kCountdown:
      return "countdown";
    case Phase::kNone:
      break;
  }
  return "";
}

// The stage being left is timed before fsIndex_ goes up. Going from the first image to the second
// therefore files the time under "fs1" and only then makes the index 2.
void PhoneStages::Enter(Phase phase, Clock::time_point now) {
  if (phase_ != Phase::kNone)
    times_.emplace_back(TimeKey(phase_, fsIndex_), std::chrono::duration<double>(now - stageStart_).count());
  if (phase == Phase::kFs) ++fsIndex_;
  phase_ = phase;
  stageStart_ = now;
  stagePercent_ = 0;
}

// A start text opens its stage; the first message of any other kind opens the Boot ROM stage.
// Later countdown messages do not enter the stage again, so its time runs from the first of them.
void PhoneStages::OnMessage(const std::string& text, int percent, Clock::time_point now) {
  if (text == kStartAgent)
    Enter(Phase::kAgent, now);
  else if (text == kStartBootloader)
    Enter(Phase::kBootloader, now);
  else if (text == kStartNfb)
    Enter(Phase::kNfb, now);
  else if (text == kStartFs)
    Enter(Phase::kFs, now);
  else if (text.rfind(kCountdownPrefix, 0) == 0 && phase_ != Phase::kCountdown)
    Enter(Phase::kCountdown, now);
  else if (phase_ == Phase::kNone)
    Enter(Phase::kBootRom, now);

  switch (phase_) {
    case Phase::kBootRom:
      // The message that opens the stage counts as a step as well. Three messages give 3 * 100 / 7
      // = 42, and from the seventh on it stays at 100.
      bootRomSteps_ = std::min(bootRomSteps_ + 1, kBootRomSteps);
      stagePercent_ = bootRomSteps_ * 100 / kBootRomSteps;
      break;
    case Phase::kAgent:
      stagePercent_ = std::clamp(percent, 0, 100);
      break;
    case Phase::kCountdown:
      countdown_ = std::atoi(text.c_str() + std::strlen(kCountdownPrefix));
      stagePercent_ = 100;
      break;
    default:
      // Writing stages: "... Complete" comes with 100, the rest with their start.
      stagePercent_ = std::max(stagePercent_, std::clamp(percent, 0, 100));
      break;
  }
}

// Percentages that arrive outside the writing stages are ignored, so they cannot overwrite the
// Boot ROM steps or the countdown.
void PhoneStages::OnProgress(int percent) {
  if (phase_ == Phase::kBootloader || phase_ == Phase::kNfb || phase_ == Phase::kFs)
    stagePercent_ = std::clamp(percent, 0, 100);
}

std::string PhoneStages::StageName() const {
  switch (phase_) {
    case Phase::kBootRom:
      return "Boot ROM";
    case Phase::kAgent:
      return "agent";
    case Phase::kBootloader:
      return "bootloader";
    case Phase::kNfb:
      return "NFB";
    case Phase::kFs:
      return "FS image " + std::to_string(fsIndex_);
    case Phase::kCountdown:
      return "countdown";
    case Phase::kNone:
      break;
  }
  return "";
}

// Adds the shares of the finished stages to the current stage's part of its own. With a bootloader
// of 10 bytes, NFB of 10 and two file system images of 40, the writing stages share 90 points:
// halfway through the second image that is 4 + 6 + 18 + 36 + 18 = 82.
int PhoneStages::Progress() const {
  if (phase_ == Phase::kNone) return 0;
  if (phase_ == Phase::kCountdown) return 100;
  uint64_t fsTotal = 0;
  for (uint64_t b : weights_.fsBytes) fsTotal += b;
  const uint64_t written = weights_.bootloaderBytes + weights_.nfbBytes + fsTotal;
  const double writingShare = 100.0 - kBootRomShare - kAgentShare;
  // With no sizes known the share is 0, which avoids dividing by zero; the fallback further down
  // then takes over.
  auto share = [&](uint64_t bytes) { return written == 0 ? 0.0 : writingShare * double(bytes) / double(written); };
  const double part = stagePercent_ / 100.0;
  double done = 0;
  switch (phase_) {
    case Phase::kBootRom:
      done = kBootRomShare * part;
      break;
    case Phase::kAgent:
      done = kBootRomShare + kAgentShare * part;
      break;
    case Phase::kBootloader:
      done = kBootRomShare + kAgentShare + share(weights_.bootloaderBytes) * part;
      break;
    case Phase::kNfb:
      done = kBootRomShare + kAgentShare + share(weights_.bootloaderBytes) + share(weights_.nfbBytes) * part;
      break;
    case Phase::kFs: {
      done = kBootRomShare + kAgentShare + share(weights_.bootloaderBytes + weights_.nfbBytes);
      // fsIndex_ counts from 1, as Enter raises it on the way in, while the sizes count from 0. An
      // image past the end of the list adds nothing to the sum.
      const size_t index = static_cast<size_t>(fsIndex_ - 1);
      for (size_t i = 0; i < index && i < weights_.fsBytes.size(); ++i) done += share(weights_.fsBytes[i]);
      if (index < weights_.fsBytes.size()) done += share(weights_.fsBytes[index]) * part;
      break;
    }
    default:
      break;
  }
  // Without sizes (or past them) the writing stages still move forward.
  if (written == 0 && phase_ != Phase::kBootRom && phase_ != Phase::kAgent)
    done = kBootRomShare + kAgentShare + writingShare * part;
  // Capped at 99, so that 100 is shown only once the countdown has begun.
  return std::clamp(static_cast<int>(done), 0, 99);
}

std::optional<int> PhoneStages::CountdownSeconds() const {
  if (phase_ != Phase::kCountdown) return std::nullopt;
  return countdown_;
}

// The running stage is timed up to the given end without being closed, so this can be called in
// mid-download and again later.
nlohmann::json PhoneStages::StageTimes(Clock::time_point end) const {
  nlohmann::json times = nlohmann::json::object();
  for (const auto& [key, seconds] : times_) times[key] = seconds;
  if (phase_ != Phase::kNone)
    times[TimeKey(phase_, fsIndex_)] = std::chrono::duration<double>(end - stageStart_).count();
  return times;
}

}  // namespace station
