// An x-y chart as SVG: curves with error bars, fitted lines and marked points.
#include "study/plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analysis/svg.hpp"

namespace pqmc::analysis {

namespace {

// Draws an XYPlot as one SVG string. The finite data, error bars and marks first pass through two
// Range objects that fix the axis limits, and the X and Y lambdas of xy_plot_svg then turn data
// into pixels for ticks, curves, points and marks. SVG paints in document order, so the marks
// appended after the series lie on top of them. Coordinates are printed with two decimals, and
// titles, labels and captions go through xml_escape before they enter the markup.
std::string n2(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", x);
  return b;
}
std::string tick_text(double x, double step) {
  char b[40];
  // The decimals follow the step, not the value: step 0.05 has logarithm -1.3, floor -2, so two
  // decimals; step 20 gives none. The 1e-9 keeps a power of ten whose logarithm lands just below
  // the whole number from gaining a digit.
  const int dec = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  // Repeated addition of the step can leave a tiny remainder where the tick should be zero; it is
  // printed as plain 0, not as a negative zero.
  std::snprintf(b, sizeof b, "%.*f", dec, std::fabs(x) < 1e-12 * step ? 0.0 : x);
  return b;
}
double tick_step(double range) {
  if (!(range > 0)) return 1.0;
  const double raw = range / 6, p = std::pow(10.0, std::floor(std::log10(raw))), m = raw / p;
  // Rounds a sixth of the range to 1, 2, 5 or 10 times a power of ten. A range of 11 gives 1.83
  // and so step 2; a range of 50 gives 8.33 and so step 10.
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

// Starts inverted, lo at plus and hi at minus infinity, so the first finite value sets both ends.
// finish must run once, after the last add and before the limits are used.
struct Range {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  void add(double v) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  void finish() {
    // Still inverted means no finite value came in; the axis then runs from 0 to 1 before the
    // margin.
    if (!(lo <= hi)) lo = 0, hi = 1;
    // A single value would give a range of zero and a division by zero in X and Y. A lone 3
    // becomes 2.5 to 3.5, and 2.45 to 3.55 with the margin.
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) lo -= 0.5, hi += 0.5;
    const double m = 0.05 * (hi - lo);
    lo -= m, hi += m;
  }
};

}  // namespace

std::string xy_plot_svg(const XYPlot& p) {
  const double W = 640, H = 420, L = 70, R = 150, T = 40, B = 50;
  const double cap = 16.0 * static_cast<double>(p.caption.size());
  Range rx, ry;
  for (const auto& s : p.series)
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      rx.add(s.x[i]);
      const double e = i < s.err.size() && std::isfinite(s.err[i]) ? s.err[i] : 0;
      ry.add(s.y[i] - e);
      ry.add(s.y[i] + e);
    }
  for (const auto& m : p.marks) {
    rx.add(m.x - m.xerr), rx.add(m.x + m.xerr);
    ry.add(m.y - m.yerr), ry.add(m.y + m.yerr);
  }
  rx.finish();
  ry.finish();
  auto X = [&](double x) { return L + (x - rx.lo) / (rx.hi - rx.lo) * (W - L - R); };
  // SVG counts y downwards, so the largest value maps to the top edge at 40 and the smallest to
  // 370.
  auto Y = [&](double y) { return T + (ry.hi - y) / (ry.hi - ry.lo) * (H - T - B); };
  std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n2(W) + "\" height=\"" +
                  n2(H + cap) + "\" viewBox=\"0 0 " + n2(W) + " " + n2(H + cap) +
                  "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  o += "<text x=\"" + n2(W / 2) + "\" y=\"22\" text-anchor=\"middle\" font-size=\"" +
       n2(fitting_font_size(p.title, 14, W - 20)) + "\">" + xml_escape(p.title) + "</text>\n";
  o += "<rect x=\"" + n2(L) + "\" y=\"" + n2(T) + "\" width=\"" + n2(W - L - R) + "\" height=\"" +
       n2(H - T - B) + "\" fill=\"none\" stroke=\"black\"/>\n";
  for (int axis = 0; axis < 2; ++axis) {
    const Range& r = axis == 0 ? rx : ry;
    const double st = tick_step(r.hi - r.lo);
    // Starts at the first multiple of the step inside the axis: 2.45 to 3.55 with step 0.2 gives
    // 2.6, 2.8 and so on to 3.4. The small slack keeps a last tick that rounding pushed just past
    // the end.
    for (double v = std::ceil(r.lo / st) * st; v <= r.hi + 1e-9 * st; v += st) {
      if (axis == 0)
        o += "<line x1=\"" + n2(X(v)) + "\" y1=\"" + n2(H - B) + "\" x2=\"" + n2(X(v)) +
             "\" y2=\"" + n2(H - B + 5) + "\" stroke=\"black\"/><text x=\"" + n2(X(v)) + "\" y=\"" +
             n2(H - B + 18) + "\" text-anchor=\"middle\">" + tick_text(v, st) + "</text>\n";
      else
        o += "<line x1=\"" + n2(L - 5) + "\" y1=\"" + n2(Y(v)) + "\" x2=\"" + n2(L) + "\" y2=\"" +
             n2(Y(v)) + "\" stroke=\"black\"/><text x=\"" + n2(L - 8) + "\" y=\"" + n2(Y(v) + 4) +
             "\" text-anchor=\"end\">" + tick_text(v, st) + "</text>\n";
    }
  }
  o += "<text x=\"" + n2(L + (W - L - R) / 2) + "\" y=\"" + n2(H - 12) +
       "\" text-anchor=\"middle\">" + xml_escape(p.xlabel) + "</text>\n";
  o += "<text transform=\"translate(18," + n2(T + (H - T - B) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">" + xml_escape(p.ylabel) + "</text>\n";
  const std::size_t ns = p.series.size();
  for (std::size_t k = 0; k < ns; ++k) {
    const PlotSeries& s = p.series[k];
    const std::string c =
        colour(ns > 1 ? 0.85 * static_cast<double>(k) / static_cast<double>(ns - 1) : 0.0);
    o += "<g class=\"series\">\n";
    if (s.line && s.x.size() > 1) {
      std::string pts;
      for (std::size_t i = 0; i < s.x.size(); ++i)
        if (std::isfinite(s.y[i]))
          pts += (pts.empty() ? "" : " ") + n2(X(s.x[i])) + "," + n2(Y(s.y[i]));
      o += "<polyline fill=\"none\" stroke=\"" + c + "\" stroke-width=\"1.5\"" +
           (s.dashed ? " stroke-dasharray=\"6,4\"" : "") + " points=\"" + pts + "\"/>\n";
    }
    if (s.points)
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.y[i])) continue;
        const double e = i < s.err.size() && std::isfinite(s.err[i]) ? s.err[i] : 0;
        if (e > 0)
          o += "<line class=\"errorbar\" x1=\"" + n2(X(s.x[i])) + "\" y1=\"" + n2(Y(s.y[i] - e)) +
               "\" x2=\"" + n2(X(s.x[i])) + "\" y2=\"" + n2(Y(s.y[i] + e)) + "\" stroke=\"" + c +
               "\"/>\n";
        o += "<circle cx=\"" + n2(X(s.x[i])) + "\" cy=\"" + n2(Y(s.y[i])) + "\" r=\"3\" fill=\"" +
             c + "\"/>\n";
      }
    o += "</g>\n";
    const double ly = T + 10 + 18.0 * static_cast<double>(k);
    o += "<line x1=\"" + n2(W - R + 12) + "\" y1=\"" + n2(ly) + "\" x2=\"" + n2(W - R + 32) +
         "\" y2=\"" + n2(ly) + "\" stroke=\"" + c + "\" stroke-width=\"2\"" +
         (s.dashed ? " stroke-dasharray=\"6,4\"" : "") + "/><text x=\"" + n2(W - R + 38) +
         "\" y=\"" + n2(ly + 4) + "\">" + xml_escape(s.label) + "</text>\n";
  }
  for (const auto& m : p.marks) {
    o += "<g class=\"mark\"><line x1=\"" + n2(X(m.x - m.xerr)) + "\" y1=\"" + n2(Y(m.y)) +
         "\" x2=\"" + n2(X(m.x + m.xerr)) + "\" y2=\"" + n2(Y(m.y)) +
         "\" stroke=\"#d62728\" stroke-width=\"2\"/><line x1=\"" + n2(X(m.x)) + "\" y1=\"" +
         n2(Y(m.y - m.yerr)) + "\" x2=\"" + n2(X(m.x)) + "\" y2=\"" + n2(Y(m.y + m.yerr)) +
         "\" stroke=\"#d62728\" stroke-width=\"2\"/><rect x=\"" + n2(X(m.x) - 4) + "\" y=\"" +
         n2(Y(m.y) - 4) + "\" width=\"8\" height=\"8\" fill=\"none\" stroke=\"#d62728\"/>" +
         "<text x=\"" + n2(X(m.x) + 6) + "\" y=\"" + n2(Y(m.y) - 8) + "\" fill=\"#d62728\">" +
         xml_escape(m.label) + "</text></g>\n";
  }
  // Caption lines sit below the chart's own height, at 424, 440 and so on; cap has enlarged the
  // picture by 16 for each of them.
  for (std::size_t i = 0; i < p.caption.size(); ++i)
    o += "<text x=\"" + n2(L) + "\" y=\"" + n2(H + 4 + 16.0 * static_cast<double>(i)) + "\">" +
         xml_escape(p.caption[i]) + "</text>\n";
  return o + "</svg>\n";
}

}  // namespace pqmc::analysis
