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
  // Allocating each image afresh costs more than the writer's whole run:
  // blocks this large come straight from the kernel, page faults and all.
  static uint8_t* const block = new uint8_t[kMaxImageBytes];
  ASAN_UNPOISON_MEMORY_REGION(block, kMaxImageBytes);
  size_t at = 0;
  ForEachPiece(
      input, size,
      [&](const uint8_t* p, size_t n) {
        n = std::min(n, kMaxImageBytes - at);
        std::memcpy(block + at, p, n);
        at += n;
      },
      [&](uint8_t v, size_t n) {
        n = std::min(n, kMaxImageBytes - at);
        std::memset(block + at, v, n);
        at += n;
      });
  // The sanitizer can poison from any byte on to the end of a granule, so
  // the image's last byte is the last one that may be read.
  ASAN_POISON_MEMORY_REGION(block + at, kMaxImageBytes - at);
  return Image{at == 0 ? nullptr : block, at};
}

}  // namespace fuzzimage
