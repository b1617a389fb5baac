/*
 * Runs simulated phones one after another on a worker thread and queues a verdict for each. Start
 * loads the package and the replay transcript before it creates the thread; Run then waits for a
 * session, lets RunPhone play and judge it, and publishes the result. WaitVerdict takes verdicts
 * from the queue on the caller's side, and Stop sets a flag and joins the worker.
 */
#include "sim/phone_sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/link.h"
#include "sim/package_view.h"
#include "sim/transcript.h"

namespace zkmsim {
namespace {

constexpr int kFlushAfterResetMs = 3000;     // for the host to take the last answer
constexpr int kHostCloseAfterResetMs = 500;  // the host usually lets go at once
constexpr uint64_t kDefaultDownloadBytes = 300000;

}  // namespace

std::string PhoneVerdict::Summary() const {
  std::string s = "phone " + std::to_string(phoneNumber) + ": " + (good ? "GOOD" : "BAD") +
                  (downloadCompleted ? " completed" : " not completed") +
                  " stage=" + (lastStage.empty() ? "-" : lastStage);
  for (const auto& p : problems) s += "\n  " + p;
  return s;
}

// The mutex guards pending and finished, while stop is atomic because the worker looks at it
// without the lock. The configuration, package and replay data are filled before the thread
// starts, and the worker reads them without locking.
struct PhoneSimulator::Impl {
  PhoneConfig config;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<PhoneVerdict> pending;
  bool finished = false;

  bool haveExpectation = false;
  PackageExpectation expected;
  std::string packageError;
  std::vector<TranscriptLine> replay;
  std::string replayError;

  void Publish(PhoneVerdict v) {
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back(std::move(v));
    cv.notify_all();
  }

  // Load errors are only stored here; RunPhone puts them into the verdicts.
  void Prepare() {
    if (!config.packagePath.empty())
      haveExpectation = LoadPackageExpectation(config.packagePath, expected, packageError);
    if (!config.replayPath.empty()) LoadTranscript(config.replayPath, replay, replayError);
  }

  DeviceSettings Settings() const {
    DeviceSettings s;
    s.powerKeyLatched = config.powerKeyLatched;
    s.clockBusyForever = config.clockBusyForever;
    s.stopTable1After = config.stopTable1After;
    if (config.nfbLayoutPreset && haveExpectation) s.presetLayout = expected.layout;
    return s;
  }

  PhoneVerdict RunPhone(uint32_t number, PhoneLink& link) {
    SessionReport report;
    TranscriptWriter transcript;
    // Stays null when no transcript is wanted or the file cannot be opened. In the second case the
    // session still runs, but the reported problem makes the verdict BAD.
    TranscriptWriter* recording = nullptr;
    if (!config.transcriptPath.empty()) {
      const std::string path = TranscriptPathFor(config.transcriptPath, number);
      if (transcript.Open(path, "zkm-phone-sim transcript, port index " + std::to_string(config.portIndex) +
                                    ", phone " + std::to_string(number)))
        recording = &transcript;
      else
        report.Problem("cannot write the transcript " + path);
    }
    if (!config.replayPath.empty()) {
      if (!replayError.empty())
        report.Problem(replayError);
      else
        RunReplay(link, replay, recording, stop, report);
    } else {
      // The size estimate given to the fault plan: a package of 5000000 bytes makes it 5300000,
      // and without a loaded package it is 300000.
      const uint64_t expectedBytes =
          haveExpectation ? kDefaultDownloadBytes + expected.fileBytes : kDefaultDownloadBytes;
      PhoneFaults faults(config.faults, number, expectedBytes);
      RunDevice(link, Settings(), faults, recording, stop, report);
    }
    // The phone resets: it lets the host take its last answer, then goes away.
    if (report.completed) {
      // Flushing has to come before Disconnect, or the host could miss the last answer.
      link.Flush(kFlushAfterResetMs);
      link.WaitHostClose(kHostCloseAfterResetMs);
    }
    link.Disconnect();

    PhoneVerdict v;
    v.phoneNumber = number;
    v.downloadCompleted = report.completed;
    v.lastStage = report.lastStage;
    v.problems = report.problems;
    if (report.silent) v.problems.push_back("the agent went silent at " + report.lastStage + " (fault)");
    if (report.dropped)
      v.problems.push_back("the phone dropped the line after " + std::to_string(report.bytes) + " bytes (fault)");
    // Only a completed session of the phone's own agent is compared with the package. If the
    // package could not be loaded, its error becomes a problem, so the phone is not reported GOOD
    // unverified.
    if (report.completed && config.replayPath.empty() && !config.packagePath.empty()) {
      if (haveExpectation)
        VerifyDownload(expected, report.nand, v.problems);
      else
        v.problems.push_back(packageError);
    }
    // Names the stage only when no fault already explains the early end.
    if (!report.completed && !report.silent && !report.dropped)
      v.problems.push_back("the download ended at " +
                           (report.lastStage.empty() ? std::string("the start") : report.lastStage));
    // Computed last, since each check above may have added a problem.
    v.good = report.completed && v.problems.empty();
    return v;
  }

  void Run(uint32_t phones) {
    try {
      // With phones at 0 the loop has no upper bound and ends through stop or a missing link. The
      // replug delay applies from the second phone on.
      for (uint32_t number = 1; phones == 0 || number <= phones; ++number) {
        if (number > 1 && !SleepUnlessStopped(config.replugDelayMs, stop)) break;
        std::unique_ptr<PhoneLink> link = AwaitSession(config, stop);
        if (!link) break;
        Publish(RunPhone(number, *link));
      }
    } catch (const std::exception& e) {
      // This verdict keeps phone number 0, as it belongs to the simulator and not to one phone.
      PhoneVerdict v;
      v.problems.push_back(std::string("the simulator cannot go on: ") + e.what());
      Publish(std::move(v));
    }
    // Set after the last Publish, so a waiter that sees finished also finds every queued verdict.
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    cv.notify_all();
  }
};

PhoneSimulator::PhoneSimulator(PhoneConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

PhoneSimulator::~PhoneSimulator() { Stop(); }

void PhoneSimulator::Start(uint32_t phones) {
  // The thread stays joinable until Stop joins it, so a second Start does nothing before then,
  // even if all phones are done.
  if (impl_->thread.joinable()) return;
  impl_->stop = false;
  impl_->finished = false;
  impl_->Prepare();
  impl_->thread = std::thread([this, phones] { impl_->Run(phones); });
}

void PhoneSimulator::Stop() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Also releases waiters when Start was never called.
  impl_->finished = true;
  impl_->cv.notify_all();
}

bool PhoneSimulator::WaitVerdict(PhoneVerdict& out, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The condition covers wakeups without news and verdicts queued before the call. Verdicts still
  // pending after the end are handed out before false is returned.
  impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return !impl_->pending.empty() || impl_->finished; });
  if (impl_->pending.empty()) return false;
  out = impl_->pending.front();
  impl_->pending.pop_front();
  return true;
}

}  // namespace zkmsim
