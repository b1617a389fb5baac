// The sample firmware package the end-to-end tests flash, written once per
// process (the library reads its package once per process too).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zkm-pkg/sample_package.h"

namespace e2e {

// The options every flash test uses: small pages, two FS regions, six
// reserve blocks; with ZKM_E2E_SAMPLE=remap in the environment the package's
// table also remaps a block of region 0 into the reserve (CTest runs the
// flash, fault sweep and soak tests both ways).
constexpr const char* kSampleVariant = "ZKM_E2E_SAMPLE";
zkmpkg::SampleOptions SampleOptionsForTests();
// Path of the sample package file (built on first use).
const std::string& SamplePackagePath();
// The physical block of data block `d` of every FS image of the sample, in catalogue order.
std::vector<uint32_t> FsDataBlocks(uint32_t d);

}  // namespace e2e
