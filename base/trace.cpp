#include "base/trace.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

thread_local int t_portIndex = 0;

// The sink and its context change together, under the lock. A line is
// handed to the sink outside the lock (the host's callback may take locks of
// its own), counted in g_sinkCalls; a change of sink waits until the calls of
// the one before have returned, so a sink that was replaced is never called
// afterwards.
std::mutex g_sinkMutex;
std::condition_variable g_sinkIdle;
int g_sinkCalls = 0;
trace::Sink g_sink = nullptr;
void* g_sinkContext = nullptr;
trace::Caller g_sinkCaller = nullptr;

}  // namespace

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
  trace::Sink sink = nullptr;
  void* context = nullptr;
  trace::Caller call = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_sink;
    context = g_sinkContext;
    call = g_sinkCaller;
    if (sink != nullptr) ++g_sinkCalls;
  }
  if (sink != nullptr) {
    if (call != nullptr)
      call(sink, context, t_portIndex, line);
    else
      sink(context, t_portIndex, line);
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (--g_sinkCalls == 0) g_sinkIdle.notify_all();
    return;
  }
  // One output call per line, so lines of concurrent jobs do not mix.
  std::fwrite(line, 1, len, stdout);
  std::fflush(stdout);
}

namespace trace {

void SetSink(Sink sink, void* context, Caller call) {
  std::unique_lock<std::mutex> lock(g_sinkMutex);
  g_sink = sink;
  g_sinkContext = sink != nullptr ? context : nullptr;
  g_sinkCaller = sink != nullptr ? call : nullptr;
  // Lines handed to the sink before return first; new ones already go to
  // the new sink (or standard output).
  g_sinkIdle.wait(lock, [] { return g_sinkCalls == 0; });
}

PortScope::PortScope(int portIndex) : previous_(t_portIndex) { t_portIndex = portIndex; }
PortScope::~PortScope() { t_portIndex = previous_; }

}  // namespace trace
