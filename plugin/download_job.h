// The per-port download job the host drives through CInterfaceTemplate.
#pragma once
#include <atomic>
#include <cstdint>

#include "include/zkm410.h"
#include "plugin/engine.h"

class CDllInterface : public CInterfaceTemplate {
 public:
  CDllInterface() = default;
#if defined(_WIN32) && !defined(_MSC_VER)
  ~CDllInterface();  // slot 0 of the concrete job destroys (include/zkm410.h)
#else
  ~CDllInterface() override;
#endif

  // 0 for a null object, else stores it and answers 1.
  int SetHostCallback(CHostCallback* host);
  // Straight to the host's OnStatus / OnStatusEx; 0 without a host or when
  // the host's operation throws or faults.
  int ReportStatus(int code, int percent, const char* text);
  int ReportStatusEx(int code, int percent, const char* text);

 protected:
  // 1 = stopped or not yet initialised, 0 = running. Stop writes it from
  // another thread while Connect polls it.
  std::atomic<int32_t> stopFlag_{1};
  CHostCallback* host_ = nullptr;
};

class CBizDownload : public CDllInterface {
 public:
  static constexpr int32_t kPortNumberOffset = 40;

  explicit CBizDownload(int32_t portIndex);
#if defined(_WIN32) && !defined(_MSC_VER)
  ~CBizDownload();
  // Slot 0: destroys the job; bit 0 of flags also frees it (plugin/win32/).
  void* ScalarDeletingDestructor(unsigned int flags) override;
#else
  ~CBizDownload() override;
#endif

  int Initialize(int reserved) override;
  int Connect() override;
  int IsSupported(int type, int reserved) override;
  int Download() override;
  int Stop() override;
  int Timer(int action) override;

  int32_t PortIndex() const { return portIndex_; }
  int32_t PortNumber() const { return portNumber_; }
  bool TimerRunning() const { return timerRunning_ != 0; }
  uint32_t TimerStart() const { return timerStart_; }
  CMTKClassEx<CBizDownload*>& Engine() { return engine_; }

 private:
  int ConnectBody();

  CMTKClassEx<CBizDownload*> engine_;
  int32_t portIndex_;
  int32_t portNumber_;
  uint32_t timerStart_ = 0;
  int32_t timerRunning_ = 0;
};
