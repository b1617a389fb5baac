// The few user-facing and locale-bound roles the plug-in needs.
#pragma once
#include <string>

namespace platform {

// A modal message box with an OK button. POSIX: the text goes to standard
// error and nothing blocks.
void ShowMessageBox(const char* text, const char* caption);

// The package path as the library keeps it. Windows: lower-cased in place in
// the process's multi-byte code page. POSIX file names are case-sensitive, so
// the path stays as given.
void NormalisePackagePath(std::string& path);

}  // namespace platform
