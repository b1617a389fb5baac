// Pseudo-terminals, for the simulated phone and the tests: the master side
// plays the phone, the slave side is the "COM port" the plug-in opens.
#pragma once
#include <string>

namespace platform {

struct Pty {
  int master = -1;
  std::string slavePath;  // e.g. /dev/pts/7
};

// Opens a raw (no echo, no line editing) pty pair. False on failure.
bool OpenPty(Pty& pty);
void ClosePty(Pty& pty);

}  // namespace platform
