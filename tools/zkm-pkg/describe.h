// The description `zkm-pkg info` gives of a firmware package: geometry,
// entry table, the records the library's reader makes of it, the FS splits
// and the download slots. It is made piece by piece from the file, never
// from a copy of it: the header and entry table first, then each image's own
// header words, so that memory follows the largest image's table block, not
// the file's size. Every check is the library reader's own, in its order,
// so that a package this description accepts is one the library accepts.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/fs_split.h"
#include "package/package_reader.h"

namespace zkmpkg {

// One record of the catalogue, described without its bytes.
struct RecordDescription {
  uint32_t type = 0;
  uint32_t entry = 0;
  int32_t region = -1;  // the region of a split FS image
  uint64_t length = 0;
  nlohmann::ordered_json header;  // bootloader and NFB images: the image header and its sub-header chain
};

struct FsImageDescription {
  uint32_t entry = 0;
  bool regionList = false;
  FsSplitPlan plan;  // with a region list
};

struct PackageDescription {
  std::string file;
  uint64_t size = 0;
  PackageLayout layout;
  std::vector<RecordDescription> records;
  std::vector<FsImageDescription> fsImages;
  // Why the library's download could not flash the package ("" when it can).
  std::string downloadProblem;
};

enum class Verdict {
  kDescribed,   // the reader accepts the package (the download may still refuse it: downloadProblem)
  kMalformed,   // the reader rejects it; `why` says where
  kUnreadable,  // the file could not be opened or read
};

Verdict DescribePackage(const std::string& path, PackageDescription& out, std::string& why);

void PrintText(const PackageDescription& d, std::FILE* out);
// The same as one JSON object, written piece by piece (the entry table may be long).
void PrintJson(const PackageDescription& d, std::FILE* out);

}  // namespace zkmpkg
