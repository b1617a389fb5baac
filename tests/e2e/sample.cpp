/*
 * Builds the sample package from one set of options, as a file written once per process and again
 * in memory to look up physical blocks. The two agree only while the environment variable stays
 * unchanged between calls.
 */
#include "e2e/sample.h"

#include <cstdlib>
#include <stdexcept>

#include "e2e/host_harness.h"

namespace e2e {

namespace {
constexpr uint32_t kFsImageType = 10;
constexpr size_t kDataBlockCountOffset = 12;
constexpr size_t kEntryWordsOffset = 48;
constexpr uint32_t kEntryBlockShift = 8;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("sample FS image too short");
  // Widened before shifting: a byte of 0x80 or more shifted by 24 would overflow int.
  return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
}  // namespace

zkmpkg::SampleOptions SampleOptionsForTests() {
  zkmpkg::SampleOptions o = zkmpkg::SmallPageSample();
  o.reserveBlocks = 6;  // two blocks per pool for replacements in both regions, besides the table block
  const char* variant = std::getenv(kSampleVariant);
  o.remapRegion0 = variant != nullptr && std::string(variant) == "remap";
  return o;
}

const std::string& SamplePackagePath() {
  // Must come before path, whose initialiser writes into it; if that throws, the next call tries
  // again.
  static TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.File("sample.pkg");
    std::string why;
    if (!zkmpkg::WriteSamplePackage(p, SampleOptionsForTests(), &why))
      throw std::runtime_error("cannot write the sample package: " + why);
    return p;
  }();
  return path;
}

std::vector<uint32_t> FsDataBlocks(uint32_t d) {
  const zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(SampleOptionsForTests());
  std::vector<uint32_t> blocks;
  for (const zkmpkg::SampleImage& image : sample.images) {
    if (image.type != kFsImageType) continue;
    if (d >= Le32(image.data, kDataBlockCountOffset)) throw std::runtime_error("sample FS image has too few blocks");
    // For d = 1 the word is at offset 52; a value of 0x1203 gives block 0x12.
    blocks.push_back(Le32(image.data, kEntryWordsOffset + 4 * d) >> kEntryBlockShift);
  }
  return blocks;
}

}  // namespace e2e
