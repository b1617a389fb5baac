// A malformed firmware package: the library still loads and initialises, the
// phone's Boot ROM stage runs, and every download fails before anything is
// written. Its own executable: the package is read once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "include/zkm410_results.h"

namespace e2e {
namespace {

constexpr int kVerdictWaitMs = 15000;

// The sample package cut off in the middle of its images.
std::string WriteTruncatedPackage(const TempDir& dir) {
  const zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(SampleOptionsForTests());
  const std::string path = dir.File("truncated.pkg");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sample.bytes.data()), static_cast<std::streamsize>(sample.bytes.size() / 2));
  return path;
}

TEST(BadPackage, EveryDownloadFailsWithNothingWritten) {
  TempDir dir;
  const std::string package = WriteTruncatedPackage(dir);
  SetUpHost(package, ZKM_MODE_BRIDGE);
  HostPort port(1);  // Initialize answers 1 whatever the package held
  zkmsim::PhoneConfig config = PhoneFor(1, zkmsim::Transport::Bridge, "");
  zkmsim::PhoneSimulator phone(config);
  phone.Start(2);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("phone " + std::to_string(n));
    const PhoneRun run = port.RunPhone();
    EXPECT_EQ(run.connect, 1);
    EXPECT_EQ(MatchReports(run.connectReports, GoodConnectReports()), "");
    EXPECT_EQ(run.download, 0);
    EXPECT_EQ(PluginLastResult()(1), DOWNLOAD_REFUSED_NO_PACKAGE) << "the library's own refusal";
    const std::vector<std::string> messages = Messages(run.downloadReports);
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("Start Write", 0) == 0; }));
    zkmsim::PhoneVerdict verdict;
    ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs));
    EXPECT_FALSE(verdict.downloadCompleted) << verdict.Summary();
    EXPECT_FALSE(verdict.good);
    EXPECT_EQ(verdict.lastStage, "da-connect") << verdict.Summary();  // no write command reached the phone
  }
}

}  // namespace
}  // namespace e2e
