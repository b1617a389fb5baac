// The exported entry points as the host calls them: the answer table,
// refusals, module values and the catch-all around every body.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "include/zkm410.h"
#include "platform/guard.h"
#include "plugin/download_job.h"
#include "plugin/module_state.h"
#include "plugin/recording_host.h"
#include "transport/port.h"

namespace {

// First in this file: the values before any setting (each case runs in a
// process of its own).
TEST(Exports, ModuleValuesBeforeAnySetting) {
  EXPECT_EQ(GetTransportMode(), kBridgeMode);
  EXPECT_EQ(StoredParameter20(), 21);
  EXPECT_EQ(PackagePath(), "");
  EXPECT_FALSE(ModuleLock().IsInitialised());
}

// Types 0 and 1 answer with text and need only the text pointer; types 2 to 4 answer with a number
// and need only the value pointer. The pointer that is not needed may be null, and a refused call
// must leave both buffers as they were.
TEST(Exports, GetDefinedDataAnswerTable) {
  struct Case {
    unsigned type;
    bool withValue;
    bool withText;
    int result;
    int value;         // value afterwards (it starts as 77)
    const char* text;  // text afterwards (it starts as "untouched")
  };
  const Case cases[] = {
      {0, true, true, 1, 77, "ZKM410"},    {0, true, false, 0, 77, nullptr},
      {0, false, true, 1, 77, "ZKM410"},   {1, true, true, 1, 77, "IM"},
      {1, false, false, 0, 77, nullptr},   {2, true, true, 1, 0, "untouched"},
      {2, true, false, 1, 0, nullptr},     {2, false, true, 0, 77, "untouched"},
      {3, true, false, 1, 0, nullptr},     {3, false, true, 0, 77, "untouched"},
      {4, true, false, 1, 1, nullptr},     {4, false, true, 0, 77, "untouched"},
      {5, true, true, 0, 77, "untouched"}, {0xFFFFFFFFu, true, true, 0, 77, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " value " << c.withValue << " text " << c.withText);
    int value = 77;
    char text[16];
    // The copy below brings nine letters and their zero; the rest stays '#', so the buffer has
    // known contents throughout.
    std::memset(text, '#', sizeof text);
    std::memcpy(text, "untouched", 10);
    EXPECT_EQ(GetDefinedData(c.type, c.withValue ? &value : nullptr, c.withText ? text : nullptr), c.result);
    EXPECT_EQ(value, c.value);
    if (c.withText && c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
      // Only the text and its terminating zero are written.
      if (std::strcmp(c.text, "ZKM410") == 0) {
        // "ZKM410" takes indexes 0 to 5 and its zero index 6, so index 7 must still hold the 'e'
        // of "untouched".
        EXPECT_EQ(text[7], 'e');
      }
      if (std::strcmp(c.text, "IM") == 0) {
        // "IM" and its zero end at index 2, so the 'o' at index 3 must survive.
        EXPECT_EQ(text[3], 'o');
      }
    }
  }
}

TEST(Exports, GetAndSetParameter) {
  EXPECT_EQ(GetParameter(), 1);
  EXPECT_EQ(SetParameter(1, 1), 1);
  EXPECT_EQ(GetTransportMode(), kSerialMode);
  EXPECT_EQ(SetParameter(5, 9), 1);  // ignored
  EXPECT_EQ(GetTransportMode(), kSerialMode);
  EXPECT_EQ(StoredParameter20(), 21);
  EXPECT_EQ(SetParameter(20, 7), 1);
  EXPECT_EQ(StoredParameter20(), 7);
  EXPECT_EQ(GetTransportMode(), kSerialMode);
  EXPECT_EQ(SetParameter(1, 2), 1);
  EXPECT_EQ(GetTransportMode(), kBridgeMode);
  EXPECT_EQ(GetParameter(), 1);
}

TEST(Exports, PreviousLoadKeepsThePathAsGiven) {
  // POSIX file names are case-sensitive: lower-casing would lose the package.
  EXPECT_EQ(PreviousLoad("/Tmp/Firmware/ZKM410_Factory.PKG"), 1);
  EXPECT_EQ(PackagePath(), "/Tmp/Firmware/ZKM410_Factory.PKG");
  EXPECT_TRUE(ModuleLock().IsInitialised());
  // A null path is refused without losing the path stored before.
  EXPECT_EQ(PreviousLoad(nullptr), 0);
  EXPECT_EQ(PackagePath(), "/Tmp/Firmware/ZKM410_Factory.PKG");
}

// PreviousLoad also sets up the module lock. Setting it up afresh on a second call would free it
// under its holder, and Initialize would then get in; the test shows that it still waits.
TEST(Exports, PreviousLoadAgainLeavesAHeldModuleLockHeld) {
  ASSERT_EQ(PreviousLoad("/first.pkg"), 1);
  zkmtest::RecordingHost host;
  CInterfaceTemplate* job = nullptr;
  ASSERT_EQ(NewDll(&host, &job, 1), 1);

  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    ModuleLock().Enter();
    entered.set_value();
    release.get_future().wait();
    ModuleLock().Leave();
  });
  // Without this wait the second PreviousLoad could run before the holder has the lock, and the
  // case would prove nothing.
  entered.get_future().wait();
  EXPECT_EQ(PreviousLoad("/second.pkg"), 1);  // while the lock is held
  // A job initialising now must still wait for the holder.
  std::future<int> initialised = std::async(std::launch::async, [&] { return job->Initialize(0); });
  // A slow machine cannot fail this check: if the new thread has not even started, the wait still
  // ends in a timeout.
  EXPECT_EQ(initialised.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  // The release must come before the join and the get, since both wait for the holder to leave the
  // lock.
  release.set_value();
  holder.join();
  EXPECT_EQ(initialised.get(), 1);
  EXPECT_EQ(DeleteDll(&job), 1);
}

