// Why a port cannot work right now while its job waits for a phone: the
// bridge port is used by another program, the serial device cannot be
// opened. Set by the port's open, cleared once it opens or listens again;
// read from any thread (ZkmPortProblem).
#pragma once
#include <cstddef>
#include <cstdint>

enum PortProblemKind : int32_t {
  kNoPortProblem = 0,
  kPortBusy = 1,       // used by another program
  kPortDenied = 2,     // permission denied
  kPortOpenFailed = 3  // any other open or listen failure
};

void SetPortProblem(uint32_t portNumber, PortProblemKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ClearPortProblem(uint32_t portNumber);
// The kind (0 none) and its one-line text, cut to fit; port numbers outside
// 41..56 have none.
PortProblemKind GetPortProblem(uint32_t portNumber, char* text, size_t size);
