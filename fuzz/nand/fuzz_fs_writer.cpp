// libFuzzer target: WriteFsImage over an arbitrary image, twice in one
// download, against an agent on the in-memory line that answers every block
// command well (and refuses a few blocks, so that the reserve paths run too;
// see agent_line.h). Whatever the image, the writer must not read outside it.
// The agent answers each of the host's writes in the same call. Inputs are
// images with their long runs written short (image_runs.h).
//   fuzz_fs_writer fuzz/nand/corpus -max_len=8192 -max_total_time=60
#include <cstdint>

#include "fuzz/nand/agent_line.h"
#include "fuzz/nand/image_runs.h"
#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "transport/port.h"

namespace {
constexpr uint32_t kPortNumber = 41;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (platform::SetPauseScale(0), true);
  (void)ready;
  // A fresh agent and line for every input; everything this run allocates
  // is freed in it.
  const fuzzagent::AgentOnLine agent(kPortNumber);
  PortHandle handle = kNoPort;
  PortOpen(&handle, 19200, kPortNumber);
  // The image the input stands for, placed so that the sanitizer sees any
  // read outside it.
  const fuzzimage::Image image = fuzzimage::ExpandRuns(data, size);
  const uint8_t* p = image.bytes;
  const uint32_t n = static_cast<uint32_t>(image.size);
  // Twice in one download: a written image lists its own reserve, so the
  // second call continues the first.
  FsDownloadState download;
  if (WriteFsImage(p, n, handle, kPortNumber, download) == 0 && !agent.HungUp())
    WriteFsImage(p, n, handle, kPortNumber, download);
  PortClose(&handle);
  return 0;
}
