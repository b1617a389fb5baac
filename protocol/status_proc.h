// The road by which protocol and NAND code report status: the module status
// function g_pfnStatus and the kinds of report. The code that talks to the
// phone knows nothing of jobs or hosts; the plug-in installs its EngineStatus
// here (plugin/status.h), which leads each report to the job of its port.
#pragma once
#include <atomic>
#include <cstdint>

using StatusProc = void (*)(uint32_t port, uint32_t kind, int32_t percent, const char* text);

enum StatusKind : uint32_t {
  StatusComplete = 0,
  StatusError = 1,
  StatusProgress = 3,
  StatusStep = 4,
  StatusMessage = 5,
};

// Null until the first engine enters the Boot ROM stage.
extern std::atomic<StatusProc> g_pfnStatus;

void SetStatusProc(StatusProc proc);

// What protocol code calls: forwards to g_pfnStatus when it is set, else drops.
void SendStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text);
