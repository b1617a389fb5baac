/*
 * Builds a metrics page in memory, family by family. Declaring a family checks its name and stores
 * its escaped help, adding a sample appends a line to that family's text, and producing the page
 * joins the families in the order they were first declared. A family must be declared before
 * samples are added to it. Names outside the allowed characters are refused, while label values
 * and help are escaped instead.
 */
#include "tools/web/prometheus.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zkmweb {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// Whole values up to 2^53 print as integers: every one of them is exact in a double.
constexpr double kExactIntegers = 9007199254740992.0;

// Metric names may hold a colon, label names may not; the flag selects which.
bool NameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool NameChar(char c, bool colon) { return NameStart(c, colon) || (c >= '0' && c <= '9'); }

bool ValidName(std::string_view name, bool colon) {
  if (name.empty() || !NameStart(name[0], colon)) return false;
  for (char c : name) {
    if (!NameChar(c, colon)) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 when it is
// not one (a stray continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF or cut short).
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 80 80 would be an overlong form, so the second byte after E0 starts at A0; after ED it
    // ends at 9F, which shuts out surrogates such as ED A0 80.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any later byte is read: E2 82 at the end of the text needs three bytes and
  // yields 0.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string Escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped and scanning resumes at the next, so a trailing E2 82 becomes two
      // U+FFFD.
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The bound also keeps the cast within long long. 42.0 prints as 42, while 1e300 is whole but
  // beyond the bound and goes to to_chars, which gives the shortest text that reads back as the
  // same double.
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegers)
    return std::to_string(static_cast<long long>(value));
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

void PrometheusText::Declare(const std::string& name, Type type, std::string_view help) {
  if (!ValidName(name, true)) throw std::invalid_argument("not a metric name: \"" + name + "\"");
  // The length is tested first so that size() - 6 cannot wrap around for a short name.
  if (type == Type::kCounter && (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0))
    throw std::invalid_argument("a counter's name ends in _total: \"" + name + "\"");
  auto it = families_.find(name);
  if (it != families_.end()) {
    if (it->second.type != type) throw std::invalid_argument("metric \"" + name + "\" declared with two types");
    // The first help text stays; the new one is dropped.
    return;
  }
  families_.emplace(name, Family{type, EscapeHelp(help), {}});
  order_.push_back(name);
}

// Labels a = 1 and b = 2 with the value 3 give the line name{a="1",b="2"} 3, appended to the
// family's own text.
void PrometheusText::Add(const std::string& name, const MetricLabels& labels, double value) {
  auto it = families_.find(name);
  if (it == families_.end()) throw std::invalid_argument("metric \"" + name + "\" was not declared");
  std::string& out = it->second.samples;
  out += name;
  if (!labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!ValidName(label, false) || label.rfind("__", 0) == 0)
        throw std::invalid_argument("not a label name: \"" + label + "\"");
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      out += EscapeLabelValue(text);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatSampleValue(value);
  out += '\n';
}

std::string PrometheusText::Text() const {
  std::string out;
  for (const std::string& name : order_) {
    // Declare puts each name into both containers, so the lookup finds an entry. A family without
    // samples still prints its two header lines.
    const Family& f = families_.find(name)->second;
    out += "# HELP " + name + " " + f.help + "\n";
    out += "# TYPE " + name + (f.type == Type::kCounter ? " counter\n" : " gauge\n");
    out += f.samples;
  }
  return out;
}

}  // namespace zkmweb
