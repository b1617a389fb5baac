// The Win32 critical sections behind platform/lock.h.
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace platform {
namespace {
CRITICAL_SECTION* Native(unsigned char* storage) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage)); }
}  // namespace

static_assert(sizeof(CRITICAL_SECTION) <= Win32CriticalSection::kStorageBytes, "critical section storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(void*), "critical section storage misaligned");

Win32CriticalSection::Win32CriticalSection() { ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

// Never deleted: the module-wide locks live until the process ends, and a
// thread may still hold one while the library is torn down.
Win32CriticalSection::~Win32CriticalSection() = default;

void Win32CriticalSection::lock() { ::EnterCriticalSection(Native(storage_)); }
void Win32CriticalSection::unlock() { ::LeaveCriticalSection(Native(storage_)); }

}  // namespace platform
