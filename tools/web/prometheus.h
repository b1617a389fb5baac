// The Prometheus text exposition format (version 0.0.4) for the /metrics
// endpoints of the station and the fleet page. A family is declared once with
// its type and help and gets its HELP and TYPE lines once; its samples come
// out together under them, in the order they were added, however the caller
// interleaves families. Label values are escaped and made valid UTF-8, so a
// station name or a database text cannot break the page a scraper reads.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zkmweb {

// The Content-Type a scraper expects for this format.
inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class PrometheusText {
 public:
  enum class Type { kCounter, kGauge };

  // Declares a family. Names follow [a-zA-Z_:][a-zA-Z0-9_:]*, a counter's
  // ends in "_total". A name declared again with the same type adds to the
  // same family; a bad name, or another type for a declared name, is a
  // programming error and throws std::invalid_argument.
  void Counter(const std::string& name, std::string_view help) { Declare(name, Type::kCounter, help); }
  void Gauge(const std::string& name, std::string_view help) { Declare(name, Type::kGauge, help); }

  // One sample of a declared family (std::invalid_argument for an undeclared
  // family or a label name outside [a-zA-Z_][a-zA-Z0-9_]*, or one of the
  // reserved "__" names). Values print as integers where they are whole;
  // NaN and infinities as NaN, +Inf, -Inf.
  void Add(const std::string& name, const MetricLabels& labels, double value);
  void Add(const std::string& name, double value) { Add(name, {}, value); }

  // The whole exposition, every line ending in a newline.
  std::string Text() const;

 private:
  struct Family {
    Type type;
    std::string help;
    std::string samples;
  };
  void Declare(const std::string& name, Type type, std::string_view help);

  std::vector<std::string> order_;
  std::map<std::string, Family, std::less<>> families_;
};

// A label value as the format writes it between quotes: backslash, double
// quote and newline escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and newline escaped, not UTF-8 replaced by U+FFFD.
std::string EscapeHelp(std::string_view help);
// A sample value: "42", "0.25", "NaN", "+Inf", "-Inf".
std::string FormatSampleValue(double value);

}  // namespace zkmweb
