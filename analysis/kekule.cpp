// The Kekule angle of the per-sample trace.
#include "analysis/kekule.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "analysis/svg.hpp"

namespace pqmc::analysis {

KekuleAngle kekule_angle(std::span<const double> re, std::span<const double> im,
                         std::span<const std::size_t> block, std::span<const double> weight) {
  KekuleAngle k;
  // Surplus entries of the longer series are ignored. With no samples the result keeps valid =
  // false, zero counts and an empty pattern.
  const std::size_t n = std::min(re.size(), im.size());
  k.n = n;
  if (n == 0) return k;
  // Weights count only when there is one per sample; otherwise each sample has weight 1.
  const bool weighted = weight.size() == n;
  // Per block the sums of w Re psi^3 and w |psi|^3.
  std::vector<double> num, den;
  std::size_t last = 0;
  double sabs = 0, sw = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::complex<double> z(re[i], im[i]);
    const double w = weighted ? weight[i] : 1.0;
    // Without a matching block list each sample forms its own jackknife block.
    const std::size_t b = block.size() == n ? block[i] : i;
    // A new block starts whenever the index changes, so the samples of one block must be adjacent.
    // The test for empty opens the first block even when its index equals the initial last = 0.
    if (num.empty() || b != last) {
      num.push_back(0);
      den.push_back(0);
      last = b;
    }
    const double a = std::abs(z);
    any = any || a > 0;
    // Re psi^3 equals |psi|^3 cos 3 theta, so no angle is needed: psi = 1 adds +w, and a unit psi
    // at 60 degrees adds -w.
    num.back() += w * (z * z * z).real();
    den.back() += w * a * a * a;
    sabs += w * a;
    sw += w;
    double deg = std::atan2(z.imag(), z.real()) * 180 / std::numbers::pi;
    // atan2 can return exactly +180 degrees, which is outside the half-open range and is moved to
    // -180, into bin 0.
    if (deg >= 180) deg -= 360;
    // Bins are 360/24 = 15 degrees wide, so 0 degrees gives 180/15 = 12. The minimum guards the
    // last index against rounding.
    const auto h =
        std::min<std::size_t>(KekuleAngle::nhist - 1,
                              static_cast<std::size_t>((deg + 180) / (360.0 / KekuleAngle::nhist)));
    k.hist[h] += w;
  }
  k.valid = any;
  k.blocks = num.size();
  // With psi zero everywhere both sums vanish, so the moment is not formed and the pattern stays
  // empty.
  if (!any) return k;
  k.mean_abs = sw != 0 ? sabs / sw : 0;
  double tn = 0, td = 0;
  for (std::size_t b = 0; b < num.size(); ++b) tn += num[b], td += den[b];
  k.c3 = td != 0 ? tn / td : 0;
  const std::size_t m = num.size();
  if (m >= 2) {
    // Jackknife over the blocks: (m - 1)/m sum (c_(b) - mean of c_(b))^2.
    std::vector<double> c(m);
    double cm = 0;
    for (std::size_t b = 0; b < m; ++b) {
      // The ratio with block b left out. For num = {1, 3} and den = {4, 4} this gives 3/4 and 1/4
      // with mean 0.5; s is 0.125, the error sqrt(0.125 * 1/2) = 0.25, and c3 = 4/8 = 0.5.
      c[b] = (tn - num[b]) / (td - den[b]);
      cm += c[b] / static_cast<double>(m);
    }
    double s = 0;
    for (double x : c) s += (x - cm) * (x - cm);
    k.c3_error = std::sqrt(s * static_cast<double>(m - 1) / static_cast<double>(m));
  } else {
    k.c3_error = std::numeric_limits<double>::quiet_NaN();
  }
  // The first test catches NaN, as from a single block. The limits are strict: c3 = 0.5 with error
  // 0.25 stays undecided.
  k.pattern = !(k.c3_error >= 0)       ? "undecided"
              : k.c3 > 2 * k.c3_error  ? "columnar"
              : k.c3 < -2 * k.c3_error ? "plaquette"
                                       : "undecided";
  return k;
}

