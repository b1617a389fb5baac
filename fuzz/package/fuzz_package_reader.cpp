// Any byte string as a firmware package, and as an FS image on its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "package/fs_split.h"
#include "package/package_reader.h"
#include "package/slot_distribution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ImageRecord> catalogue;
  PackageDiagnostics diagnostics;
  // Only a catalogue that was read successfully goes on to the slots.
  if (ReadPackageFromMemory(data, size, catalogue, &diagnostics)) {
    DownloadSlots slots;
    DistributeImages(catalogue, slots);
  }
  // The same bytes are tried as a bare FS image, whether or not they were read as a package.
  const std::span<const uint8_t> bytes(data, size);
  for (const NandGeometry& g : {ComputeNandGeometry(512, 16), ComputeNandGeometry(2048, 128),
                                ComputeNandGeometry(512, 1), ComputeNandGeometry(256, 16)}) {
    // Fresh for each geometry, so one split's records never mix with the next's.
    std::vector<ImageRecord> split;
    if (HasRegionList(g, bytes, 0)) SplitFsImage(g, bytes, 0, split);
  }
  return 0;
}
