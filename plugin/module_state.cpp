/*
 * Keeps module-wide values behind accessors: parameter 20 is a lone atomic, the package path has
 * its own mutex and is returned by copy, and the module lock is lent by reference.
 */
#include "plugin/module_state.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<int32_t> g_parameter20{21};
std::mutex g_pathMutex;
std::string g_packagePath;
platform::CriticalSection g_moduleLock;
}  // namespace

int32_t StoredParameter20() { return g_parameter20.load(); }
void SetStoredParameter20(int32_t value) { g_parameter20.store(value); }

std::string PackagePath() {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  return g_packagePath;
}

void SetPackagePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_packagePath = path;
}

platform::CriticalSection& ModuleLock() { return g_moduleLock; }
