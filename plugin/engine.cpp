#include "plugin/engine.h"

#include <atomic>
#include <mutex>
#include <new>

#include "package/catalogue.h"
#include "plugin/module_state.h"
#include "plugin/results.h"
#include "plugin/status.h"
#include "protocol/brom.h"
#include "download/download.h"
#include "base/failure_note.h"
#include "base/trace.h"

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
      LoadImageCatalogue(path, &bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3, fsImages);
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
  // ZkmLastResult and the download that follows.
  note::Begin();
  const int32_t result = BromStage(portHandle, &payload_.da1, &payload_.da2, kNoEcho, kBromIgnoredFlag,
                                   static_cast<uint32_t>(portNumber_));
  lastOutcome_ = TakeOutcome(result);
  bootRomFailed_ = result != 0;
  return 1;
}

int32_t CMTKClass::DownloadAndClose() {
  if (bootRomFailed_) {
    // No agent was started: the phone failed in the Boot ROM stage, and that
    // is where it stays recorded.
    bootRomFailed_ = false;
    ConsoleLog("Boot ROM stage failed: download not started\n");
  } else {
    note::Begin();
    int32_t result = 0;
    if (!DownloadSlotsReady(fsImageCount)) {
      // Never hand the download an empty slot: nothing reaches the phone.
      ConsoleLog("Firmware package not loaded: download refused\n");
      result = note::Fail(ResultRow::DOWNLOAD_REFUSED_NO_PACKAGE, "no firmware package loaded");
    } else {
      result = RunDownload(portHandle, &payload_.table1, &payload_.table2, &bootloaderImage1, &bootloaderImage2,
                           &nfbImage1, &nfbImage2, &nfbImage3, fsImages, fsImageCount, kWaitBeforeReport, kNandPath,
                           static_cast<uint32_t>(portNumber_));
    }
    lastOutcome_ = TakeOutcome(result);
  }
  if (portHandle != kNoPort) PortClose(&portHandle);
  portHandle = kNoPort;
  return lastOutcome_.code == 0 ? 1 : 0;
}
