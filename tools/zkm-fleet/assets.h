// The fleet page's files, compiled into the program: a line has no internet.
#pragma once
#include <cstddef>

namespace fleet {

struct Asset {
  const char* path;  // "/index.html"
  const char* type;  // Content-Type
  const unsigned char* data;
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace fleet
