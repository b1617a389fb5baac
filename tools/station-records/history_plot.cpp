/*
 * Draws a history report, the JSON object described in history.h, as a one-page SVG picture, and
 * turns that into a PNG with rsvg-convert when the file name asks for one. PlotSvg reads the
 * report, makes a list of bars for the periods, the durations and the failure codes, and has Panel
 * draw each list at its fixed place on the page. Everything is appended to one Svg buffer, so the
 * order of the calls is the stacking order: the dashed yield line and the cumulative curve follow
 * their panels to lie over the bars. WritePlot chooses the format by the ending of the path and
 * reports failures through `error`.
 */
#include "tools/station-records/history_plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

// POSIX leaves this declaration to the program; WritePlot passes it on so that the child gets the
// same environment.
extern char** environ;

namespace records {

namespace {

using nlohmann::json;

// The page: A4 portrait, 5 units a millimetre.
constexpr double kWidth = 1050, kHeight = 1485;
// The gaps between panels hold one panel's turned labels and the next one's title, which starts 42
// above its top. The first panel ends at 150 + 280 = 430, so 180 units are left before 610; after
// the last, which ends at 1310, 175 are left for the long code labels.
constexpr double kLeft = 110, kRight = 90, kPanelHeight = 280, kPanelTop[] = {150, 610, 1030};
// The most bars in the Pareto, the one for "other codes" included.
constexpr size_t kParetoBars = 12;

// Text fit for XML: valid UTF-8 with no control characters, markup escaped.
std::string Xml(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence's length; a stray continuation byte or an impossible lead
    // gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length is tested first, so the loop below never reads past the end of a truncated
    // sequence.
    bool valid = n > 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    // A bad byte costs one '?' and one step, so reading resumes at the very next byte: 0xC3
    // followed by "A" gives "?A". Tabs and newlines are replaced too.
    if (!valid || (n == 1 && (c < 0x20 || c == 0x7f))) {
      out += '?';
      ++i;
      continue;
    }
    // Only single bytes can match a case; a longer sequence is copied whole by the default. The
    // apostrophe stays as it is, so attributes must be put in double quotes.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string Num(double v, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A round step for about `ticks` ticks up to `top`.
double NiceStep(double top, int ticks) {
  // Nothing to show still needs a positive step, and log10 must not see zero.
  if (top <= 0) return 1;
  const double raw = top / ticks;
  const double scale = std::pow(10, std::floor(std::log10(raw)));
  // For top = 130 and 5 ticks, raw is 26 and scale 10, so 2 * 10 is too small and the step is 50.
  // The floor of 1 keeps ticks of counts whole: top = 2 gives raw 0.4 and a step of 1.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * scale) return std::max(1.0, m * scale);
  return 10 * scale;
}

// Text escapes its text, but style, attrs and whatever goes through Raw are written as given, so
// their callers must escape data with Xml first.
class Svg {
 public:
  void Line(double x1, double y1, double x2, double y2, const std::string& style) {
    out_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" " +
            style + "/>\n";
  }
  void Text(double x, double y, const std::string& text, const std::string& attrs = "") {
    out_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) + ">" + Xml(text) +
            "</text>\n";
  }
  void Raw(const std::string& text) { out_ += text; }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

// Panel escapes label and title on output but writes data raw, so text values in data must be
// escaped by whoever fills it.
struct Bar {
  std::string label;  // under the bar
  double value = 0;   // its height in the axis's unit
  std::string title;  // the tooltip
  std::string data;   // data-* attributes
};

// One panel: a title and a note under it, a left axis from `base` to `top`
// with its ticks, bars and their labels (turned, under the axis).
struct Axis {
  double base = 0, top = 1, step = 1;
  std::string unit;
  double Y(double bottom, double v) const {
    // SVG's y grows downwards, hence the subtraction. With base 70 and top 100, a value of 85 lies
    // 140 units above the bottom. Values outside the axis stick to its ends; top must be greater
    // than base.
    return bottom - std::clamp((v - base) / (top - base), 0.0, 1.0) * kPanelHeight;
  }
};

void Panel(Svg& svg, int index, const std::string& id, const std::string& title, const std::string& note,
           const std::string& axisTitle, const Axis& axis, const std::vector<Bar>& bars, const std::string& fill) {
  const double y0 = kPanelTop[index], bottom = y0 + kPanelHeight, plotWidth = kWidth - kLeft - kRight;
  svg.Text(kLeft, y0 - 42, title, "class=\"title\"");
  if (!note.empty()) svg.Text(kLeft, y0 - 16, note, "class=\"note\"");
  svg.Text(
      28, y0 + kPanelHeight / 2, axisTitle,
      "class=\"axis-title\" transform=\"rotate(-90 28 " + Num(y0 + kPanelHeight / 2) + ")\" text-anchor=\"middle\"");
  // The small tolerance keeps the top tick when repeated addition lands slightly above it. The
  // step must be positive or the loop would not end.
  for (double v = axis.base; v <= axis.top + 1e-9; v += axis.step) {
    const double y = axis.Y(bottom, v);
    svg.Line(kLeft, y, kLeft + plotWidth, y, "class=\"grid\"");
    svg.Text(kLeft - 8, y + 5, Num(v, axis.step < 1 ? 1 : 0) + axis.unit, "class=\"tick\" text-anchor=\"end\"");
  }
  svg.Line(kLeft, bottom, kLeft + plotWidth, bottom, "class=\"axis\"");
  svg.Line(kLeft, y0, kLeft, bottom, "class=\"axis\"");
  svg.Raw("<g id=\"" + id + "\" class=\"series\">\n");
  if (bars.empty()) svg.Text(kLeft + plotWidth / 2, y0 + kPanelHeight / 2, "none", "text-anchor=\"middle\"");
  // The plot is 850 wide: ten bars get slots of 85, each with a bar of 68 and a margin of 8.5 on
  // either side.
  const double slot = bars.empty() ? 0 : plotWidth / double(bars.size());
  // Labels for at most about 32 bars, evenly spread.
  const size_t every = std::max<size_t>(1, (bars.size() + 31) / 32);
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const double top = axis.Y(bottom, b.value);
    const double x = kLeft + slot * double(i) + slot * 0.1;
    svg.Raw("<rect class=\"bar\" x=\"" + Num(x) + "\" y=\"" + Num(top) + "\" width=\"" + Num(slot * 0.8) +
            "\" height=\"" + Num(bottom - top) + "\" fill=\"" + fill + "\" " + b.data + "><title>" + Xml(b.title) +
            "</title></rect>\n");
    // The division above rounds up: 32 bars are all labelled, while 33 give every = 2 and so 17
    // labels.
    if (i % every == 0) {
      // The bar's centre, moved 5 to the right; the text ends there and runs down to the left.
      const double cx = x + slot * 0.4 + 5;
      svg.Text(cx, bottom + 12, b.label,
               "class=\"tick\" text-anchor=\"end\" transform=\"rotate(-60 " + Num(cx) + " " + Num(bottom + 12) + ")\"");
    }
  }
  svg.Raw("</g>\n");
}

// A period's label under its bar: without the year and the offset ("10-25 02:00").
std::string ShortLabel(const std::string& label, const std::string& kind) {
  // The cuts go by position: "2026-10-25T02:00" becomes "10-25 02:00", while a day keeps its year.
  // A shorter label passes unchanged.
  if (label.size() < 10) return label;
  if (kind == "day") return label.substr(0, 10);
  return label.substr(5, 5) + " " + label.substr(11, 5);
}

// Takes a share from 0 to 1: 0.973 gives "97.3 %".
std::string Percent(double share) { return Num(share * 100, 1) + " %"; }

}  // namespace

std::string PlotSvg(const json& report) {
  Svg svg;
  svg.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.Raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"210mm\" height=\"297mm\" viewBox=\"0 0 " + Num(kWidth, 0) +
          " " + Num(kHeight, 0) + "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n");
  svg.Raw(
      "<style>.title{font-size:24px;font-weight:bold}.axis-title{font-size:17px}.tick{font-size:14px}"
      ".note{font-size:15px}.grid{stroke:#d0d0d0;stroke-width:1}.axis{stroke:#000;stroke-width:1.5}</style>\n");
  svg.Raw("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n");
  // The keys read with [] must be present, because a const json cannot add a missing one; station,
  // since, until and package may be null, and only tz has a default.
  const json& all = report["overall"];
  const std::string tz = report.value("tz", "UTC");
  std::string heading = "Station history: " + std::to_string(all["phones"].get<int>()) + " phones, yield " +
                        (all["yield"].is_null() ? std::string("-") : Percent(all["yield"].get<double>()));
  if (report["station"].is_string()) heading += ", station " + report["station"].get<std::string>();
  svg.Text(kLeft, 40, heading, "class=\"title\" style=\"font-size:28px\"");
  std::string window = "Window: ";
  window += report["since"].is_string() ? report["since"].get<std::string>() : "the first phone";
  window += " to ";
  window += report["until"].is_string() ? report["until"].get<std::string>() : "the last phone";
  window += " (times UTC; periods in " + tz + ")";
  if (report["package"].is_string()) window += ", package " + report["package"].get<std::string>().substr(0, 12);
  svg.Text(kLeft, 70, window, "class=\"note\"");

