/*
 * Builds the --version text and its parts from two macros, so the values are fixed at compile
 * time.
 */
#include "tools/common/tool_version.h"

#include "zkm_version.h"

namespace zkmtool {

std::string VersionText(const std::string& tool) {
  return tool + " " + ZKM_VERSION + " (git " + ZKM_GIT_REVISION + ")";
}

const char* ProjectVersion() { return ZKM_VERSION; }

const char* GitRevision() { return ZKM_GIT_REVISION; }

}  // namespace zkmtool
