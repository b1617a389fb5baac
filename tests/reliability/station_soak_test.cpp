// Soak: zkm-station itself on sixteen simulated ports, phone after phone with
// no pauses, its page read as a browser would. What it holds once every port
// has finished does not depend on how many phones it flashed: it keeps
// counts, and the last phone of each port, not the phones. The benchmark
// (bench/station) runs the same far longer and watches the resident memory.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/sample.h"
#include "support/loopback.h"
#include "support/station_soak.h"
#include "support/temp_dir.h"

namespace rel {
namespace {

constexpr unsigned kFewPerPort = 20;
constexpr unsigned kManyPerPort = 80;
constexpr double kBoundS = 140;  // each run, on a busy machine
// The bounded things the station holds reach their size within the fewer
// phones (a 512 KiB database cache, 64 verdicts a simulated port: some
// 200 KiB more after the many); what a phone would leave behind, a kilobyte
// or two, shows over the 960 phones more as one or two megabytes.
constexpr long kMoreHeldKb = 768;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

zkmtest::SoakResult Soak(unsigned phonesPerPort) {
  zkmtest::TempDir dir("zkm-soak");
  zkmtest::SoakSettings settings;
  settings.station = ZKM_STATION_EXE;
  settings.package = e2e::SamplePackagePath();
  settings.dir = dir.Path();
  settings.phonesPerPort = phonesPerPort;
  settings.address = zkmtest::TestLoopback();
  zkmtest::SoakResult r = zkmtest::RunStationSoak(settings, kBoundS);
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << "\n" << r.lastLines;
  EXPECT_EQ(r.phones, 16 * phonesPerPort) << r.lastLines;
  const zkmtest::SecondHalf rss = zkmtest::SecondHalfOf(r);
  std::printf(
      "%lld phones in %.1f s; resident over the second half %ld KiB to %ld KiB; held with every port "
      "finished %ld KiB\n",
      r.phones, r.seconds, rss.firstKb, rss.lastKb, r.idleHeapKb);
  return r;
}

TEST(StationSoak, WhatTheStationHoldsDoesNotGrowWithThePhones) {
  const zkmtest::SoakResult few = Soak(kFewPerPort);
  const zkmtest::SoakResult many = Soak(kManyPerPort);
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitized build say nothing of the station's own";
  ASSERT_GT(few.idleHeapKb, 0) << few.lastLines;
  ASSERT_GT(many.idleHeapKb, 0) << many.lastLines;
  EXPECT_LE(many.idleHeapKb - few.idleHeapKb, kMoreHeldKb)
      << "after " << many.phones << " phones the station holds " << many.idleHeapKb << " KiB, after " << few.phones
      << " " << few.idleHeapKb << " KiB";
}

}  // namespace
}  // namespace rel
