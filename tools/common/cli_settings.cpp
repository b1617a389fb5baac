/*
 * Applies configuration lines to a CLI11 app that has already parsed its command line, in two
 * passes. The first splits each line, finds its option and converts the value; the second checks
 * excludes and needs for the options the file set. The first problem ends the work with an error
 * placed at its line, and options applied before it stay applied. MarkSecret fills a process-wide
 * set read by the first pass, so options must be marked beforehand.
 */
#include "tools/common/cli_settings.h"

#include <algorithm>
#include <set>

namespace zkmtool {

namespace {

std::set<const CLI::Option*>& SecretOptions() {
  static std::set<const CLI::Option*> options;
  return options;
}

}  // namespace

void MarkSecret(const CLI::Option* option) { SecretOptions().insert(option); }

bool ApplySettings(CLI::App& app, const std::vector<ConfigLine>& lines, const std::vector<std::string>& notInFile,
                   std::string& error) {
  std::set<std::string> seen;
  std::vector<std::pair<const ConfigLine*, CLI::Option*>> applied;
  for (const ConfigLine& line : lines) {
    std::string key;
    std::string value;
    if (!SplitSetting(line, key, value, error)) return false;
    const bool forbidden =
        key == "help" || key == "version" || std::find(notInFile.begin(), notInFile.end(), key) != notInFile.end();
    CLI::Option* option = forbidden ? nullptr : app.get_option_no_throw("--" + key);
    if (option == nullptr || option->get_lnames().empty()) {
      error = Where(line) + ": unknown setting '" + key + "'";
      return false;
    }
    // Comes before the command-line test, so a key repeated in the file fails even when the
    // command line overrides it.
    if (!seen.insert(key).second) {
      error = Where(line) + ": '" + key + "' is set twice";
      return false;
    }
    if (option->count() > 0) continue;  // the command line has it
    try {
      option->add_result(value);
      // Parsing is already over, so the callback must be run here; add_result alone would store
      // the text without converting it into the bound variable.
      option->run_callback();
    } catch (const CLI::Error& e) {
      const bool secret = SecretOptions().count(option) > 0;
      error = Where(line) + ": " + key + (secret ? "" : " = " + value) + ": " + e.what();
      return false;
    }
    applied.emplace_back(&line, option);
  }
  // Options that exclude or need others are checked as on the command line,
  // once every line is in.
  for (const auto& [line, option] : applied) {
    const std::string key = option->get_lnames().front();
    // count() covers both sources, so a conflict with an option given on the command line is found
    // too.
    for (const CLI::Option* other : option->get_excludes()) {
      if (other->count() > 0) {
        error = Where(*line) + ": '" + key + "' cannot go with " + other->get_name();
        return false;
      }
    }
    for (const CLI::Option* other : option->get_needs()) {
      if (other->count() == 0) {
        error = Where(*line) + ": '" + key + "' needs " + other->get_name();
        return false;
      }
    }
  }
  return true;
}

}  // namespace zkmtool