std::string kekule_angle_svg(const KekuleAngle& k, const std::string& title) {
  const double left = 70, top = 90, pw = 600, ph = 260, W = left + pw + 40, H = top + ph + 70;
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      svg_num(W) + "\" height=\"" + svg_num(H) + "\" viewBox=\"0 0 " + svg_num(W) + " " +
      svg_num(H) +
      "\" font-family=\"Helvetica, Arial, sans-serif\">\n<rect x=\"0\" y=\"0\" width=\"" +
      svg_num(W) + "\" height=\"" + svg_num(H) + "\" fill=\"#ffffff\"/>\n";
  auto text = [&](double x, double y, const std::string& s, double size, const char* anchor,
                  const char* extra = "") { o += svg_text(x, y, s, size, anchor, extra); };
  text(left, 28, title, fitting_font_size(title, 16, W - left - 10, true), "start",
       "font-weight=\"bold\"");
  char line[200];
  std::snprintf(line, sizeof line,
                "<|psi|^3 cos 3 theta>/<|psi|^3> = %.4f +- %.4f (%s); %zu samples, <|psi|> = %.4g",
                k.c3, k.c3_error, k.pattern.c_str(), k.n, k.mean_abs);
  text(left, 50, line, fitting_font_size(line, 12, W - left - 10), "start", "fill=\"#444444\"");
  const std::string key =
      "blue dashed: columnar angles (0, +-120 degrees); red dotted: plaquette angles (+-60, 180)";
  text(left, 66, key, fitting_font_size(key, 12, W - left - 10), "start", "fill=\"#444444\"");
  double hmax = 0;
  for (double h : k.hist) hmax = std::max(hmax, h);
  // Avoids dividing by zero when no bin has a positive count; the bars then have height 0.
  if (!(hmax > 0)) hmax = 1;
  // Maps -180 degrees to x = 70, 0 to 370 and +180 to 670.
  auto X = [&](double deg) { return left + (deg + 180) / 360 * pw; };
  o += "<rect x=\"" + svg_num(left) + "\" y=\"" + svg_num(top) + "\" width=\"" + svg_num(pw) +
       "\" height=\"" + svg_num(ph) + "\" fill=\"#fbfbfb\" stroke=\"#888888\"/>\n";
  const double bw = 360.0 / KekuleAngle::nhist;
  for (std::size_t i = 0; i < KekuleAngle::nhist; ++i) {
    // Weighted counts can be negative, and an SVG rectangle cannot have a negative height, so such
    // bins are drawn empty.
    const double h = std::max(0.0, k.hist[i]) / hmax * ph;
    o += "<rect class=\"bar\" x=\"" + svg_num(X(-180 + bw * static_cast<double>(i)) + 1) +
         "\" y=\"" + svg_num(top + ph - h) + "\" width=\"" + svg_num(pw / KekuleAngle::nhist - 2) +
         "\" height=\"" + svg_num(h) + "\" fill=\"#1f77b4\"/>\n";
  }
  for (double d : {-120.0, 0.0, 120.0})
    o += svg_line(X(d), top, X(d), top + ph, "stroke=\"#1f3fb4\" stroke-dasharray=\"6,3\"");
  // -180 and +180 are the same angle, marked at both edges of the frame.
  for (double d : {-180.0, -60.0, 60.0, 180.0})
    o += svg_line(X(d), top, X(d), top + ph, "stroke=\"#d62728\" stroke-dasharray=\"2,3\"");
  for (int d = -180; d <= 180; d += 60) {
    o += svg_line(X(d), top + ph, X(d), top + ph + 4, "stroke=\"#444444\"");
    text(X(d), top + ph + 17, std::to_string(d), 11, "middle");
  }
  text(left + pw / 2, top + ph + 36, "theta = arg psi (degrees)", 12, "middle");
  o += "<text transform=\"translate(" + svg_num(left - 30) + "," + svg_num(top + ph / 2) +
       ") rotate(-90)\" font-size=\"12\" text-anchor=\"middle\">samples per 15 degrees</text>\n";
  text(left - 6, top + 4, svg_num(hmax), 10, "end");
  text(left - 6, top + ph, "0", 10, "end");
  o += "</svg>\n";
  return o;
}

}  // namespace pqmc::analysis
