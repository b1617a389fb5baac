// Status reporting, the plug-in's side: the port registry that leads each
// report of the protocol code (protocol/status_proc.h) to the engine, and so
// the job and host, of its port, translated to the host's codes (ZKM_HOST_*).
#pragma once
#include <cstdint>

#include "protocol/status_proc.h"

class CMTKClass;

// The library's only StatusProc: registry lookup under the registry lock,
// kind translation, delivery through the engine to its job and host.
void EngineStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text);

// registry[port] = engine, under the registry lock; replaces an earlier one.
void RegisterEngine(uint32_t portNumber, CMTKClass* engine);
// Removes the entry only when it still names this engine (an engine being
// destroyed). Under the registry lock, so no report can reach it afterwards.
void UnregisterEngine(uint32_t portNumber, CMTKClass* engine);
