// Status reporting: the kind table, the registry lookup by the low 8 bits of
// the port, registration and removal, and hosts that throw or fault.
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/guard.h"
#include "plugin/download_job.h"
#include "plugin/recording_host.h"
#include "plugin/status.h"

using zkmtest::RecordingHost;
using zkmtest::Report;

namespace {

// A job whose engine is registered under port number 41, as after the Boot
// ROM stage entry.
struct RegisteredJob {
  RecordingHost host;
  CInterfaceTemplate* job = nullptr;

  explicit RegisteredJob(uint32_t portNumber = 41) {
    EXPECT_EQ(NewDll(&host, &job, static_cast<int>(portNumber) - 40), 1);
    EXPECT_EQ(job->Initialize(0), 1);  // sets the engine's owner
    auto& engine = static_cast<CBizDownload*>(job)->Engine();
    engine.SetPortNumber(static_cast<int32_t>(portNumber));
    RegisterEngine(portNumber, &engine);
  }
  ~RegisteredJob() { Destroy(); }
  void Destroy() {
    if (job != nullptr) DeleteDll(&job);
  }
};

class StatusReporting : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetPauseScale(0); }
};

TEST_F(StatusReporting, KindTranslationTable) {
  RegisteredJob a;
  struct Case {
    uint32_t kind;
    int32_t percent;
    const char* text;
    std::optional<Report> delivered;
  };
  const Case cases[] = {
      {0, 5, "x", Report{2, 100, "Download Complete"}},
      {1, 50, "x", Report{3, 0, "Error"}},
      {2, 50, "x", std::nullopt},
      {3, 37, "x", Report{1, 37, ""}},
      {4, 20, "Sync Char", Report{2, 20, "Sync Char"}},
      {5, 0, "Sending DA1", Report{2, 0, "Sending DA1"}},
      {6, 50, "x", std::nullopt},
      {9, 50, "x", std::nullopt},
      {0xFFFFFFFFu, 50, "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    a.host.Clear();
    EngineStatus(41, c.kind, c.percent, c.text);
    const auto got = a.host.Reports();
    if (c.delivered) {
      EXPECT_EQ(got, std::vector<Report>{*c.delivered});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(StatusReporting, StatusFunctionDropsUntilInstalledAndThenLooksUpTheLow8Bits) {
  RegisteredJob a;
  ASSERT_EQ(g_pfnStatus.load(), nullptr);
  SendStatus(41, StatusMessage, 0, "lost");  // no engine has entered the Boot ROM stage yet
  EXPECT_TRUE(a.host.Reports().empty());

  SetStatusProc(EngineStatus);
  SendStatus(297, StatusProgress, 10, "");  // 297 = 0x129: port number 41
  SendStatus(41, StatusMessage, 0, nullptr);
  SendStatus(42, StatusMessage, 0, "nobody");  // nothing registered under 42
  SendStatus(41 + 0x10000, StatusStep, 30, "high bits");
  EXPECT_EQ(a.host.Reports(), (std::vector<Report>{{1, 10, ""}, {2, 0, ""}, {2, 30, "high bits"}}));
}

TEST_F(StatusReporting, LatestEngineTakesThePortAndRemovalKeepsAnother) {
  auto first = std::make_unique<RegisteredJob>();
  EngineStatus(41, StatusMessage, 0, "one");
  auto second = std::make_unique<RegisteredJob>();
  EngineStatus(41, StatusMessage, 0, "two");
  EXPECT_EQ(first->host.Reports(), (std::vector<Report>{{2, 0, "one"}}));
  EXPECT_EQ(second->host.Reports(), (std::vector<Report>{{2, 0, "two"}}));

  // Destroying the replaced job leaves the newer registration in place.
  first.reset();
  EngineStatus(41, StatusProgress, 60, "");
  EXPECT_EQ(second->host.Reports().size(), 2u);

  // Once its own job is gone, nothing is delivered for the port.
  RecordingHost& secondHost = second->host;
  second->Destroy();
  EngineStatus(41, StatusProgress, 70, "");
  EXPECT_EQ(secondHost.Reports().size(), 2u);
}

TEST_F(StatusReporting, DestroyingAJobWaitsForADeliveryInProgress) {
  RegisteredJob a;
  std::promise<void> inHost;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  a.host.beforeRecord = [&] {
    inHost.set_value();
    released.wait();
  };
  std::thread reporter([] { EngineStatus(41, StatusMessage, 0, "slow host"); });
  inHost.get_future().wait();

  std::future<void> destroyed = std::async(std::launch::async, [&] { a.Destroy(); });
  // The registry lock is held until the host returns: the engine cannot go.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  release.set_value();
  reporter.join();
  destroyed.get();
  a.host.beforeRecord = nullptr;
  EngineStatus(41, StatusMessage, 0, "after");  // reaches nobody
  EXPECT_EQ(a.host.Reports(), (std::vector<Report>{{2, 0, "slow host"}}));
}

TEST_F(StatusReporting, HostThatThrowsOrFaultsDoesNotReachTheReporter) {
  RegisteredJob a;
  const std::vector<std::pair<const char*, std::function<void()>>> hosts = {
      {"throws", [] { throw std::runtime_error("host failure"); }},
      {"throws int", [] { throw 3; }},
      {"null write",
       [] {
         int* volatile target = nullptr;
         *target = 1;
       }},
      {"divides by zero",
       [] {
         volatile int dividend = 1;
         volatile int zero = 0;
         volatile int q = dividend / zero;
         (void)q;
       }},
  };
  auto* job = static_cast<CBizDownload*>(a.job);
  for (const auto& [name, misbehave] : hosts) {
    SCOPED_TRACE(name);
    if (std::string(name).find("throw") == std::string::npos && !platform::FaultTrapEnabled()) continue;
    a.host.beforeRecord = misbehave;
    EngineStatus(41, StatusMessage, 0, "dropped");
    EXPECT_EQ(job->ReportStatus(2, 0, "direct"), 0);
    EXPECT_EQ(job->Stop(), 1);
    EXPECT_EQ(job->Connect(), 1);  // its own report 16 fails in the host
    a.host.beforeRecord = nullptr;
    // The registry lock was released: another thread's report gets through.
    std::thread([] { EngineStatus(41, StatusMessage, 0, "next"); }).join();
    EXPECT_EQ(a.host.Reports(), (std::vector<Report>{{2, 0, "next"}}));
    a.host.Clear();
  }
}

}  // namespace
