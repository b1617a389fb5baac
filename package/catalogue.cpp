/*
 * Sorts the records of a firmware package into the download slots by record type.
 * LoadImageCatalogue reads the package into imageCatalogue, DistributeImages assigns a local set
 * of slots, and the slots found filled are then copied to the caller. A slot points at its
 * record's bytes without copying them, so imageCatalogue must stay unchanged while slots are in
 * use. DownloadSlotsReady checks the module-wide slots before a download.
 */
#include "package/catalogue.h"

#include <cstdio>
#include <limits>

#include "package/package_reader.h"
#include "package/slot_distribution.h"

std::vector<ImageRecord> imageCatalogue;
ImageSlot bootloaderImage1;
ImageSlot bootloaderImage2;
ImageSlot nfbImage1;
ImageSlot nfbImage2;
ImageSlot nfbImage3;
ImageSlot fsImages[kFsImageSlots];
const uint32_t fsImageAddresses[kFsImageAddressCount] = {0x03000000, 0x06400000};
uint32_t fsImageCount = 0;

namespace {

bool Present(const ImageSlot& s) { return s.data != nullptr && s.length != 0; }

bool Fail(std::string* why, const char* fmt, auto... args) {
  if (why) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    *why = line;
  }
  return false;
}

}  // namespace

bool DistributeImages(const std::vector<ImageRecord>& catalogue, DownloadSlots& slots, std::string* why) {
  // A refusal part way leaves the slots assigned so far, so the result counts only on true. A
  // second record of a bootloader or NFB type replaces the first.
  slots = DownloadSlots{};
  for (size_t k = 0; k < catalogue.size(); ++k) {
    const ImageRecord& record = catalogue[k];
    ImageSlot* slot = nullptr;
    uint32_t address = 0;
    switch (record.type) {
      case kRecordBootloader1:
        slot = &slots.bootloader1;
        break;
      case kRecordBootloader2:
        slot = &slots.bootloader2;
        break;
      case kTypeNfb1:
        slot = &slots.nfb1;
        break;
      case kTypeNfb2:
        slot = &slots.nfb2;
        break;
      case kTypeNfb3:
        slot = &slots.nfb3;
        break;
      case kTypeFs:
        // FS records take addresses in catalogue order: the first 0x03000000, the second
        // 0x06400000. A third finds fsRecords at 2 and is refused before the address table is
        // indexed.
        if (slots.fsRecords >= kFsImageAddressCount)
          return Fail(why, "record %zu is FS image %u; the download has flash addresses for %u FS images", k,
                      slots.fsRecords + 1, kFsImageAddressCount);
        address = fsImageAddresses[slots.fsRecords];
        slot = &slots.fs[slots.fsRecords++];
        break;
      default:
        continue;
    }
    if (record.data.empty()) return Fail(why, "record %zu (type %u) holds no bytes", k, record.type);
    // The slot's length is 32-bit; a larger size would be cut by the cast below.
    if (record.data.size() > std::numeric_limits<uint32_t>::max())
      return Fail(why, "record %zu (type %u) is larger than 4 GiB", k, record.type);
    *slot = ImageSlot{record.data.data(), static_cast<uint32_t>(record.data.size()), address};
  }
  return true;
}

bool LoadImageCatalogue(const std::string& path, ImageSlot* bootloader1, ImageSlot* bootloader2, ImageSlot* nfb1,
                        ImageSlot* nfb2, ImageSlot* nfb3, ImageSlot* fsList) {
  if (!ReadPackage(path, imageCatalogue)) return false;
  DownloadSlots slots;
  if (!DistributeImages(imageCatalogue, slots)) return false;
  // Only a fully accepted package reaches the slots.
  auto fill = [](ImageSlot* target, const ImageSlot& found) {
    // A type the package lacks leaves the caller's slot as it was.
    if (target != nullptr && Present(found)) *target = found;
  };
  fill(bootloader1, slots.bootloader1);
  fill(bootloader2, slots.bootloader2);
  fill(nfb1, slots.nfb1);
  fill(nfb2, slots.nfb2);
  fill(nfb3, slots.nfb3);
  if (fsList != nullptr)
    for (uint32_t k = 0; k < slots.fsRecords; ++k) fsList[k] = slots.fs[k];
  return true;
}

bool DownloadSlotsReady(uint32_t fsCount) {
  // fsCount is bounded before the loop indexes fsImages; 0 asks for the five fixed images alone.
  if (!Present(bootloaderImage1) || !Present(bootloaderImage2) || !Present(nfbImage1) || !Present(nfbImage2) ||
      !Present(nfbImage3) || fsCount > kFsImageSlots)
    return false;
  for (uint32_t i = 0; i < fsCount; ++i)
    if (!Present(fsImages[i])) return false;
  return true;
}
