// 64-bit positions in C library files: a plain long, as fseek and ftell use,
// has 32 bits on Windows, too few for a large package.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace platform {

inline int SeekToEnd(std::FILE* f) {
#if defined(_WIN32)
  return _fseeki64(f, 0, SEEK_END);
#else
  return fseeko(f, 0, SEEK_END);
#endif
}

inline int SeekTo(std::FILE* f, long long offset) {
#if defined(_WIN32)
  return _fseeki64(f, offset, SEEK_SET);
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

inline long long FilePosition(std::FILE* f) {
#if defined(_WIN32)
  return _ftelli64(f);
#else
  return ftello(f);
#endif
}

// What a path names, asked without opening it (opening a pipe or a device can
// block). A directory opens as a stream on some systems and seeks to a size
// of 2^63, so only a regular file may be sized and read.
enum class PathKind { kMissing, kRegularFile, kOther };

inline PathKind KindOfPath(const std::string& path) {
#if defined(_WIN32)
  struct _stat64 st;
  if (_stat64(path.c_str(), &st) != 0) return PathKind::kMissing;
  return (st.st_mode & _S_IFMT) == _S_IFREG ? PathKind::kRegularFile : PathKind::kOther;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISREG(st.st_mode) ? PathKind::kRegularFile : PathKind::kOther;
#endif
}

}  // namespace platform
