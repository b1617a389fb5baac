// The image catalogue and the module-wide download slots, filled once per
// process from the firmware package and read-only afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/image_slot.h"

extern std::vector<ImageRecord> imageCatalogue;

extern ImageSlot bootloaderImage1;
extern ImageSlot bootloaderImage2;
extern ImageSlot nfbImage1;
extern ImageSlot nfbImage2;
extern ImageSlot nfbImage3;
constexpr uint32_t kFsImageSlots = 6;
extern ImageSlot fsImages[kFsImageSlots];
constexpr uint32_t kFsImageAddressCount = 2;
extern const uint32_t fsImageAddresses[kFsImageAddressCount];
extern uint32_t fsImageCount;

// Reads the package into imageCatalogue and fills the slots by record type.
// False when the package was rejected; then no slot was touched.
bool LoadImageCatalogue(const std::string& path, ImageSlot* bootloader1, ImageSlot* bootloader2, ImageSlot* nfb1,
                        ImageSlot* nfb2, ImageSlot* nfb3, ImageSlot* fsList);

// True when every slot a download of fsCount FS images reads holds an image:
// the two bootloaders, the three NFB images and fsImages[0 .. fsCount-1].
// The engine refuses to start a download otherwise.
bool DownloadSlotsReady(uint32_t fsCount);
