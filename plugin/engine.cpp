#include "plugin/engine.h"

#include <atomic>
#include <mutex>
#include <new>

#include "package/catalogue.h"
#include "plugin/module_state.h"
#include "plugin/results.h"
#include "plugin/status.h"
#include "protocol/brom.h"
#include "protocol/download.h"

namespace {
constexpr int32_t kNoEcho = 1;
constexpr int32_t kBromIgnoredFlag = 1;
constexpr int32_t kWaitBeforeReport = 1;
constexpr int32_t kNandPath = 1;
constexpr uint32_t kFsImagesPerDownload = 2;

std::atomic<int32_t> g_packageLoaded{0};
}  // namespace

int32_t LoadPackageOnce() {
  const std::string path = PackagePath();
  std::lock_guard<platform::CriticalSection> lock(ModuleLock());
  if (g_packageLoaded.load() == 0) {
    try {
      LoadImageCatalogue(path, &bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3,
                         fsImages);
    } catch (const std::bad_alloc&) {
      // A package too large for memory is a failed load, like a rejected one.
      imageCatalogue.clear();
    }
    fsImageCount = kFsImagesPerDownload;
    g_packageLoaded.store(1);
  }
  return 1;
}

int32_t CMTKClass::Prepare() {
  LoadPackageOnce();
  SetUpDaPayload(payload_);
  return 1;
}

int32_t CMTKClass::RunBootRomStage() {
  SetStatusProc(EngineStatus);
  RegisterEngine(static_cast<uint32_t>(portNumber_), this);
  // The stage's code does not change Connect's answer; it is kept for
  // ZkmLastResult only.
  lastResult_ = BromStage(portHandle, &payload_.da1, &payload_.da2, kNoEcho, kBromIgnoredFlag,
                          static_cast<uint32_t>(portNumber_));
  return 1;
}

int32_t CMTKClass::DownloadAndClose() {
  int32_t result = DOWNLOAD_REFUSED_NO_PACKAGE;
  if (!DownloadSlotsReady(fsImageCount)) {
    // Never hand the download an empty slot: nothing reaches the phone.
    ConsoleLog("Firmware package not loaded: download refused\n");
  } else {
    result = RunDownload(portHandle, &payload_.table1, &payload_.table2, &bootloaderImage1, &bootloaderImage2,
                         &nfbImage1, &nfbImage2, &nfbImage3, fsImages, fsImageCount, kWaitBeforeReport, kNandPath,
                         static_cast<uint32_t>(portNumber_));
  }
  lastResult_ = result;
  if (portHandle != kNoPort) PortClose(&portHandle);
  portHandle = kNoPort;
  return result == 0 ? 1 : 0;
}
