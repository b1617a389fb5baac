// Where the package reader takes the package's bytes from: a package already
// in memory, or the file itself, read piece by piece straight into the
// catalogue's records (no copy of the whole file is ever held).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

struct NandGeometry;

class PackageSource {
 public:
  virtual ~PackageSource() = default;
  uint64_t Size() const { return size_; }
  // Copies [offset, offset + count) to out; the caller stays within Size().
  // Bytes a file no longer holds (it shrank since it was sized) read as zero.
  virtual void Read(uint64_t offset, uint8_t* out, size_t count) = 0;
  // Appends [offset, offset + count) to out (whose capacity the caller has
  // reserved): the bytes land in place without being written twice.
  virtual void Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out);
  // Appends `length` data bytes of the raw NAND area at `offset` to out (whose
  // capacity the caller has reserved), leaving out the spare bytes; the area
  // (RawBytesForData) lies within Size(). Like Append, the record is written
  // once: never zero-filled first and read over.
  virtual void AppendPageData(const NandGeometry& geometry, uint64_t offset, uint32_t length,
                              std::vector<uint8_t>& out);

 protected:
  explicit PackageSource(uint64_t size) : size_(size) {}

 private:
  uint64_t size_;
};

class MemorySource final : public PackageSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : PackageSource(bytes.size()), bytes_(bytes) {}
  void Read(uint64_t offset, uint8_t* out, size_t count) override;
  void Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out) override;
  void AppendPageData(const NandGeometry& geometry, uint64_t offset, uint32_t length,
                      std::vector<uint8_t>& out) override;

 private:
  std::span<const uint8_t> bytes_;
};

// Over an open file of the given size; the file stays the caller's.
class FileSource final : public PackageSource {
 public:
  FileSource(std::FILE* file, uint64_t size) : PackageSource(size), file_(file) {}
  void Read(uint64_t offset, uint8_t* out, size_t count) override;

 private:
  std::FILE* file_;
  uint64_t position_ = UINT64_MAX;  // where the next read starts without a seek
};
