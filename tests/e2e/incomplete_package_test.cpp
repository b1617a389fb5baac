// A package the reader takes but the download cannot flash: one FS image
// where the download writes two. The library loads it, wakes the phone and
// refuses every download with 4100; the station's pre-check and zkm-pkg's
// description say so first, with the same reason. Its own executable: the
// package is read once per process.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "include/zkm410_results.h"
#include "tools/zkm-pkg/describe.h"
#include "tools/zkm-station/package_check.h"

namespace e2e {
namespace {

constexpr int kVerdictWaitMs = 15000;
constexpr char kReason[] = "the download writes two FS images and the package has one";

// The sample with a raw second FS image, that image's entry turned into one
// the reader skips (type 9): one FS image is left.
std::string WriteOneFsImagePackage(const TempDir& dir) {
  zkmpkg::SampleOptions options = SampleOptionsForTests();
  options.rawFs = true;
  zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(options);
  sample.bytes[48 + 16 * 7 + 11] = 9;
  const std::string path = dir.File("one-fs.pkg");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sample.bytes.data()), static_cast<std::streamsize>(sample.bytes.size()));
  return path;
}

TEST(IncompletePackage, RefusedBeforeAnyPhoneWithTheReasonTheLibraryRefusesItFor) {
  TempDir dir;
  const std::string package = WriteOneFsImagePackage(dir);

  station::PackageFacts facts;
  std::string error;
  EXPECT_FALSE(station::CheckPackage(package, facts, error));
  EXPECT_NE(error.find(kReason), std::string::npos) << error;
  zkmpkg::PackageDescription description;
  ASSERT_EQ(zkmpkg::DescribePackage(package, description, error), zkmpkg::Verdict::kDescribed) << error;
  EXPECT_NE(description.downloadProblem.find(kReason), std::string::npos) << description.downloadProblem;

  // What a station without the pre-check met: the phone is woken and refused.
  SetUpHost(package, ZKM_MODE_BRIDGE);
  HostPort port(1);
  zkmsim::PhoneSimulator phone(PhoneFor(1, zkmsim::Transport::Bridge, ""));
  phone.Start(1);
  const PhoneRun run = port.RunPhone();
  EXPECT_EQ(run.connect, 1);
  EXPECT_EQ(run.download, 0);
  EXPECT_EQ(PluginLastResult()(1), DOWNLOAD_REFUSED_NO_PACKAGE);
  zkmsim::PhoneVerdict verdict;
  ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs));
  EXPECT_FALSE(verdict.downloadCompleted) << verdict.Summary();
}

}  // namespace
}  // namespace e2e
