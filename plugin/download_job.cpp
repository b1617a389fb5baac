#include "plugin/download_job.h"

#include <cstdio>

#include "base/trace.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/stop.h"
#include "plugin/results.h"
#include "plugin/status.h"

namespace {
constexpr uint32_t kBaudRate = 19200;
constexpr uint32_t kPollIntervalMs = 10;
constexpr int kCountdownSeconds = 80;
constexpr uint32_t kCountdownStepMs = 1000;
}  // namespace

CDllInterface::~CDllInterface() {
  stopFlag_.store(1);
  host_ = nullptr;
}

int CDllInterface::SetHostCallback(CHostCallback* host) {
  if (host == nullptr) return 0;
  host_ = host;
  return 1;
}

int CDllInterface::ReportStatus(int code, int percent, const char* text) {
  CHostCallback* host = host_;
  if (host == nullptr) return 0;
  return platform::Guarded([&] { return host->OnStatus(code, percent, text); });
}

int CDllInterface::ReportStatusEx(int code, int percent, const char* text) {
  CHostCallback* host = host_;
  if (host == nullptr) return 0;
  return platform::Guarded([&] { return host->OnStatusEx(code, percent, text); });
}

CBizDownload::CBizDownload(int32_t portIndex) : portIndex_(portIndex), portNumber_(portIndex + kPortNumberOffset) {
  if (GetTransportMode() == kBridgeMode) BridgeSlotInit(static_cast<uint32_t>(portNumber_));
  ResetLastResult(portIndex_);
}

CBizDownload::~CBizDownload() {
  // No report may reach an engine that is going away.
  engine_.Unregister();
  // A port still held (Connect without Download) is closed; in bridge mode
  // the slot's sockets are released so a new job on this port can listen.
  if (engine_.portHandle != kNoPort) PortClose(&engine_.portHandle);
  engine_.portHandle = kNoPort;
  if (GetTransportMode() == kBridgeMode) BridgeSlotRelease(static_cast<uint32_t>(portNumber_));
}

int CBizDownload::Initialize(int) {
  const trace::PortScope tracePort(portIndex_);
  return platform::Guarded([&] {
    stopFlag_.store(0);
    timerRunning_ = 0;
    engine_.SetOwner(this);
    engine_.Prepare();
    return 1;
  });
}

// Every wait of Connect and Download, at the port or in a pause, gives up
// once Stop is called; their trace lines carry the port index.
int CBizDownload::Connect() {
  const trace::PortScope tracePort(portIndex_);
  const platform::StopScope stop(&stopFlag_);
  return platform::Guarded([&] { return ConnectBody(); });
}

int CBizDownload::ConnectBody() {
  // A port still held from an earlier Connect is closed before a new one is
  // stored (in bridge mode it would otherwise keep the slot connected).
  if (engine_.portHandle != kNoPort) {
    PortClose(&engine_.portHandle);
    engine_.portHandle = kNoPort;
  }
  const uint32_t port = static_cast<uint32_t>(portNumber_);

  // Phase A: wait until the previous phone's port has gone.
  while (stopFlag_.load() == 0) {
    PortHandle probe = kNoPort;
    const int32_t opened = PortOpen(&probe, kBaudRate, port);
    PortClose(&probe);
    if (opened != PORT_OK) break;
    platform::Pause(kPollIntervalMs);
  }
  // Phase B: wait for the next phone's port.
  while (stopFlag_.load() == 0) {
    PortHandle handle = kNoPort;
    if (PortOpen(&handle, kBaudRate, port) != PORT_OK) {
      PortClose(&handle);
      platform::Pause(kPollIntervalMs);
      continue;
    }
    engine_.portHandle = handle;
    engine_.SetPortNumber(portNumber_);
    engine_.RunBootRomStage();
    StoreLastResult(portIndex_, engine_.LastOutcome());
    break;
  }
  ReportStatus(ZKM_HOST_RUN_FINISHED, 0, "");
  return 1;
}

int CBizDownload::IsSupported(int type, int) { return (type == 0 || type == 1 || type == 3) ? 1 : 0; }

int CBizDownload::Download() {
  const trace::PortScope tracePort(portIndex_);
  const platform::StopScope stop(&stopFlag_);
  const int downloaded = platform::Guarded([&] { return engine_.DownloadAndClose(); });
  StoreLastResult(portIndex_, engine_.LastOutcome());
  if (downloaded == 0) return 0;
  // The download itself succeeded: whatever happens in the countdown, answer
  // 1. A Stop ends the countdown early.
  platform::Guarded([&] {
    char text[64];
    for (int n = kCountdownSeconds; n >= 1 && stopFlag_.load() == 0; --n) {
      // The host shows this text as it stands ("sec.." included).
      std::snprintf(text, sizeof text, "Waiting for Reset %d sec..", n);
      ReportStatus(ZKM_HOST_MESSAGE, 100, text);
      platform::Pause(kCountdownStepMs);
    }
    return 1;
  });
  return 1;
}

int CBizDownload::Stop() {
  stopFlag_.store(1);
  return 1;
}

int CBizDownload::Timer(int action) {
  switch (action) {
    case 0:
      timerRunning_ = 1;
      timerStart_ = platform::TickCount();
      return 1;
    case 1:
      timerRunning_ = 0;
      return 1;
    default:
      return 0;
  }
}
