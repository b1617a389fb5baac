/*
 * Opens the master end of a pseudo-terminal and reports the slave's path; a failed open closes the
 * descriptor and leaves pty unchanged.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "platform/pty.h"

namespace platform {

bool OpenPty(Pty& pty) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
    close(fd);
    return false;
  }
  char name[128];
  if (ptsname_r(fd, name, sizeof name) != 0) {
    close(fd);
    return false;
  }
  // Raw mode stops echo and newline translation from altering binary data.
  termios tio{};
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  pty.master = fd;
  pty.slavePath = name;
  return true;
}

void ClosePty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  // Makes a second ClosePty harmless.
  pty.master = -1;
  pty.slavePath.clear();
}

}  // namespace platform
