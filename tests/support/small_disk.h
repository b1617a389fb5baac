// A file system of a few hundred kilobytes or megabytes that a test fills up
// and frees again: a tmpfs mounted in a mount namespace of the test
// process's own (a user namespace too when the test does not run as root),
// seen by the programs the test starts and by nobody else. Made before the
// test starts a thread; a machine that cannot give one leaves Ready() false
// with the reason.
#pragma once
#include <cstddef>
#include <string>

namespace zkmtest {

class SmallDisk {
 public:
  // Mounted on a fresh directory `dir` (which must not exist yet).
  SmallDisk(const std::string& dir, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Takes every free byte with files of its own; true when nothing is left.
  bool Fill();
  // Removes them: the space is there again.
  void Free();
  // Bytes still free.
  size_t FreeBytes() const;

 private:
  std::string path_;
  bool ready_ = false;
  std::string why_;
  int fillers_ = 0;
};

}  // namespace zkmtest
