// Soak: sixteen ports, phone after phone, random faults from the simulated
// phone's menu (fixed seed), no pauses. Every phone the library calls good is
// good, every phone that is not good is called failed, and the process's
// memory and descriptors stay flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "reliability/rel_harness.h"

namespace rel {
namespace {

using zkmsim::Transport;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 16;
constexpr int kPhonesPerPort = 30;
constexpr int kBudgetSeconds = 60;          // no new phone after this
constexpr double kQuietBeforeUnplug = 2.0;  // a stuck phone is unplugged, as an operator would
constexpr int kNoPhoneSeconds = 15;
constexpr double kUnplugBound = 5.0 + 2.5;  // one port timeout, plus slack
// Resident memory: the allocator settles over the first rounds (arenas of
// many threads); a leak shows as growth over the second half of the soak.
constexpr long kRssToleranceKb = 16 * 1024;
constexpr long kSecondHalfGrowthKb = 4 * 1024;
constexpr uint64_t kSeed = 20240610;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct PhoneResult {
  int port = 0;
  int phone = 0;
  Outcome outcome;
  zkmsim::PhoneVerdict verdict;
  bool gotVerdict = false;
  bool unplugged = false;
  double afterUnplug = 0;
};

zkmsim::FaultPlan RandomFaults(int port, int phone) {
  zkmsim::FaultPlan plan;
  plan.seed = kSeed + static_cast<uint64_t>(port) * 1000 + static_cast<uint64_t>(phone);
  plan.refuseProbability = 0.03;
  plan.resendProbability = 0.01;
  plan.dropProbability = 0.15;
  plan.silentProbability = 0.10;
  return plan;
}

PhoneResult RunOne(Port& port, int phone, bool faults) {
  PhoneResult r;
  r.port = port.Index();
  r.phone = phone;
  zkmsim::PhoneConfig config = PhoneFor(port.Index(), Transport::Bridge, "");
  if (faults) config.faults = RandomFaults(port.Index(), phone);
  auto sim = PlugPhone(config);
  port.Begin();
  const auto start = Clock::now();
  Clock::time_point unpluggedAt;
  while (!port.WaitDone(20)) {
    // Once the phone has started talking, a long silence means it is stuck.
    if (!r.unplugged && port.TheHost().Count() > 0 && port.TheHost().QuietSeconds() > kQuietBeforeUnplug) {
      sim->Stop();
      r.unplugged = true;
      unpluggedAt = Clock::now();
    }
    const bool neverCame = port.TheHost().Count() == 0 && Clock::now() - start > std::chrono::seconds(kNoPhoneSeconds);
    const bool stuck = r.unplugged && Clock::now() - unpluggedAt > std::chrono::seconds(20);
    if (neverCame || stuck) {
      ADD_FAILURE() << "port " << r.port << " phone " << phone
                    << (stuck ? ": the job did not end after the unplugging" : ": Connect never found the phone");
      port.Job()->Stop();
      if (!port.WaitDone(15000)) {
        std::fprintf(stderr, "port %d: the job does not end; giving up\n", r.port);
        std::_Exit(1);
      }
      r.outcome = port.Take();
      return r;
    }
  }
  r.outcome = port.Take();
  if (r.unplugged) r.afterUnplug = std::chrono::duration<double>(Clock::now() - unpluggedAt).count();
  r.gotVerdict = sim->WaitVerdict(r.verdict, 30000);
  return r;
}

// The one documented way to a good result without a verified phone: the
// fault struck after the flash was complete, at the watchdog command.
bool FaultAtWatchdog(const zkmsim::PhoneVerdict& v) { return !v.downloadCompleted && v.lastStage == "watchdog"; }

TEST(Soak, SixteenPortsOfRandomFaults) {
  e2e::SetUpHost(e2e::SamplePackagePath(), ZKM_MODE_BRIDGE);
  std::vector<std::unique_ptr<Port>> ports;
  for (int p = 1; p <= kPorts; ++p) ports.push_back(std::make_unique<Port>(p));

  // Warm-up: one good phone per port, so that lazily made things (the
  // package, allocator arenas, the simulator's package view) exist.
  {
    std::vector<std::thread> threads;
    for (auto& port : ports) threads.emplace_back([&port] { EXPECT_EQ(RunOne(*port, 0, false).outcome.download, 1); });
    for (auto& t : threads) t.join();
  }
  const Usage before = SettleTo(Now());

  const auto start = Clock::now();
  std::vector<std::vector<PhoneResult>> results(kPorts);
  std::vector<long> rssSamples;
  std::mutex rssMutex;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kPorts; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 1; n <= kPhonesPerPort; ++n) {
          if (Clock::now() - start > std::chrono::seconds(kBudgetSeconds)) break;
          results[i].push_back(RunOne(*ports[i], n, true));
          if (i == 0) {
            std::lock_guard<std::mutex> lock(rssMutex);
            rssSamples.push_back(Now().rssKb);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int phones = 0, good = 0, failed = 0, unplugged = 0, watchdog = 0;
  for (const auto& port : results) {
    for (const PhoneResult& r : port) {
      ++phones;
      SCOPED_TRACE("port " + std::to_string(r.port) + " phone " + std::to_string(r.phone));
      ASSERT_TRUE(r.gotVerdict);
      EXPECT_EQ(r.outcome.connect, 1);
      if (r.unplugged) {
        ++unplugged;
        EXPECT_LE(r.afterUnplug, kUnplugBound);
      }
      if (r.outcome.download == 1) {
        ++good;
        if (FaultAtWatchdog(r.verdict)) {
          ++watchdog;
        } else {
          EXPECT_TRUE(r.verdict.good) << "reported good, but " << r.verdict.Summary();
        }
      } else {
        ++failed;
        EXPECT_EQ(r.outcome.download, 0);
        EXPECT_FALSE(r.verdict.good) << "a good phone reported failed: " << r.verdict.Summary();
      }
    }
  }
  const Usage after = SettleTo(before);
  std::printf("soak: %d phones in %.1f s: %d good (%d with the fault at the watchdog), %d failed, %d unplugged\n",
              phones, seconds, good, watchdog, failed, unplugged);
  std::printf("soak: before %s; after %s\n", Describe(before).c_str(), Describe(after).c_str());
  std::printf("soak: resident kB after each phone of port 1:");
  for (long kb : rssSamples) std::printf(" %ld", kb);
  std::printf("\n");
  EXPECT_GE(phones, kPorts * 3) << "too few phones for a soak";
  EXPECT_GT(failed, 0) << "the fault menu drew no fault";
  EXPECT_GT(good, 0);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  if (kSanitized) return;  // the sanitizers' own quarantine and shadow memory; LeakSanitizer checks leaks there
  EXPECT_LE(after.rssKb - before.rssKb, kRssToleranceKb);
  ASSERT_GE(rssSamples.size(), 4u);
  EXPECT_LE(rssSamples.back() - rssSamples[rssSamples.size() / 2], kSecondHalfGrowthKb)
      << "resident memory keeps growing phone after phone";
}

}  // namespace
}  // namespace rel
