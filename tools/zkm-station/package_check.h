// The station's look at its package and library before any port starts:
// the same reader the library uses, the file's SHA-256, and the image sizes
// that weigh the progress bar.
#pragma once
#include <string>

#include "tools/zkm-station/phone_stages.h"

namespace station {

struct PackageFacts {
  std::string sha256;  // lower-case hex
  PackageWeights weights;
};

// False with the reader's reason, naming the file, when the package is not one.
bool CheckPackage(const std::string& path, PackageFacts& facts, std::string& error);
// SHA-256 of a whole file in lower-case hex; empty when it cannot be read.
std::string FileSha256(const std::string& path);
// True for 64 hex digits (either case).
bool IsSha256Hex(const std::string& text);

}  // namespace station
