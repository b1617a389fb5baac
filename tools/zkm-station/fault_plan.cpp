/*
 * Turns the text of a fault plan into a FaultPlan. ParseFaultPlan walks the comma-separated items
 * from left to right and writes each accepted value straight into the caller's plan, so an item
 * that is absent leaves its field as it was and a repeated name keeps the last value. The first
 * bad item ends the walk, with earlier items already stored. SimulatedStages supplies the names
 * that stage values are checked against.
 */
#include "tools/zkm-station/fault_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>

namespace station {

const std::vector<std::string>& SimulatedStages() {
  static const std::vector<std::string> stages = {"handshake", "brom",        "da-connect",  "bootloader", "nfb",
                                                  "erase",     "write-block", "write-pages", "watchdog"};
  return stages;
}

bool ParseFaultPlan(const std::string& text, FaultPlan& plan, std::string& error) {
  const std::map<std::string, double*> probabilities = {{"refuse", &plan.refuse},
                                                        {"resend", &plan.resend},
                                                        {"drop", &plan.drop},
                                                        {"silent", &plan.silent},
                                                        {"wrong-agent", &plan.wrongAgent}};
  auto bad = [&](const std::string& item, const std::string& why) {
    error = "--simulate-faults: \"" + item + "\": " + why;
    return false;
  };
  if (text.empty()) return bad(text, "empty; give e.g. seed=7,refuse=0.02");
  size_t start = 0;
  // The test is <= so that a trailing comma is noticed: for "drop=0.1," the second round starts at
  // 9, the text's size, and its empty item is refused. Without that comma, start becomes size + 1
  // and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return bad(item, "expected NAME=VALUE");
    const std::string name = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (value.empty()) return bad(item, "no value");
    char* rest = nullptr;
    // The number parsers below report overflow only through errno and never reset it.
    errno = 0;
    if (name == "drop-at" || name == "silent-at") {
      const auto& stages = SimulatedStages();
      if (std::find(stages.begin(), stages.end(), value) == stages.end()) {
        std::string known;
        for (const std::string& s : stages) known += (known.empty() ? "" : ", ") + s;
        return bad(item, "no such stage; known: " + known);
      }
      (name == "drop-at" ? plan.dropAt : plan.silentAt) = value;
      continue;
    }
    if (name == "drop-at-block") {
      const unsigned long long block = std::strtoull(value.c_str(), &rest, 10);
      // strtoull accepts a minus sign and wraps the value around, hence the look at the first
      // character.
      if (*rest != '\0' || errno != 0 || value[0] == '-' || block > UINT32_MAX)
        return bad(item, "a physical block number from 0 to 4294967295");
      plan.dropAtBlock = static_cast<int64_t>(block);
      continue;
    }
    if (name == "refuse-erase") {
      if (value != "0" && value != "1") return bad(item, "0 or 1");
      plan.refuseErase = value == "1";
      continue;
    }
    if (name == "seed") {
      const unsigned long long seed = std::strtoull(value.c_str(), &rest, 10);
      if (*rest != '\0' || errno != 0 || value[0] == '-') return bad(item, "the seed is a whole number");
      plan.seed = seed;
      continue;
    }
    auto it = probabilities.find(name);
    if (it == probabilities.end())
      return bad(item,
                 "unknown fault; known: seed, refuse, resend, drop, silent, wrong-agent, drop-at, drop-at-block, "
                 "silent-at, refuse-erase");
    const double p = std::strtod(value.c_str(), &rest);
    // Written as a negated range so that "nan", which strtod accepts, is refused too.
    if (*rest != '\0' || errno != 0 || !(p >= 0 && p <= 1)) return bad(item, "a probability from 0 to 1");
    *it->second = p;
  }
  return true;
}

}  // namespace station
