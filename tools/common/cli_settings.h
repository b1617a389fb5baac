// Settings from a configuration file, applied to a tool's command line: a
// line "KEY = VALUE" sets the long option --KEY as if it had been given. An
// option given on the command line wins over the file.
#pragma once
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/common/config_file.h"

namespace zkmtool {

// Call after app.parse(). Each line's option is checked and converted as on
// the command line; an unknown key, an option that cannot come from a file
// (those in `notInFile`, and --help, --version) and a bad value fail with
// `error` naming the file, the line and the key.
bool ApplySettings(CLI::App& app, const std::vector<ConfigLine>& lines, const std::vector<std::string>& notInFile,
                   std::string& error);

// The value of this option may hold a secret: an error about it names the
// line and the key, never the value.
void MarkSecret(const CLI::Option* option);

}  // namespace zkmtool
