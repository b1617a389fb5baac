#include "platform/memory.h"

#include <windows.h>

#include <new>

namespace platform {

// Committed pages from the system arrive zero-filled. Large pages need a
// privilege a factory host does not hold, so these are ordinary ones.
LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  void* p = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  mapped_ = size;
}

void LargeBuffer::Release() noexcept {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace platform
