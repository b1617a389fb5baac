// The text every tool prints for --version: its name, the project version and
// the git revision it was built from.
#pragma once
#include <string>

namespace zkmtool {

// "zkm-station 0.1.0 (git 1a2b3c4d5e6f)"
std::string VersionText(const std::string& tool);
// Its parts: "0.1.0" and "1a2b3c4d5e6f" (with "+dirty" for uncommitted changes).
const char* ProjectVersion();
const char* GitRevision();

}  // namespace zkmtool
