// The download engine: the part of a job that talks to the phone. It keeps
// the job's port and the Download Agent descriptors, loads the package once
// per process, runs the Boot ROM stage and the download, and is what the port
// registry maps each port number to.
#pragma once
#include <cstdint>
#include <string>

#include "payload/payload.h"
#include "platform/framework.h"
#include "plugin/results.h"
#include "transport/port.h"

class CMTKClass : public CObject {
 public:
  CMTKClass() = default;
  ~CMTKClass() override;
  CMTKClass(const CMTKClass&) = delete;
  CMTKClass& operator=(const CMTKClass&) = delete;

  virtual void NotifyStatus(int32_t code, int32_t percent, std::string text);
  virtual void NotifyStatusEx(int32_t code, int32_t percent, std::string text);

  // Loads the package if no job of the process has, then sets up the payload.
  int32_t Prepare();
  void SetPortNumber(int32_t portNumber) { portNumber_ = portNumber; }
  int32_t PortNumber() const { return portNumber_; }
  // Installs the status function, registers under the port number, runs the
  // Boot ROM stage. Always 1: a failed stage shows as a failed download.
  int32_t RunBootRomStage();
  // The download, then the port is closed whatever happened. 1 on success.
  int32_t DownloadAndClose();
  // The code of the last Boot ROM stage or download this engine ran
  // (include/zkm410_results.h); kNoLastResult before the first.
  int32_t LastResult() const { return lastOutcome_.code; }
  // The same with the row it raised and its detail.
  const Outcome& LastOutcome() const { return lastOutcome_; }
  // Leaves the port registry (before the engine goes away).
  void Unregister();

  // The open port of the attached phone; written by the job's Connect.
  PortHandle portHandle = kNoPort;

 private:
  DaPayload payload_{};
  int32_t portNumber_ = 0;
  Outcome lastOutcome_;
  // The Boot ROM stage of the attached phone failed: its download does not
  // talk to an agent that was never started, and the stage's outcome stands.
  bool bootRomFailed_ = false;
};

template <class T>
class CMTKClassEx : public CMTKClass {
 public:
  ~CMTKClassEx() override { Unregister(); }
  void SetOwner(T owner) { owner_ = owner; }

  void NotifyStatus(int32_t code, int32_t percent, std::string text) override {
    if (owner_ != nullptr) owner_->ReportStatus(code, percent, text.c_str());
  }
  void NotifyStatusEx(int32_t code, int32_t percent, std::string text) override {
    if (owner_ != nullptr) owner_->ReportStatusEx(code, percent, text.c_str());
  }

 private:
  T owner_{};
};

// The once-per-process package load, under the module lock.
int32_t LoadPackageOnce();
