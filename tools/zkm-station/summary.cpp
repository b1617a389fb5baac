/*
 * Keeps running counts for one port and renders them as a text table, where Add is called once per
 * finished phone and Summary derives failures and averages from the totals.
 */
#include "tools/zkm-station/summary.h"

#include <cstdio>

namespace station {

// A pass leaves lastFailure untouched, so the table shows the latest failure even when later
// phones passed.
void PortTally::Add(const PhoneOutcome& outcome) {
  ++phones;
  if (outcome.passed)
    ++passed;
  else
    lastFailure = ShortFailureText(outcome) + (outcome.remedy.empty() ? "" : " " + outcome.remedy) +
                  (outcome.retire ? " (the unit failed before: retire it)" : "") +
                  (outcome.flag.empty() ? "" : " FLAG: " + outcome.flag);
  seconds += outcome.seconds;
}

std::string Summary(const std::vector<PortTally>& ports, bool interrupted) {
  std::string text = "\nPort  Phones  Passed  Failed  Avg time  Last failure\n";
  long long phones = 0;
  long long passed = 0;
  for (const PortTally& t : ports) {
    char line[160];
    std::snprintf(line, sizeof line, "P%02d   %6lld  %6lld  %6lld  %6.2f s  ", t.port, t.phones, t.passed, t.Failed(),
                  t.phones > 0 ? t.seconds / static_cast<double>(t.phones) : 0.0);
    // The failure text is appended outside the fixed buffer, so a long one is not cut at 160
    // bytes.
    text += line + (t.lastFailure.empty() ? std::string("-") : t.lastFailure) + "\n";
    phones += t.phones;
    passed += t.passed;
  }
  char total[128];
  std::snprintf(total, sizeof total, "Total %6lld  %6lld  %6lld%s\n", phones, passed, phones - passed,
                interrupted ? "  (stopped by signal)" : "");
  return text + total;
}

}  // namespace station
