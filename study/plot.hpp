// An x-y chart as SVG: curves with error bars, fitted lines and marked points.
#pragma once

#include <string>
#include <vector>

namespace pqmc::analysis {

struct PlotSeries {
  std::string label;
  std::vector<double> x, y, err;  // err may be empty (no error bars)
  bool points = true;             // markers with error bars
  bool line = true;               // a line through the points
  bool dashed = false;
};
// A point with errors in both directions (a crossing, an extrapolation).
struct PlotMark {
  double x = 0, y = 0, xerr = 0, yerr = 0;
  std::string label;
};
struct XYPlot {
  std::string title, xlabel, ylabel;
  std::vector<PlotSeries> series;
  std::vector<PlotMark> marks;
  std::vector<std::string> caption;  // lines under the chart
};
// Axes with ticks from the data range (error bars included), a legend, one colour per series.
std::string xy_plot_svg(const XYPlot& p);

}  // namespace pqmc::analysis
