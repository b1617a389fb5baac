/*
 * Holds the status function in an atomic; one load serves both the null check and the call.
 */
#include "protocol/status_proc.h"

std::atomic<StatusProc> g_pfnStatus{nullptr};

void SetStatusProc(StatusProc proc) { g_pfnStatus.store(proc); }

void SendStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text) {
  StatusProc proc = g_pfnStatus.load();
  if (proc != nullptr) proc(port, kind, percent, text != nullptr ? text : "");
}
