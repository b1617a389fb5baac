/*
 * Message boxes become one "[caption] text" line on standard error, a null argument printing as
 * empty.
 */
#include <cstdio>

#include "platform/ui.h"

namespace platform {

void ShowMessageBox(const char* text, const char* caption) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
}

void NormalisePackagePath(std::string&) {}

}  // namespace platform
