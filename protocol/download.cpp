// Placeholder until the Boot ROM and Download Agent protocol lands.
#include "protocol/brom.h"
#include "protocol/download.h"

int32_t BromStage(PortHandle, const ImageSlot*, const ImageSlot*, int32_t, int32_t, uint32_t) { return 2005; }

int32_t RunDownload(PortHandle, const ImageSlot*, const ImageSlot*, const ImageSlot*, const ImageSlot*,
                    const ImageSlot*, const ImageSlot*, const ImageSlot*, const ImageSlot*, uint32_t, int32_t,
                    int32_t, uint32_t) {
  return 4004;
}
