// Module-wide values the host sets before any job runs.
#pragma once
#include <cstdint>
#include <string>

#include "platform/lock.h"

// Stored parameter 20 (21 until set); nothing in the library reads it.
int32_t StoredParameter20();
void SetStoredParameter20(int32_t value);

std::string PackagePath();
void SetPackagePath(const std::string& path);

// The module lock: initialised by PreviousLoad, never deleted.
platform::CriticalSection& ModuleLock();
