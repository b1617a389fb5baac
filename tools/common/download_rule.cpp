/*
 * Decides from record types and lengths alone whether a download can use a package. One pass over
 * the records marks the filled slots, counts FS images and keeps the first bad length. The verdict
 * then follows a fixed order: FS count, bad record, missing slot. RecordSizes reduces a catalogue
 * to the input this needs.
 */
#include "tools/common/download_rule.h"

#include <limits>

#include "package/catalogue.h"
#include "package/package_reader.h"

namespace zkmtool {

namespace {

struct SlotNeed {
  uint32_t type;
  const char* name;
};

// FS images are counted instead of listed here. The names complete the final error sentence, and
// the order decides which missing slot is reported first.
constexpr SlotNeed kImageSlots[] = {
    {kRecordBootloader1, "bootloader image 1 (record type 0)"},
    {kRecordBootloader2, "bootloader image 2 (record type 1)"},
    {kTypeNfb1, "NFB image of type 4"},
    {kTypeNfb2, "NFB image of type 5"},
    {kTypeNfb3, "NFB image of type 8"},
};

std::string Count(uint32_t n) {
  static const char* const kWords[] = {"none", "one", "two", "three", "four", "five", "six"};
  return n < 7 ? kWords[n] : std::to_string(n);
}

}  // namespace

std::vector<RecordSize> RecordSizes(const std::vector<ImageRecord>& catalogue) {
  std::vector<RecordSize> sizes;
  sizes.reserve(catalogue.size());
  for (const ImageRecord& record : catalogue) sizes.push_back({record.type, record.data.size()});
  return sizes;
}

std::string DownloadProblem(const std::vector<RecordSize>& records) {
  bool filled[std::size(kImageSlots)] = {};
  uint32_t fsImages = 0;
  // Held back until the loop ends, because a wrong FS count is reported ahead of it. Only the
  // first bad record in catalogue order is kept.
  std::string problem;
  for (size_t k = 0; k < records.size(); ++k) {
    const RecordSize& record = records[k];
    bool slotted = record.type == kTypeFs;
    for (size_t s = 0; s < std::size(kImageSlots); ++s) {
      if (kImageSlots[s].type != record.type) continue;
      filled[s] = record.length != 0;
      slotted = true;
    }
    // Records of other types are ignored, even empty ones.
    if (!slotted) continue;
    if (record.type == kTypeFs) ++fsImages;
    // The library refuses the whole package for these, before any slot is filled.
    if (record.length == 0 && problem.empty())
      problem = "record " + std::to_string(k) + " (type " + std::to_string(record.type) + ") holds no bytes";
    if (record.length > std::numeric_limits<uint32_t>::max() && problem.empty())
      problem = "record " + std::to_string(k) + " (type " + std::to_string(record.type) + ") is larger than 4 GiB";
  }
  // The count must match exactly: one FS image fails, and so do three.
  if (fsImages != kFsImagesPerDownload)
    return "the download writes " + Count(kFsImagesPerDownload) + " FS images and the package has " + Count(fsImages);
  if (!problem.empty()) return problem;
  // Reached only when no slotted record is empty, so an unfilled slot here means that no record
  // has its type.
  for (size_t s = 0; s < std::size(kImageSlots); ++s)
    if (!filled[s])
      return std::string(
                 "the download writes bootloader images 1 and 2 and NFB images of types 4, 5 and 8; the "
                 "package has no ") +
             kImageSlots[s].name;
  return "";
}

}  // namespace zkmtool
