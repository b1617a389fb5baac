// Status reporting: the module status function that all protocol code
// reports through, its kind table, and the port registry that leads each
// report to the engine (and so the job and host) of its port.
#pragma once
#include <atomic>
#include <cstdint>

class CMTKClass;

using StatusProc = void (*)(uint32_t port, uint32_t kind, int32_t percent, const char* text);

enum StatusKind : uint32_t {
  StatusComplete = 0,
  StatusError = 1,
  StatusProgress = 3,
  StatusStep = 4,
  StatusMessage = 5,
};

enum HostCode : int32_t {
  HostProgress = 1,
  HostMessage = 2,
  HostError = 3,
  HostRunFinished = 16,
};

// Null until the first engine enters the Boot ROM stage.
extern std::atomic<StatusProc> g_pfnStatus;

void SetStatusProc(StatusProc proc);

// What protocol code calls: forwards to g_pfnStatus when it is set, else drops.
void SendStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text);

// The library's only StatusProc: registry lookup under the registry lock,
// kind translation, delivery through the engine to its job and host.
void EngineStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text);

// registry[port] = engine, under the registry lock; replaces an earlier one.
void RegisterEngine(uint32_t portNumber, CMTKClass* engine);
// Removes the entry only when it still names this engine (an engine being
// destroyed). Under the registry lock, so no report can reach it afterwards.
void UnregisterEngine(uint32_t portNumber, CMTKClass* engine);
