// The download after the Boot ROM stage: DA connection, NAND writers (or the
// NOR path), watchdog.
#pragma once
#include <cstdint>

#include "base/image_slot.h"
#include "transport/port.h"

int32_t RunDownload(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2,
                    const ImageSlot* bootloaderImage1, const ImageSlot* bootloaderImage2, const ImageSlot* nfbImage1,
                    const ImageSlot* nfbImage2, const ImageSlot* nfbImage3, const ImageSlot* fsImages,
                    uint32_t fsImageCount, int32_t waitBeforeReport, int32_t nandPath, uint32_t portNumber);
int32_t DaSetMemoryMap(PortHandle handle, const ImageSlot* images, uint32_t count);
int32_t DaDownloadNorImages(PortHandle handle, const ImageSlot* images, uint32_t count);
int32_t DaEnableWatchdog(PortHandle handle, uint32_t value);