  // 1: yield per period, on an axis from a round step under the lowest yield.
  const std::string kind = report["period"].get<std::string>();
  std::vector<Bar> periods;
  double lowest = 100;
  for (const json& p : report["periods"]) {
    Bar b;
    const std::string label = p["period"].get<std::string>();
    b.label = ShortLabel(label, kind);
    const int phones = p["phones"].get<int>(), passed = p["passed"].get<int>();
    b.value = p["yield"].is_null() ? 0 : p["yield"].get<double>() * 100;
    // A period without phones has value 0 and would pull the axis down to zero, so it does not
    // count here.
    if (phones > 0) lowest = std::min(lowest, b.value);
    b.title = label + ": " + (phones == 0 ? "no phones" : Percent(p["yield"].get<double>())) + " (" +
              std::to_string(passed) + " of " + std::to_string(phones) + " passed)";
    // An empty data-yield tells a period without phones from one where every phone failed, which
    // has 0.0000.
    b.data = "data-period=\"" + Xml(label) + "\" data-phones=\"" + std::to_string(phones) + "\" data-passed=\"" +
             std::to_string(passed) + "\" data-yield=\"" + (phones == 0 ? std::string("") : Num(b.value, 4)) + "\"";
    periods.push_back(std::move(b));
  }
  Axis yieldAxis;
  // A lowest yield of 87 gives a base of 70 with steps of 5; 52 gives 40 with steps of 10; 45
  // would give 30, which the next line turns into 0 with steps of 20. Each step divides its range
  // evenly, so the last tick is 100.
  yieldAxis.base = std::max(0.0, std::floor(lowest / 10) * 10 - 10);
  if (yieldAxis.base < 40) yieldAxis.base = 0;
  yieldAxis.top = 100;
  yieldAxis.step = yieldAxis.base >= 70 ? 5 : yieldAxis.base >= 40 ? 10 : 20;
  yieldAxis.unit = " %";
  Panel(svg, 0, "yield", "Yield per " + kind + " (" + tz + ")",
        (yieldAxis.base > 0 ? "The axis starts at " + Num(yieldAxis.base, 0) + " %. " : std::string()) +
            "Dashed: the whole window's yield; a period without phones has no bar.",
        "yield", yieldAxis, periods, "#2f7d32");
  if (!all["yield"].is_null()) {
    const double y = yieldAxis.Y(kPanelTop[0] + kPanelHeight, all["yield"].get<double>() * 100);
    svg.Line(kLeft, y, kWidth - kRight, y, "stroke=\"#c62828\" stroke-width=\"2\" stroke-dasharray=\"8 5\"");
    svg.Text(kWidth - kRight + 4, y + 5, Percent(all["yield"].get<double>()), "class=\"tick\" fill=\"#c62828\"");
  }

