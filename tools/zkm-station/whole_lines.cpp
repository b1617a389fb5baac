/*
 * Appends text to a file and repairs its end, using nothing but the file's size and its newlines
 * as the record of what is whole. AppendWhole undoes its own short write at once; DropTornTail
 * clears up what an interrupted run left, so it belongs before the first append.
 */
#include "tools/zkm-station/whole_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace station {

namespace {

constexpr size_t kTailChunk = 4096;

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

bool AppendWhole(int fd, std::string_view text, std::string& error, int* code) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (code != nullptr) *code = errno;
    error = Reason(errno);
    return false;
  }
  // Cutting back to this size would also take anything another writer added after it was read, so
  // appends to one file must not overlap.
  const off_t before = st.st_size;
  ssize_t written = -1;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size())) return true;
  // Most file systems write what fits and then say nothing more fits.
  const int why = written < 0 ? errno : ENOSPC;
  if (code != nullptr) *code = why;
  // A write that returned -1 or 0 added nothing, so only a partial one is cut back.
  if (written > 0 && ftruncate(fd, before) != 0) {
    error = Reason(why) + "; a part of a line is left: " + Reason(errno);
    return false;
  }
  error = Reason(why);
  return false;
}

bool DropTornTail(int fd, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = Reason(errno);
    return false;
  }
  off_t end = st.st_size;
  char chunk[kTailChunk];
  while (end > 0) {
    // Reads backwards in chunks: 10000 bytes are read from 5904, then 1808, then 0.
    const off_t from = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t n = pread(fd, chunk, static_cast<size_t>(end - from), from);
    if (n != end - from) {
      error = n < 0 ? Reason(errno) : "the file shrank while it was read";
      return false;
    }
    for (ssize_t i = n; i > 0; --i) {
      if (chunk[i - 1] != '\n') continue;
      // i is one past the newline: "ab\ncd" gives keep 3, and "cd" goes.
      const off_t keep = from + i;
      if (keep == st.st_size) return true;
      if (ftruncate(fd, keep) != 0) {
        error = Reason(errno);
        return false;
      }
      return true;
    }
    end = from;
  }
  // Not one whole line: nothing to keep.
  if (st.st_size > 0 && ftruncate(fd, 0) != 0) {
    error = Reason(errno);
    return false;
  }
  return true;
}

}  // namespace station
