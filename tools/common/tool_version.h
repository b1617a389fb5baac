// The text every tool prints for --version: its name, the project version and
// the git revision it was built from.
#pragma once
#include <string>

namespace zkmtool {

// "zkm-station 0.1.0 (git 1a2b3c4d5e6f)"
std::string VersionText(const std::string& tool);

}  // namespace zkmtool
