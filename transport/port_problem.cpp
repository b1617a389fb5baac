/*
 * Keeps one problem record per port number in a fixed table guarded by a single mutex. Setting
 * overwrites the whole record and clearing puts back the empty one, so just the latest problem is
 * known. Numbers outside the table are ignored by the setters.
 */
#include "transport/port_problem.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kFirstPortNumber = 41;
constexpr uint32_t kPorts = 16;
constexpr size_t kTextBytes = 160;

struct Problem {
  PortProblemKind kind = kNoPortProblem;
  char text[kTextBytes] = {};
};

std::mutex g_mutex;
Problem g_problems[kPorts];

Problem* Of(uint32_t portNumber) {
  // The lower bound is tested first, so the subtraction below cannot wrap: 41 gives index 0, 56
  // gives 15.
  if (portNumber < kFirstPortNumber || portNumber >= kFirstPortNumber + kPorts) return nullptr;
  return &g_problems[portNumber - kFirstPortNumber];
}

}  // namespace

void SetPortProblem(uint32_t portNumber, PortProblemKind kind, const char* format, ...) {
  char text[kTextBytes];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Formatted before the lock is taken, to keep the locked part short; longer text is cut to 159
  // characters and the terminator.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
#pragma GCC diagnostic pop
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Problem* p = Of(portNumber)) {
    p->kind = kind;
    std::memcpy(p->text, text, sizeof text);
  }
}

void ClearPortProblem(uint32_t portNumber) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Problem* p = Of(portNumber)) *p = Problem{};
}

PortProblemKind GetPortProblem(uint32_t portNumber, char* text, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Problem* p = Of(portNumber);
  const PortProblemKind kind = p != nullptr ? p->kind : kNoPortProblem;
  // Copied under the same lock as the kind, so the two belong together.
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", p != nullptr ? p->text : "");
  return kind;
}
