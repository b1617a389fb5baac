// The history report as one picture for a yield meeting: yield per period
// (day, hour or shift), the passed phones' duration histogram and the
// failure Pareto by code, stacked on an A4 page. Plain SVG; each bar carries
// its figures (data-* attributes and a <title>) so a reader can check them.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace records {

// The SVG text of the report built by BuildHistory.
std::string PlotSvg(const nlohmann::json& report);

// Writes the picture to `path`: SVG for *.svg, PNG for *.png (drawn from the
// SVG by rsvg-convert, Debian's librsvg2-bin). False with the reason.
bool WritePlot(const nlohmann::json& report, const std::string& path, std::string& error);

}  // namespace records
