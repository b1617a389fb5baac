/*
 * Mounts a size-limited tmpfs that a test can fill to the last byte and empty again. The
 * constructor makes the directory, moves the process into private mounts and then mounts, and a
 * failed step leaves its reason in why_. Fill and Free share a counter that names the filler
 * files.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace zkmtest {

namespace {

// The flush sends the text to the kernel now, so a refused write shows in the stream's state.
bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// This process (and what it starts from now on) in mount namespace of its own.
bool PrivateMounts(std::string& why) {
  // Taken before unshare, because the maps below need the ids from outside the new namespace.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return false;
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS) as an unprivileged user: ") + std::strerror(errno);
      return false;
    }
    // The setgroups denial has to come before gid_map. Mapping to 0 makes the process root inside
    // its namespace, which lets it mount: uid 1000 writes "0 1000 1".
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      why = "cannot map this user into its user namespace";
      return false;
    }
  }
  // Nothing mounted from here on reaches the rest of the machine.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

SmallDisk::SmallDisk(const std::string& dir, size_t bytes) : path_(dir) {
  if (mkdir(dir.c_str(), 0755) != 0) {
    why_ = "cannot create " + dir + ": " + std::strerror(errno);
    return;
  }
  if (!PrivateMounts(why_)) return;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a tmpfs on " + dir + ": " + std::strerror(errno);
    return;
  }
  ready_ = true;
}

SmallDisk::~SmallDisk() {
  // A detached unmount works even while a file on the disk is open, and it has to come before
  // rmdir, which cannot remove a mount point.
  if (ready_) umount2(path_.c_str(), MNT_DETACH);
  rmdir(path_.c_str());
}

bool SmallDisk::Fill() {
  if (!ready_) return false;
  // Big pieces first, then smaller ones into what is left between.
  std::vector<char> block(64 * 1024, 'f');
  for (size_t piece : {size_t{64 * 1024}, size_t{4096}, size_t{512}, size_t{1}}) {
    // The counter runs on across calls, so a second Fill without Free adds files and leaves the
    // earlier ones alone.
    const std::string name = File("filler-" + std::to_string(fillers_++));
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) break;  // not even an inode is left
    // A write may take only part of a piece; the loop ends when nothing more fits.
    while (write(fd, block.data(), piece) > 0) {
    }
    close(fd);
  }
  return FreeBytes() == 0;
}

void SmallDisk::Free() {
  // A name counted in Fill but never created fails to unlink, which does no harm.
  for (int i = 0; i < fillers_; ++i) unlink(File("filler-" + std::to_string(i)).c_str());
  fillers_ = 0;
}

size_t SmallDisk::FreeBytes() const {
  struct statvfs st {};
  if (statvfs(path_.c_str(), &st) != 0) return 0;
  // Blocks are counted in units of f_frsize: 25 free blocks of 4096 bytes make 102400.
  return static_cast<size_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace zkmtest
