// Writes one FS image into the phone's NAND through the running agent.
#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "nand/block_mapping_table.h"
#include "protocol/block_commands.h"

// What a written FS image leaves for the next FS image of the same download.
// The regions of one package image come as FS images that list the same
// reserve blocks and share one table block on the phone: an image that lists
// the reserve of the image written before it continues that image (its
// pre-erase spares the reserve blocks that hold the earlier data, those
// count as taken, and its table block starts from the earlier one's remap
// words and pool counters), so the last table block written names every
// region's remaps. Empty before the first image of a download.
struct FsDownloadState {
  bool written = false;             // an earlier image of this download was written
  std::vector<BlockEntry> reserve;  // its reserve list, in list order
  uint32_t pageSize = 0;
  uint32_t pagesPerBlock = 0;
  std::vector<uint8_t> tablePageData;  // its table block's page data as written
  uint32_t counterOffset = 0;          // of the eight pool counters in tablePageData
  // Remap words the images so far own: (first word, count), one per image.
  std::vector<std::pair<uint32_t, uint32_t>> remapWords;
  std::set<uint32_t> dataTargets;  // blocks the images so far wrote data blocks to
};

// Answers 0, FS_NO_TABLE_RECORD, FS_WRITE_FAILED, FS_OUT_OF_RESERVE or
// FS_MALFORMED_IMAGE (include/zkm410_results.h). The image describes itself;
// imageLength bounds every read of it, so a malformed image is refused before
// anything is sent. `state` carries the
// download's FS images from one call to the next (RunDownload keeps one per
// download); an image that is not written leaves it as it was, a failed one
// empties it.
int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber,
                     FsDownloadState& state);
// One FS image on its own, as the first of a download.
int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber);