TEST(Exports, NewDllAndDeleteDllRefusals) {
  zkmtest::RecordingHost host;
  // The address is only compared, never followed; it shows whether a refused call wrote to the
  // pointer.
  auto* const sentinel = reinterpret_cast<CInterfaceTemplate*>(0x1234);
  CInterfaceTemplate* job = sentinel;
  EXPECT_EQ(NewDll(nullptr, &job, 1), 0);
  EXPECT_EQ(job, sentinel);  // nothing stored on refusal
  EXPECT_EQ(NewDll(&host, nullptr, 1), 0);

  EXPECT_EQ(NewDll(&host, &job, 3), 1);
  ASSERT_NE(job, sentinel);
  auto* download = dynamic_cast<CBizDownload*>(job);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->PortIndex(), 3);
  // The port number is the index plus 40, so index 3 gives 43.
  EXPECT_EQ(download->PortNumber(), 43);

  EXPECT_EQ(DeleteDll(nullptr), 0);
  CInterfaceTemplate* none = nullptr;
  EXPECT_EQ(DeleteDll(&none), 0);
  EXPECT_EQ(DeleteDll(&job), 1);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(DeleteDll(&job), 0);
  EXPECT_TRUE(host.Reports().empty());
}

TEST(Exports, HardwareFaultInsideAnExportAnswersZero) {
  // Without the trap the bad addresses below would end the test process instead of giving an
  // answer.
  if (!platform::FaultTrapEnabled()) GTEST_SKIP() << "fault trap compiled out here";
  int value = 0;
  auto* bad = reinterpret_cast<char*>(8);
  EXPECT_EQ(GetDefinedData(0, &value, bad), 0);
  EXPECT_EQ(GetDefinedData(4, reinterpret_cast<int*>(bad), nullptr), 0);
  EXPECT_EQ(PreviousLoad(bad), 0);
  EXPECT_EQ(DeleteDll(reinterpret_cast<CInterfaceTemplate**>(bad)), 0);
  // The library goes on working.
  char text[8] = {};
  EXPECT_EQ(GetDefinedData(0, &value, text), 1);
  EXPECT_STREQ(text, "ZKM410");
}

TEST(Exports, HarnessSettings) {
  EXPECT_EQ(ZkmSetPauseScale(0), 100);
  EXPECT_EQ(ZkmSetPauseScale(-3), -1);
  // The answer is the previous scale: 0 here shows that the refused -3 changed nothing.
  EXPECT_EQ(ZkmSetPauseScale(1), 0);
  // The port number is put in through %u, so a pattern with %d and a null pattern are both
  // refused.
  EXPECT_EQ(ZkmSetSerialDevicePattern("/dev/ttyUSB%d"), 0);
  EXPECT_EQ(ZkmSetSerialDevicePattern(nullptr), 0);
  EXPECT_EQ(ZkmSetSerialDevicePattern("/dev/station/slot%u"), 1);
  // A host name is refused; the addresses accepted below are numeric.
  EXPECT_EQ(ZkmSetBridgeListenAddress("example.org"), 0);
  EXPECT_EQ(ZkmSetBridgeListenAddress(nullptr), 0);
  EXPECT_EQ(ZkmSetBridgeListenAddress("0.0.0.0"), 1);
  EXPECT_EQ(ZkmSetBridgeListenAddress("127.0.0.1"), 1);
}

}  // namespace