  // 2: the passed phones' durations.
  const json& d = report["durations"];
  std::vector<Bar> bins;
  double most = 0;
  for (const json& h : d["histogram"]) {
    Bar b;
    const int from = h["from_s"].get<int>();
    // A null upper bound marks the open-ended bin.
    const bool over = h["to_s"].is_null();
    b.label = over ? std::to_string(from) + " s +" : std::to_string(from) + " s";
    b.value = double(h["phones"].get<int64_t>());
    most = std::max(most, b.value);
    b.title = (over ? std::to_string(from) + " s and over"
                    : std::to_string(from) + " to " + std::to_string(h["to_s"].get<int>()) + " s") +
              ": " + std::to_string(h["phones"].get<int64_t>()) + " phones";
    b.data = "data-from=\"" + std::to_string(from) + "\" data-to=\"" +
             (over ? std::string("") : std::to_string(h["to_s"].get<int>())) + "\" data-phones=\"" +
             std::to_string(h["phones"].get<int64_t>()) + "\"";
    bins.push_back(std::move(b));
  }
  Axis binAxis;
  binAxis.step = NiceStep(most, 5);
  // Rounds up to whole steps: 37 phones give a step of 10 and a top of 40. Without phones the top
  // is one step, not zero, which keeps the division in Axis::Y valid.
  binAxis.top = std::max(binAxis.step, std::ceil(most / binAxis.step) * binAxis.step);
  const std::string durationTitle = "Duration of " + std::to_string(d["phones"].get<int64_t>()) + " passed phones";
  // A null p50 stands for having no durations at all; the other figures are read only when it is
  // set.
  const std::string durationNote =
      d["p50"].is_null() ? ""
                         : "min " + Num(d["min"].get<double>(), 1) + " s, median " + Num(d["p50"].get<double>(), 1) +
                               " s, p90 " + Num(d["p90"].get<double>(), 1) + " s, p99 " +
                               Num(d["p99"].get<double>(), 1) + " s, max " + Num(d["max"].get<double>(), 1) + " s";
  Panel(svg, 1, "durations", durationTitle, durationNote, "phones", binAxis, bins, "#1565c0");

