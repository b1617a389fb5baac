// Everything the host can reach: six C exports, the exported interface class,
// three settings for harnesses, the diagnostic exports and the trace callback.
// Every body runs under the catch-all guard.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "include/zkm410.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/net.h"
#include "platform/serial.h"
#include "platform/ui.h"
#include "plugin/download_job.h"
#include "plugin/module_state.h"
#include "base/trace.h"
#include "plugin/results.h"
#include "transport/port.h"
#include "transport/port_problem.h"

namespace {
constexpr char kModelName[] = "ZKM410";
constexpr char kVendorTag[] = "IM";
constexpr int kParameterTransportMode = 1;
constexpr int kParameterStored20 = 20;
constexpr int kSocketsFailed = 3;
constexpr int kFirstPortIndex = 1;
constexpr int kLastPortIndex = 16;
constexpr int kPortNumberOffset = 40;

// The host's trace callback runs under the guard: nothing it throws or
// faults on reaches the job that traced.
void CallHostTrace(trace::Sink sink, void* context, int portIndex, const char* line) {
  // The sink is stored under the library's own function type; it must be cast back to the host's
  // callback type before the call, the reverse of the cast in ZkmSetTraceCallback.
  const auto proc = reinterpret_cast<ZkmTraceProc>(sink);
  platform::Guarded([&] {
    proc(context, portIndex, line);
    return 1;
  });
}
}  // namespace

CInterfaceTemplate::CInterfaceTemplate() = default;
CInterfaceTemplate::CInterfaceTemplate(const CInterfaceTemplate&) = default;
CInterfaceTemplate::~CInterfaceTemplate() = default;
// Assignment carries nothing over because the interface has no data of its own; a derived job
// assigned through this type keeps its port, host and engine.
CInterfaceTemplate& CInterfaceTemplate::operator=(const CInterfaceTemplate&) { return *this; }

