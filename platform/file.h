// 64-bit positions in C library files: a plain long, as fseek and ftell use,
// has 32 bits on Windows, too few for a large package.
#pragma once
#include <cstdio>

namespace platform {

inline int SeekToEnd(std::FILE* f) {
#if defined(_WIN32)
  return _fseeki64(f, 0, SEEK_END);
#else
  return fseeko(f, 0, SEEK_END);
#endif
}

inline long long FilePosition(std::FILE* f) {
#if defined(_WIN32)
  return _ftelli64(f);
#else
  return ftello(f);
#endif
}

}  // namespace platform
