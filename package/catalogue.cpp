// Placeholder until the package reader lands: every load is rejected.
#include "package/catalogue.h"

std::vector<ImageRecord> imageCatalogue;
ImageSlot bootloaderImage1;
ImageSlot bootloaderImage2;
ImageSlot nfbImage1;
ImageSlot nfbImage2;
ImageSlot nfbImage3;
ImageSlot fsImages[kFsImageSlots];
const uint32_t fsImageAddresses[kFsImageAddressCount] = {0x03000000, 0x06400000};
uint32_t fsImageCount = 0;

bool LoadImageCatalogue(const std::string&, ImageSlot*, ImageSlot*, ImageSlot*, ImageSlot*, ImageSlot*,
                        ImageSlot*) {
  return false;
}

bool DownloadSlotsReady(uint32_t fsCount) {
  auto present = [](const ImageSlot& s) { return s.data != nullptr && s.length != 0; };
  if (!present(bootloaderImage1) || !present(bootloaderImage2) || !present(nfbImage1) || !present(nfbImage2) ||
      !present(nfbImage3) || fsCount > kFsImageSlots)
    return false;
  for (uint32_t i = 0; i < fsCount; ++i)
    if (!present(fsImages[i])) return false;
  return true;
}
