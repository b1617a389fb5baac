// What the library's download needs of a package before it sends anything to
// a phone, said once for the tools that check a package before any phone is
// woken (the station's pre-check, zkm-pkg info). A package the reader accepts
// can still leave the download without an image: then every phone would end
// with 4100 "Firmware package not loaded".
//
// The library fills its download slots only from a package whose records it
// can distribute (no more FS images than flash addresses, no empty record),
// and its download starts only when the two bootloader slots, the three NFB
// slots and the first two FS slots hold an image: the download always writes
// two FS images.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/image_slot.h"

namespace zkmtool {

// The download always writes this many FS images, whatever the package holds.
constexpr uint32_t kFsImagesPerDownload = 2;

// One record of the catalogue, as the slots see it: its type and length.
struct RecordSize {
  uint32_t type = 0;
  uint64_t length = 0;
};

std::vector<RecordSize> RecordSizes(const std::vector<ImageRecord>& catalogue);

// "" when the download can flash a package with these records (in catalogue
// order), else why not: "the download writes two FS images and the package
// has 1", "... the package has no NFB image of type 5".
std::string DownloadProblem(const std::vector<RecordSize>& records);

}  // namespace zkmtool
