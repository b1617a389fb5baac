/*
 * Opens a shared library at run time, binds its exports to typed function pointers and turns its
 * plain C answers into strings, optionals and bools. Load has to succeed before the required
 * pointers may be called. The optional pointers can stay null even then, and the query methods
 * answer that with an empty text, nullopt or false. DefaultLibraryPath works without an object and
 * picks a path that can be given to Load.
 */
#include "tools/zkm-station/plugin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace station {

namespace {
constexpr char kLibraryName[] = "libzkm410.so";
constexpr int kModelNameType = 0;

// Fn is deduced from the member passed in, so the symbol is cast to that member's declared type.
// dlsym yields only an address, so that type has to match the export's real signature. On failure
// out keeps its value.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn& out, std::string& error) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("export ") + name + " not found";
    return false;
  }
  out = reinterpret_cast<Fn>(symbol);
  return true;
}
}  // namespace

PluginLibrary::~PluginLibrary() {
  // The library is never unloaded: jobs may have left module-wide state
  // (listeners, locks) that lives for the whole process, as on the host.
}

bool PluginLibrary::Load(const std::string& path, std::string& error) {
  // A second call succeeds without looking at path: the library loaded first stays.
  if (handle_ != nullptr) return true;
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call in the middle of a
  // job. RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  // The chain stops at the first missing export, so error names that one.
  const bool ok = Resolve(handle, "NewDll", NewDll, error) && Resolve(handle, "DeleteDll", DeleteDll, error) &&
                  Resolve(handle, "GetDefinedData", GetDefinedData, error) &&
                  Resolve(handle, "SetParameter", SetParameter, error) &&
                  Resolve(handle, "PreviousLoad", PreviousLoad, error) &&
                  Resolve(handle, "ZkmSetPauseScale", ZkmSetPauseScale, error) &&
                  Resolve(handle, "ZkmSetSerialDevicePattern", ZkmSetSerialDevicePattern, error) &&
                  Resolve(handle, "ZkmSetBridgeListenAddress", ZkmSetBridgeListenAddress, error);
  if (!ok) {
    error = path + ": " + error;
    dlclose(handle);
    return false;
  }
  // Optional: without them a failed phone's code and cause are unknown.
  ZkmLastResult = reinterpret_cast<LastResultFn>(dlsym(handle, "ZkmLastResult"));
  ZkmDescribeResult = reinterpret_cast<DescribeResultFn>(dlsym(handle, "ZkmDescribeResult"));
  ZkmLastResultName = reinterpret_cast<LastResultNameFn>(dlsym(handle, "ZkmLastResultName"));
  ZkmLastResultDetail = reinterpret_cast<TextOfPortFn>(dlsym(handle, "ZkmLastResultDetail"));
  ZkmPortProblem = reinterpret_cast<TextOfPortFn>(dlsym(handle, "ZkmPortProblem"));
  ZkmSetTraceCallback = reinterpret_cast<SetTraceCallbackFn>(dlsym(handle, "ZkmSetTraceCallback"));
  handle_ = handle;
  return true;
}

std::optional<int> PluginLibrary::LastResult(int portIndex) const {
  if (ZkmLastResult == nullptr) return std::nullopt;
  const int code = ZkmLastResult(portIndex);
  // Zero passes through as a real result code; only a negative answer means there is none.
  if (code < 0) return std::nullopt;
  return code;
}

std::string PluginLibrary::DescribeResult(int code) const {
  if (ZkmDescribeResult == nullptr) return "";
  const char* text = ZkmDescribeResult(code);
  return text != nullptr ? text : "";
}

std::string PluginLibrary::LastResultName(int portIndex) const {
  if (ZkmLastResultName == nullptr) return "";
  const char* name = ZkmLastResultName(portIndex);
  return name != nullptr ? name : "";
}

namespace {
// A text of a port the library copies out; empty when it has none.
std::string PortText(PluginLibrary::TextOfPortFn fn, int portIndex, int* answer) {
  // The zeroed buffer and the forced last byte keep the text terminated even if all 512 bytes are
  // filled, so at most 511 characters come back. The raw answer is handed out even when negative,
  // because PortProblemOf reads it as the kind.
  char text[512] = {};
  const int r = fn(portIndex, text, static_cast<int>(sizeof text));
  if (answer != nullptr) *answer = r;
  if (r < 0) return "";
  text[sizeof text - 1] = '\0';
  return text;
}
}  // namespace

std::string PluginLibrary::LastResultDetail(int portIndex) const {
  return ZkmLastResultDetail != nullptr ? PortText(ZkmLastResultDetail, portIndex, nullptr) : "";
}

PluginLibrary::PortProblem PluginLibrary::PortProblemOf(int portIndex) const {
  PortProblem problem;
  if (ZkmPortProblem == nullptr) return problem;
  int kind = 0;
  problem.text = PortText(ZkmPortProblem, portIndex, &kind);
  // Zero and negative answers both become kind 0, and the text is dropped with them, so kind 0
  // always goes with an empty text.
  problem.kind = kind > 0 ? kind : 0;
  if (problem.kind == 0) problem.text.clear();
  return problem;
}

bool PluginLibrary::SetTraceCallback(TraceProc proc, void* context) const {
  return ZkmSetTraceCallback != nullptr && ZkmSetTraceCallback(proc, context) == 1;
}

std::string PluginLibrary::ModelName() const {
  if (GetDefinedData == nullptr) return "";
  char text[64] = {};
  int value = 0;
  if (GetDefinedData(kModelNameType, &value, text) != 1) return "";
  text[sizeof text - 1] = '\0';
  return text;
}

std::string DefaultLibraryPath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = exe.parent_path();
    // The order decides when several copies exist. The ec overload of exists reports a failure as
    // false instead of throwing, and lexically_normal folds ".." without touching the disk:
    // /usr/bin/../lib/x becomes /usr/lib/x.
    for (const fs::path& candidate :
         {dir / kLibraryName, dir / ZKM_STATION_LIBRARY_FROM_INSTALLED_EXE, dir / ZKM_STATION_LIBRARY_FROM_EXE}) {
      if (fs::exists(candidate, ec)) return candidate.lexically_normal().string();
    }
  }
  // Reached when the link cannot be read or no candidate exists. This path is not checked here, so
  // a missing file shows up as Load's error.
  return ZKM_STATION_DEFAULT_LIBRARY;
}

}  // namespace station
