// Distribution of the catalogue's records to the download slots.
#pragma once
#include <string>
#include <vector>

#include "package/catalogue.h"

// The slots one catalogue fills; a slot without a record stays empty.
struct DownloadSlots {
  ImageSlot bootloader1;
  ImageSlot bootloader2;
  ImageSlot nfb1;
  ImageSlot nfb2;
  ImageSlot nfb3;
  ImageSlot fs[kFsImageSlots];
  uint32_t fsRecords = 0;  // type-10 records found
};

// Fills `slots` by record type, the last record of a type winning. False with
// a reason when a record that would reach a slot is empty or larger than
// 4 GiB, or when there are more FS records than flash addresses for them.
bool DistributeImages(const std::vector<ImageRecord>& catalogue, DownloadSlots& slots, std::string* why = nullptr);
