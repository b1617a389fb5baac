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

  NewDllFn NewDll = nullptr;
  DeleteDllFn DeleteDll = nullptr;
  GetDefinedDataFn GetDefinedData = nullptr;
  SetParameterFn SetParameter = nullptr;
  PreviousLoadFn PreviousLoad = nullptr;
  SetPauseScaleFn ZkmSetPauseScale = nullptr;
  SetTextFn ZkmSetSerialDevicePattern = nullptr;
  SetTextFn ZkmSetBridgeListenAddress = nullptr;
  // Diagnostic exports: older libraries lack them (null then).
  LastResultFn ZkmLastResult = nullptr;
  DescribeResultFn ZkmDescribeResult = nullptr;

 private:
  void* handle_ = nullptr;
};

// The library that belongs with this program: the first of
// <exe dir>/libzkm410.so, the installed one (../lib/<multiarch>/libzkm410.so
// from an installed program) and the build tree's plugin/libzkm410.so that
// exists, else the build tree's path compiled in.
std::string DefaultLibraryPath();

}  // namespace station
