// The plug-in as a download host sees it: a shared library opened with
// dlopen whose exports are found by name. Used by zkm-station and by the
// end-to-end test harness, so both drive the library exactly as a host does.
#pragma once
#include <optional>
#include <string>

#include "include/zkm410.h"

namespace station {

class PluginLibrary {
 public:
  using NewDllFn = int (*)(CHostCallback*, CInterfaceTemplate**, int);
  using DeleteDllFn = int (*)(CInterfaceTemplate**);
  using GetDefinedDataFn = int (*)(unsigned int, int*, char*);
  using SetParameterFn = int (*)(int, int);
  using PreviousLoadFn = int (*)(const char*);
  using SetPauseScaleFn = int (*)(int);
  using SetTextFn = int (*)(const char*);
  using LastResultFn = int (*)(int);
  using DescribeResultFn = const char* (*)(int);
  using LastResultNameFn = const char* (*)(int);
  using TextOfPortFn = int (*)(int, char*, int);
  using TraceProc = void (*)(void* context, int portIndex, const char* line);
  using SetTraceCallbackFn = int (*)(TraceProc, void*);

  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Opens the library and resolves every export; false with a reason otherwise.
  bool Load(const std::string& path, std::string& error);
  bool Loaded() const { return handle_ != nullptr; }
  // The model name the library reports (GetDefinedData type 0).
  std::string ModelName() const;
  // The last result of a port's job (ZkmLastResult), or nullopt when the
  // library has no such export or nothing has run on the port.
  std::optional<int> LastResult(int portIndex) const;
  // The library's text for a result code; empty when it has no such export.
  std::string DescribeResult(int code) const;
  // The name of the table row the port's last run raised ("FS_WRITE_FAILED"),
  // and that failure's one line of detail; empty when the library cannot say.
  std::string LastResultName(int portIndex) const;
  std::string LastResultDetail(int portIndex) const;
  // Why a port cannot work while it waits for a phone: 0 and empty when
  // nothing is wrong or the library cannot say.
  struct PortProblem {
    int kind = 0;  // 1 used by another program, 2 permission denied, 3 another failure
    std::string text;
  };
  PortProblem PortProblemOf(int portIndex) const;
  // Sends the library's trace lines to proc instead of standard output; false
  // when the library cannot.
  bool SetTraceCallback(TraceProc proc, void* context) const;

  NewDllFn NewDll = nullptr;
  DeleteDllFn DeleteDll = nullptr;
  GetDefinedDataFn GetDefinedData = nullptr;
  SetParameterFn SetParameter = nullptr;
  PreviousLoadFn PreviousLoad = nullptr;
  SetPauseScaleFn ZkmSetPauseScale = nullptr;
  SetTextFn ZkmSetSerialDevicePattern = nullptr;
  SetTextFn ZkmSetBridgeListenAddress = nullptr;
  // Looked up when present; a library without one leaves it null and its
  // answers unknown.
  LastResultFn ZkmLastResult = nullptr;
  DescribeResultFn ZkmDescribeResult = nullptr;
  LastResultNameFn ZkmLastResultName = nullptr;
  TextOfPortFn ZkmLastResultDetail = nullptr;
  TextOfPortFn ZkmPortProblem = nullptr;
  SetTraceCallbackFn ZkmSetTraceCallback = nullptr;

 private:
  void* handle_ = nullptr;
};

// The library that belongs with this program: the first of
// <exe dir>/libzkm410.so, the installed one (../lib/<multiarch>/libzkm410.so
// from an installed program) and the build tree's plugin/libzkm410.so that
// exists, else the build tree's path compiled in.
std::string DefaultLibraryPath();

}  // namespace station
