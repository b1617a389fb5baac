// The FS writer target's inputs are FS images written short: an image is
// mostly long runs of one byte (blank pages are all 0xFF), and a fuzzer
// mutating a 70 KB input spends its time moving bytes, not finding paths.
// In an input, the five bytes E5 7A v c0 c1 stand for c + 1 bytes of value v
// (c = c0 | c1 << 8, up to 65536 bytes); every other byte stands for itself,
// an E5 7A too short for a whole mark included. fuzz/nand/image_runs.py
// writes an image in this form.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzzimage {

// The longest image an input may stand for; the runs past it are cut off.
// Two blocks of 64 pages of 2048 + 64 bytes fit (a header block and a data
// block), so both page sizes are in reach.
constexpr size_t kMaxImageBytes = 288u << 10;

struct Image {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// The image starts where one heap block of kMaxImageBytes starts, and the
// block's bytes after the image are poisoned, so a read outside the image is
// caught at its first byte either way. The block is reused: the image stays
// valid until the next call.
Image ExpandRuns(const uint8_t* input, size_t size);

}  // namespace fuzzimage
