// The message box and the package path's case on Windows.
#include <windows.h>
#include <mbstring.h>

#include "platform/ui.h"

namespace platform {

void ShowMessageBox(const char* text, const char* caption) {
  ::MessageBoxA(nullptr, text != nullptr ? text : "", caption != nullptr ? caption : "", MB_OK);
}

void NormalisePackagePath(std::string& path) {
  if (path.empty()) return;
  // In place, in the process's multi-byte code page (the ANSI code page
  // unless the process chose another): a double-byte character is mapped as
  // a unit, a single-byte capital to its small letter, other bytes kept.
  // The mapping never changes the length, and the text holds no zero byte
  // (it came from a C string).
  ::_mbslwr(reinterpret_cast<unsigned char*>(path.data()));
}

}  // namespace platform