extern "C" {

// Creates a job for one port and hands it to the caller, who owns it until DeleteDll. *job is
// written only on success, so after a 0 the caller's variable still holds what it held before.
ZKM_API int ZKM_CALL NewDll(CHostCallback* host, CInterfaceTemplate** job, int portIndex) {
  return platform::Guarded([&] {
    // Refused before anything is created, so a refusal leaves no trace.
    if (host == nullptr || job == nullptr) return 0;
    // The nothrow form turns a failed allocation into a null pointer, answered with 0 on the next
    // line.
    auto* created = new (std::nothrow) CBizDownload(portIndex);
    if (created == nullptr) return 0;
    if (created->SetHostCallback(host) == 0) {
#if defined(_WIN32) && !defined(_MSC_VER)
      // Flag value 1 sets bit 0, so the memory is freed as well as the object destroyed.
      created->ScalarDeletingDestructor(1);
#else
      delete created;
#endif
      return 0;
    }
    *job = created;
    return 1;
  });
}

ZKM_API int ZKM_CALL DeleteDll(CInterfaceTemplate** job) {
  return platform::Guarded([&] {
    // Since *job is cleared after the destruction, a second call through the same variable ends
    // here with 0. A copy of the pointer held elsewhere is not cleared.
    if (job == nullptr || *job == nullptr) return 0;
#if defined(_WIN32) && !defined(_MSC_VER)
    (*job)->ScalarDeletingDestructor(1);  // the one destructor slot (include/zkm410.h)
#else
    delete *job;
#endif
    *job = nullptr;
    return 1;
  });
}

// Types 0 and 1 use only text, types 2 to 4 only value, so the unused pointer may be null. No
// buffer size is passed: text must have room for 7 bytes for type 0 and 3 for type 1, terminator
// included.
ZKM_API int ZKM_CALL GetDefinedData(unsigned int type, int* value, char* text) {
  return platform::Guarded([&] {
    switch (type) {
      case 0:
        if (text == nullptr) return 0;
        std::memcpy(text, kModelName, sizeof kModelName);
        return 1;
      case 1:
        if (text == nullptr) return 0;
        std::memcpy(text, kVendorTag, sizeof kVendorTag);
        return 1;
      case 2:
      case 3:
        if (value == nullptr) return 0;
        *value = 0;
        return 1;
      case 4:
        if (value == nullptr) return 0;
        *value = 1;
        return 1;
      default:
        return 0;
    }
  });
}

ZKM_API int ZKM_CALL GetParameter(void) { return 1; }

ZKM_API int ZKM_CALL SetParameter(int type, int value) {
  return platform::Guarded([&] {
    // Other types change nothing and are still answered with 1.
    if (type == kParameterTransportMode)
      SetTransportMode(value);
    else if (type == kParameterStored20)
      SetStoredParameter20(value);
    return 1;
  });
}

// Answers 0 for a null path, 3 when the sockets do not start, else 1. The path and the lock are
// set before the sockets are tried, so they stay set after a 3. LoadPackageOnce reads the path
// only for the process's first load; a path given later does not replace the loaded package.
ZKM_API int ZKM_CALL PreviousLoad(const char* packagePath) {
  return platform::Guarded([&] {
    if (packagePath == nullptr) return 0;
    std::string path(packagePath);
    platform::NormalisePackagePath(path);
    SetPackagePath(path);
    // A second call never re-initialises a lock that may be held.
    ModuleLock().Init();
    if (!platform::NetStartup()) return kSocketsFailed;
    return 1;
  });
}

ZKM_API int ZKM_CALL ZkmSetPauseScale(int percent) {
  return platform::Guarded([&] { return platform::SetPauseScale(percent); }, -1);
}

ZKM_API int ZKM_CALL ZkmSetSerialDevicePattern(const char* pattern) {
  return platform::Guarded([&] { return platform::SetSerialDevicePattern(pattern) ? 1 : 0; });
}

ZKM_API int ZKM_CALL ZkmSetBridgeListenAddress(const char* ipv4) {
  return platform::Guarded([&] { return platform::SetListenAddress(ipv4) ? 1 : 0; });
}

// If the body fails, the guard answers kNoLastResult, the same value as for a port that has run
// nothing.
ZKM_API int ZKM_CALL ZkmLastResult(int portIndex) {
  return platform::Guarded([&] { return static_cast<int>(LastResult(portIndex)); }, kNoLastResult);
}

ZKM_API const char* ZKM_CALL ZkmLastResultName(int portIndex) {
  // Set before the guarded call so that a body that fails midway still leaves a valid empty string
  // to return.
  const char* name = "";
  platform::Guarded([&] {
    name = LastResultName(portIndex);
    return 1;
  });
  return name != nullptr ? name : "";
}

ZKM_API int ZKM_CALL ZkmLastResultDetail(int portIndex, char* text, int size) {
  return platform::Guarded([&] { return static_cast<int>(LastResultDetail(portIndex, text, size)); }, -1);
}

ZKM_API int ZKM_CALL ZkmSetTraceCallback(ZkmTraceProc proc, void* context) {
  return platform::Guarded([&] {
    // A null callback also clears the context and the caller function. Otherwise the host's
    // function travels as an opaque sink and CallHostTrace is what invokes it.
    if (proc == nullptr)
      trace::SetSink(nullptr, nullptr, nullptr);
    else
      trace::SetSink(reinterpret_cast<trace::Sink>(proc), context, CallHostTrace);
    return 1;
  });
}

ZKM_API int ZKM_CALL ZkmPortProblem(int portIndex, char* text, int size) {
  return platform::Guarded([&] {
    // Checked before the offset is added: index 1 becomes port number 41 and 16 becomes 56, while
    // 0 or 17 yields kind 0 and an empty line.
    const bool valid = portIndex >= kFirstPortIndex && portIndex <= kLastPortIndex;
    char line[160] = {};
    const int kind =
        valid ? GetPortProblem(static_cast<uint32_t>(portIndex + kPortNumberOffset), line, sizeof line) : 0;
    if (text != nullptr && size > 0) {
      // The size > 0 test above keeps size - 1 from wrapping. With size 1 nothing is copied and
      // only the terminator is written; the kind is returned whether or not the text fits.
      const size_t n = std::min(std::strlen(line), static_cast<size_t>(size) - 1);
      std::memcpy(text, line, n);
      text[n] = '\0';
    }
    return kind;
  });
}

ZKM_API const char* ZKM_CALL ZkmDescribeResult(int code) {
  // Static, because the pointer is returned to the host; it remains the answer if DescribeResult
  // fails before giving a text.
  static const char kNoText[] = "no description available";
  const char* text = kNoText;
  platform::Guarded([&] {
    text = DescribeResult(code);
    return 1;
  });
  return text;
}

}  // extern "C"
