#include "fuzz/nand/image_runs.h"

#include <algorithm>
#include <cstring>

#include <sanitizer/asan_interface.h>

namespace fuzzimage {
namespace {

constexpr uint8_t kMark0 = 0xE5;
constexpr uint8_t kMark1 = 0x7A;
constexpr size_t kMarkBytes = 5;

bool MarkAt(const uint8_t* in, size_t size, size_t i) {
  return i + kMarkBytes <= size && in[i] == kMark0 && in[i + 1] == kMark1;
}

// Hands each piece of the input to `literal(pointer, count)` or
// `run(value, count)`, in order.
template <class Literal, class Run>
void ForEachPiece(const uint8_t* in, size_t size, Literal literal, Run run) {
  size_t i = 0;
  while (i < size) {
    if (MarkAt(in, size, i)) {
      run(in[i + 2], (size_t{in[i + 3]} | size_t{in[i + 4]} << 8) + 1);
      i += kMarkBytes;
      continue;
    }
    size_t j = i + 1;
    while (j < size && !MarkAt(in, size, j)) ++j;
    literal(in + i, j - i);
    i = j;
  }
}

}  // namespace

Image ExpandRuns(const uint8_t* input, size_t size) {
  size_t total = 0;
  auto grow = [&total](size_t n) { total = std::min(kMaxImageBytes, total + n); };
  ForEachPiece(
      input, size, [&](const uint8_t*, size_t n) { grow(n); }, [&](uint8_t, size_t n) { grow(n); });

  // Allocating each image afresh costs more than the writer's whole run:
  // blocks this large come straight from the kernel, page faults and all.
  static uint8_t* const block = new uint8_t[kMaxImageBytes];
  uint8_t* const start = block + (kMaxImageBytes - total);
  ASAN_UNPOISON_MEMORY_REGION(block, kMaxImageBytes);
  ASAN_POISON_MEMORY_REGION(block, static_cast<size_t>(start - block) & ~size_t{7});
  Image image;
  image.size = total;
  image.bytes = total == 0 ? nullptr : start;
  size_t at = 0;
  ForEachPiece(
      input, size,
      [&](const uint8_t* p, size_t n) {
        n = std::min(n, total - at);
        std::memcpy(start + at, p, n);
        at += n;
      },
      [&](uint8_t v, size_t n) {
        n = std::min(n, total - at);
        std::memset(start + at, v, n);
        at += n;
      });
  return image;
}

}  // namespace fuzzimage
