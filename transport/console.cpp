#include <cstdarg>
#include <cstdio>

#include "transport/port.h"

void ConsoleLog(const char* format, ...) {
  if (format == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(line, sizeof line, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // One output call per line, so lines of concurrent jobs do not mix.
  std::fwrite(line, 1, len, stdout);
  std::fflush(stdout);
}
