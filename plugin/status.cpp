#include "plugin/status.h"

#include <string>
#include <unordered_map>

#include "include/zkm410.h"
#include "platform/lock.h"
#include "plugin/engine.h"

namespace {
// Port number -> engine of that port; the lock is held from each lookup until
// the host has taken the report, so reports reach the host one at a time.
std::unordered_map<uint32_t, CMTKClass*> g_portRegistry;
platform::RecursiveCriticalSection g_registryLock;

constexpr uint32_t kPortKeyMask = 0xFF;
}  // namespace

void RegisterEngine(uint32_t portNumber, CMTKClass* engine) {
  std::lock_guard<platform::RecursiveCriticalSection> lock(g_registryLock);
  g_portRegistry[portNumber] = engine;
}

void UnregisterEngine(uint32_t portNumber, CMTKClass* engine) {
  std::lock_guard<platform::RecursiveCriticalSection> lock(g_registryLock);
  auto it = g_portRegistry.find(portNumber);
  if (it != g_portRegistry.end() && it->second == engine) g_portRegistry.erase(it);
}

void EngineStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text) {
  std::lock_guard<platform::RecursiveCriticalSection> lock(g_registryLock);
  auto it = g_portRegistry.find(port & kPortKeyMask);
  if (it == g_portRegistry.end()) return;
  CMTKClass* engine = it->second;
  switch (kind) {
    case StatusComplete:
      engine->NotifyStatus(ZKM_HOST_MESSAGE, 100, "Download Complete");
      break;
    case StatusError:
      engine->NotifyStatus(ZKM_HOST_ERROR, 0, "Error");
      break;
    case StatusProgress:
      engine->NotifyStatus(ZKM_HOST_PROGRESS, percent, "");
      break;
    case StatusStep:
    case StatusMessage:
      engine->NotifyStatus(ZKM_HOST_MESSAGE, percent, text != nullptr ? text : "");
      break;
    default:
      break;  // 2, and 6 and above: nothing is sent
  }
}
