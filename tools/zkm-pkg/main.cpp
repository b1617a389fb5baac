// zkm-pkg: inspects firmware packages and writes sample packages.
//   zkm-pkg info FILE [--json]
//   zkm-pkg make-sample OUT [--geometry 512|2048] [--blocks N] [--image-kib N] ...
#include <CLI/CLI.hpp>
#include <cstdio>
#include <new>
#include <string>

#include "tools/common/tool_cli.h"
#include "tools/zkm-pkg/describe.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

constexpr char kTool[] = "zkm-pkg";
constexpr uint32_t kRemapSampleReserve = 6;  // --remap without --reserve: room for replacements in both regions
constexpr char kOk[] = "the package was described (info) or written (make-sample)";
constexpr char kFault[] =
    "info: the package is malformed or incomplete (the library would reject it, or its download could not flash "
    "it); make-sample: the file could not be written";

// Turns the verdict into output and an exit code. A file that cannot be read ends as a usage error
// and a malformed one as kExitFault, both without a description. An incomplete package is
// described in full first and then also ends with kExitFault, so a caller has to look at the exit
// code even when there is output.
int RunInfo(const std::string& path, bool json) {
  zkmpkg::PackageDescription description;
  std::string why;
  zkmpkg::Verdict verdict;
  try {
    verdict = zkmpkg::DescribePackage(path, description, why);
  } catch (const std::bad_alloc&) {
    // Only what the package's header and tables claim is ever allocated.
    std::fprintf(stderr, "%s: %s: malformed package: it needs more memory than this process may have\n", kTool,
                 path.c_str());
    return zkmtool::kExitFault;
  }
  // The two failing verdicts leave here, because their description may be only partly filled and
  // must not be printed.
  switch (verdict) {
    case zkmpkg::Verdict::kUnreadable:
      return zkmtool::UsageError(kTool, why);
    case zkmpkg::Verdict::kMalformed:
      std::fprintf(stderr, "%s: %s: malformed package: %s\n", kTool, path.c_str(), why.c_str());
      return zkmtool::kExitFault;
    case zkmpkg::Verdict::kDescribed:
      break;
  }
  if (json)
    zkmpkg::PrintJson(description, stdout);
  else
    zkmpkg::PrintText(description, stdout);
  // Standard output is buffered and standard error is not, so without the flush the message below
  // could appear in front of or inside the description when both go to the same place.
  std::fflush(stdout);
  if (!description.downloadProblem.empty()) {
    std::fprintf(stderr, "%s: %s: incomplete package: %s; every phone would end with 4100\n", kTool, path.c_str(),
                 description.downloadProblem.c_str());
    return zkmtool::kExitFault;
  }
  return zkmtool::kExitOk;
}

// Both subcommands are registered before the single parse, which fills the variables bound here by
// reference. The make-sample settings are completed only afterwards, since some depend on more
// than one option.
int Run(int argc, char** argv) {
  CLI::App app{"zkm-pkg: inspects ZKM410 firmware packages and writes sample packages.", kTool};
  zkmtool::SetUpTool(app, kTool, kOk, kFault,
                     "Subcommands: zkm-pkg info --help and zkm-pkg make-sample --help show their options.");

  std::string infoFile;
  bool json = false;
  CLI::App* info = app.add_subcommand(
      "info",
      "Shows geometry, entries, images, FS splits and download slots of a package, and checks that the library "
      "reads it and its download can flash it");
  zkmtool::SetUpTool(*info, "zkm-pkg info", "the package is one the station can flash",
                     "the package is malformed or incomplete (the reason on standard error; the description, when "
                     "the library reads the package, on standard output)");
  info->add_option("FILE", infoFile, "Firmware package")->required()->check(zkmtool::InputFile());
  info->add_flag("--json", json, "Print the description as JSON");

  std::string outFile;
  // The initial values double as the defaults shown in the help: capture_default_str takes them
  // when the option is added, so they have to be set before that.
  uint32_t geometry = 512;
  // 0 stands for "not given": the block size of the chosen geometry is then used, also when 0 is
  // typed on the command line.
  uint32_t blockKiB = 0;
  zkmpkg::SampleOptions options;
  CLI::App* make = app.add_subcommand("make-sample", "Writes a valid sample package (for tests and the simulator)");
  zkmtool::SetUpTool(*make, "zkm-pkg make-sample", "the sample was written", "the file could not be written");
  make->add_option("OUT", outFile, "Output file")->required()->check(zkmtool::OutputFile());
  make->add_option("--geometry", geometry, "512 (512-byte pages, 16 KiB blocks) or 2048 (2048, 128 KiB)")
      ->check(CLI::IsMember({512, 2048}))
      ->capture_default_str();
  make->add_option("--block-kib", blockKiB, "Override the block size of the geometry (KiB)");
  make->add_option("--blocks", options.blocksPerRegion, "Data blocks per FS region")->capture_default_str();
  make->add_option("--image-kib", options.imageKiB, "Size of each bootloader and NFB image")->capture_default_str();
  make->add_option("--reserve", options.reserveBlocks, "Reserve blocks of the FS image (6 with --remap)")
      ->capture_default_str();
  make->add_option("--pools", options.pools, "Pools of the FS image (1..8)")->capture_default_str();
  make->add_option("--seed", options.seed, "Seed of the content bytes")->capture_default_str();
  make->add_flag("--raw-fs", options.rawFs, "One region in the region list and a second FS entry without region list");
  make->add_flag("--remap", options.remapRegion0,
                 "The table remaps a region-0 data block into the reserve, as in a package from a unit with a "
                 "bad block");
  make->add_flag("--zero-counters", options.zeroCounters, "Pool counters 0, except the remapped block's pool");

  // A value means the run is over, with that exit code; the variables bound above may be used only
  // past this point.
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;
  // Checked after the parse, so that an unknown option is named as such.
  if (!*info && !*make) return zkmtool::UsageError(kTool, "a subcommand is required: info or make-sample (see --help)");
  // An App converts to true when its subcommand was on the command line.
  if (*info) return RunInfo(infoFile, json);

  // Only the page and block size are taken from the preset, so that the counts, seed and flags
  // already parsed into `options` are not overwritten. With --geometry 2048 --block-kib 64, the
  // page size comes from the large-page preset and the block size is 64 KiB.
  const zkmpkg::SampleOptions preset = geometry == 2048 ? zkmpkg::LargePageSample() : zkmpkg::SmallPageSample();
  options.pageSize = preset.pageSize;
  options.blockKiB = blockKiB != 0 ? blockKiB : preset.blockKiB;
  // Asks whether --reserve was given, not what it holds: --remap alone gets 6 reserve blocks,
  // while --remap --reserve 0 keeps the 0 and leaves it to the check below.
  if (options.remapRegion0 && make->count("--reserve") == 0) options.reserveBlocks = kRemapSampleReserve;
  // Runs once page size, block size and reserve are settled, so that it sees the values that will
  // be used. It comes before the write, so refused options leave the output file as it was.
  if (const std::string problem = zkmpkg::CheckSampleOptions(options); !problem.empty())
    return zkmtool::UsageError(kTool, problem);
  std::string why;
  // A failed write ends with kExitFault and not as a usage error, so a script can tell it from
  // options that were refused.
  if (!zkmpkg::WriteSamplePackage(outFile, options, &why)) {
    std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
    return zkmtool::kExitFault;
  }
  return zkmtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return zkmtool::RunGuarded(kTool, [&] { return Run(argc, argv); });
}
