// Trace lines: the library's own running commentary ("Connecting to DA...\n"),
// printf-style, at most 511 characters each, to standard output, or to the
// host's trace sink when one is set.
#pragma once

void ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace trace {

// Where trace lines go instead of standard output: called with the port index
// of the job whose thread wrote the line (0 when none).
using Sink = void (*)(void* context, int portIndex, const char* line);

// How a sink is called: `call` (when not null) calls it, e.g. under a guard
// against whatever the sink throws.
using Caller = void (*)(Sink sink, void* context, int portIndex, const char* line);

// A null sink restores standard output. Once it returns, the sink set before
// is never called again (it waits for calls under way; a sink must not call
// it). Lines of several jobs may reach the sink at the same time.
void SetSink(Sink sink, void* context, Caller call = nullptr);

// The port index of the job running on this thread, for as long as it lives.
class PortScope {
 public:
  explicit PortScope(int portIndex);
  ~PortScope();
  PortScope(const PortScope&) = delete;
  PortScope& operator=(const PortScope&) = delete;

 private:
  int previous_;
};

}  // namespace trace