  // 3: the failure Pareto by code, with its cumulative share.
  std::vector<Bar> codes;
  int failures = all["failed"].get<int>(), rest = 0, most3 = 0;
  std::vector<double> cumulative;
  const json& byCode = report["failures_by_code"];
  for (size_t i = 0; i < byCode.size(); ++i) {
    const json& f = byCode[i];
    // Twelve codes are all drawn; of fifteen, the first eleven are and the last four are summed in
    // rest. Nothing is sorted here, so the report's order decides which codes get their own bar.
    if (i + 1 >= kParetoBars && byCode.size() > kParetoBars) {
      rest += f["count"].get<int>();
      continue;
    }
    Bar b;
    const std::string code = f["code"].is_null() ? "unknown" : std::to_string(f["code"].get<int>());
    b.label = code + (f["code_name"].is_string() ? " " + f["code_name"].get<std::string>() : "");
    // The limit counts bytes; a character cut in half comes out of Xml as '?'.
    if (b.label.size() > 22) b.label = b.label.substr(0, 21) + "~";
    b.value = f["count"].get<int>();
    most3 = std::max(most3, f["count"].get<int>());
    std::string what = f["code_name"].is_string() ? f["code_name"].get<std::string>() : "";
    if (f["code_text"].is_string()) what += (what.empty() ? "" : ": ") + f["code_text"].get<std::string>();
    b.title = code + (what.empty() ? "" : " " + what) + ": " + std::to_string(f["count"].get<int>()) + " failures (" +
              Percent(f["share"].get<double>()) + ", cumulative " + Percent(f["cumulative"].get<double>()) + ")";
    b.data = "data-code=\"" + code + "\" data-count=\"" + std::to_string(f["count"].get<int>()) + "\" data-share=\"" +
             Num(f["share"].get<double>(), 6) + "\" data-cumulative=\"" + Num(f["cumulative"].get<double>(), 6) + "\"";
    cumulative.push_back(f["cumulative"].get<double>());
    codes.push_back(std::move(b));
  }
  // The summed bar can be taller than any single code, so it takes part in the axis's maximum. It
  // closes the list, hence a cumulative share of 1.
  if (rest > 0) {
    Bar b;
    b.label = "other codes";
    b.value = rest;
    most3 = std::max(most3, rest);
    b.title = "other codes: " + std::to_string(rest) + " failures";
    b.data = "data-code=\"other\" data-count=\"" + std::to_string(rest) + "\" data-cumulative=\"1.000000\"";
    cumulative.push_back(1.0);
    codes.push_back(std::move(b));
  }
  Axis codeAxis;
  codeAxis.step = NiceStep(most3, 5);
  codeAxis.top = std::max(codeAxis.step, std::ceil(most3 / codeAxis.step) * codeAxis.step);
  Panel(svg, 2, "pareto", "Failures by code: " + std::to_string(failures) + " failed phones",
        failures > 0 ? "Line: the cumulative share (right axis)." : "", "failures", codeAxis, codes, "#ef6c00");
  if (!codes.empty()) {
    // The cumulative share on its own axis at the right, 0 to 100 %.
    const double y0 = kPanelTop[2], bottom = y0 + kPanelHeight, plotWidth = kWidth - kLeft - kRight;
    // Must match the slot in Panel, so that each point falls on its bar's centre. cumulative gets
    // one entry with each bar pushed to codes.
    const double slot = plotWidth / double(codes.size());
    std::string points;
    for (size_t i = 0; i < cumulative.size(); ++i)
      points += Num(kLeft + slot * (double(i) + 0.5)) + "," + Num(bottom - cumulative[i] * kPanelHeight) + " ";
    svg.Raw("<polyline id=\"cumulative\" points=\"" + points +
            "\" fill=\"none\" stroke=\"#6a1b9a\" stroke-width=\"2.5\"/>\n");
    for (int v = 0; v <= 100; v += 20)
      svg.Text(kWidth - kRight + 6, bottom - v / 100.0 * kPanelHeight + 5, std::to_string(v) + " %",
               "class=\"tick\" fill=\"#6a1b9a\"");
    svg.Text(kWidth - 20, y0 + kPanelHeight / 2, "cumulative share",
             "class=\"axis-title\" fill=\"#6a1b9a\" text-anchor=\"middle\" transform=\"rotate(90 " + Num(kWidth - 20) +
                 " " + Num(y0 + kPanelHeight / 2) + ")\"");
  }
  svg.Raw("</svg>\n");
  return svg.Out();
}

