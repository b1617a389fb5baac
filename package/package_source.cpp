#include "package/package_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "package/package_reader.h"
#include "platform/file.h"

namespace {
// Pages read at a time when the spare bytes are left out on the way.
constexpr size_t kPageChunkBytes = 1u << 20;
}  // namespace

void PackageSource::Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out) {
  // Through a small buffer that stays in the cache, rather than zeroing the
  // record first and reading over it.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(count, kPageChunkBytes)));
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, chunk.size()));
    Read(offset, chunk.data(), n);
    out.insert(out.end(), chunk.data(), chunk.data() + n);
    offset += n;
    count -= n;
  }
}

void PackageSource::ReadPageData(const NandGeometry& g, uint64_t offset, uint32_t length, uint8_t* out) {
  const uint32_t pageBytes = g.pageSize + g.spareSize;
  const uint32_t pagesPerChunk = std::max<uint32_t>(1, static_cast<uint32_t>(kPageChunkBytes / pageBytes));
  std::vector<uint8_t> chunk;
  uint32_t left = length;
  while (left > 0) {
    const uint32_t pages = std::min(pagesPerChunk, (left + g.pageSize - 1) / g.pageSize);
    const uint32_t data = std::min(left, pages * g.pageSize);
    const uint64_t raw = RawBytesForData(g, data);
    chunk.resize(raw);
    Read(offset, chunk.data(), raw);
    CopyPageData(g, chunk, data, out);
    offset += uint64_t{pages} * pageBytes;
    out += data;
    left -= data;
  }
}

void MemorySource::Read(uint64_t offset, uint8_t* out, size_t count) {
  if (count != 0) std::memcpy(out, bytes_.data() + offset, count);
}

void MemorySource::Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out) {
  out.insert(out.end(), bytes_.data() + offset, bytes_.data() + offset + count);
}

void MemorySource::ReadPageData(const NandGeometry& g, uint64_t offset, uint32_t length, uint8_t* out) {
  CopyPageData(g, bytes_.subspan(offset, RawBytesForData(g, length)), length, out);
}

void FileSource::Read(uint64_t offset, uint8_t* out, size_t count) {
  if (count == 0) return;
  size_t got = 0;
  if (offset == position_ || platform::SeekTo(file_, static_cast<long long>(offset)) == 0)
    got = std::fread(out, 1, count, file_);
  position_ = got == count ? offset + count : UINT64_MAX;
  std::memset(out + got, 0, count - got);
}
