/*
 * Wraps one non-blocking inotify descriptor, which the constructor opens and the destructor
 * closes. Callers add paths, wait until the descriptor is readable, then drain it; draining ends
 * when a read has nothing more to give. Each method checks the descriptor first, so an instance
 * that failed to open does nothing.
 */
#include "tools/linux/inotify_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zkmtool {

InotifyWatch::InotifyWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyWatch::~InotifyWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int InotifyWatch::Add(const std::string& path, uint32_t events) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::inotify_add_watch(fd_, path.c_str(), events);
}

void InotifyWatch::Remove(int wd) {
  if (fd_ >= 0 && wd >= 0) ::inotify_rm_watch(fd_, wd);
}

bool InotifyWatch::Wait(int timeoutMs) const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

void InotifyWatch::Drain(const std::function<void(const Event&)>& seen) {
  if (fd_ < 0) return;
  // Room for many events at once; a read never splits one.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof header);
      // header.len includes the NUL padding after the name, so it gives the step to the next
      // event: "ab" stored with len 16 puts that event 16 + 16 = 32 bytes on.
      const size_t end = at + sizeof header + header.len;
      if (end > static_cast<size_t>(n)) return;  // not a whole event: the kernel never does this
      const char* name = buffer + at + sizeof header;
      seen(Event{header.wd, header.mask, std::string_view(name, ::strnlen(name, header.len))});
      at = end;
    }
  }
}

}  // namespace zkmtool
