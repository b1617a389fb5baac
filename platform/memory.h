// Large zero-filled byte buffers for whole-file reads. Where the system offers
// it the buffer is backed by large pages, so filling a 64 MiB package costs a
// few dozen page faults instead of one per 4 KiB page.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Zero-filled; throws std::bad_alloc when the system has no room for it.
  explicit LargeBuffer(size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes the system handed out, 0 for none
};

}  // namespace platform
