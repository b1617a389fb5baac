#include "platform/memory.h"

#include <sys/mman.h>

#include <new>

namespace platform {

namespace {

// The large page size of x86-64 and arm64 Linux. Buffers below it gain
// nothing from large pages and come from the ordinary allocator.
constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kLargePage) {
    data_ = new uint8_t[size]();
    return;
  }
  if (size > SIZE_MAX - 2 * kLargePage) throw std::bad_alloc();
  // Map one large page more than needed, then trim the head and tail so the
  // buffer starts on a large-page boundary: only whole aligned large pages
  // can be backed by one.
  const size_t length = RoundUp(size, kLargePage);
  const size_t span = length + kLargePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kLargePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t tail = span - (aligned - start) - length;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint; refusal is harmless
#endif
  data_ = reinterpret_cast<uint8_t*>(aligned);
  mapped_ = length;
}

void LargeBuffer::Release() noexcept {
  if (mapped_ != 0)
    ::munmap(data_, mapped_);
  else
    delete[] data_;
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace platform
