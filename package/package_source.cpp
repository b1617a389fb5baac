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

namespace {
// Appends the data bytes of whole pages, then of the last partial one, from a
// raw area that holds them (pages of pageSize data and spareSize spare bytes).
void AppendData(const NandGeometry& g, const uint8_t* from, uint32_t length, std::vector<uint8_t>& out) {
  for (; length >= g.pageSize; length -= g.pageSize, from += g.pageSize + g.spareSize)
    out.insert(out.end(), from, from + g.pageSize);
  out.insert(out.end(), from, from + length);
}
}  // namespace

void PackageSource::AppendPageData(const NandGeometry& g, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
  if (g.pageSize == 0) return;
  const uint32_t pageBytes = g.pageSize + g.spareSize;
  const uint32_t pagesPerChunk = std::max<uint32_t>(1, static_cast<uint32_t>(kPageChunkBytes / pageBytes));
  // Through a chunk that stays in the cache, as Append does.
  std::vector<uint8_t> chunk(
      static_cast<size_t>(std::min<uint64_t>(RawBytesForData(g, length), uint64_t{pagesPerChunk} * pageBytes)));
  uint32_t left = length;
  while (left > 0) {
    const uint32_t pages = std::min(pagesPerChunk, (left + g.pageSize - 1) / g.pageSize);
    const uint32_t data = std::min(left, pages * g.pageSize);
    const uint64_t raw = RawBytesForData(g, data);
    Read(offset, chunk.data(), raw);
    AppendData(g, chunk.data(), data, out);
    offset += uint64_t{pages} * pageBytes;
    left -= data;
  }
}

void MemorySource::Read(uint64_t offset, uint8_t* out, size_t count) {
  if (count != 0) std::memcpy(out, bytes_.data() + offset, count);
}

void MemorySource::Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out) {
  out.insert(out.end(), bytes_.data() + offset, bytes_.data() + offset + count);
}

void MemorySource::AppendPageData(const NandGeometry& g, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
  if (g.pageSize != 0 && length != 0) AppendData(g, bytes_.data() + offset, length, out);
}

void FileSource::Read(uint64_t offset, uint8_t* out, size_t count) {
  if (count == 0) return;
  size_t got = 0;
  if (offset == position_ || platform::SeekTo(file_, static_cast<long long>(offset)) == 0)
    got = std::fread(out, 1, count, file_);
  position_ = got == count ? offset + count : UINT64_MAX;
  std::memset(out + got, 0, count - got);
}