namespace {

// Only text is lowered, so tail must be given in lower case: "Plot.SVG" matches ".svg". A name
// that is nothing but the ending does not match.
bool EndsWith(std::string text, const std::string& tail) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show only here; the test below also catches a
  // failed open or write.
  out.close();
  if (!out) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool WritePlot(const json& report, const std::string& path, std::string& error) {
  const std::string svg = PlotSvg(report);
  if (EndsWith(path, ".svg")) return WriteFile(path, svg, error);
  if (!EndsWith(path, ".png")) {
    error = path + ": the picture's file name ends in .svg or .png";
    return false;
  }
  const std::string temporary = path + ".svg.part";
  if (!WriteFile(temporary, svg, error)) return false;
  // argv points into these strings, so args must stay unchanged until the spawn. No shell is
  // involved: a path with spaces remains one argument.
  std::vector<std::string> args = {"rsvg-convert", "--format", "png", "--output", path, temporary};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, which is why the message below uses
  // spawned.
  const int spawned = posix_spawnp(&pid, "rsvg-convert", nullptr, nullptr, argv.data(), environ);
  int status = 0;
  if (spawned == 0) {
    // A signal can interrupt the wait; without the retry the status would be read and the input
    // removed while the converter still runs.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Comes before the checks so that the temporary file goes away on success and failure alike.
  std::remove(temporary.c_str());
  if (spawned != 0) {
    error = "a PNG needs rsvg-convert (Debian's librsvg2-bin), which was not found: " +
            std::string(std::strerror(spawned)) + "; an .svg needs nothing";
    return false;
  }
  // A converter killed by a signal has no exit status and counts as failed as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = path + ": rsvg-convert could not draw the PNG";
    return false;
  }
  return true;
}

}  // namespace records
