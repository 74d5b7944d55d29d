// SVG pictures of an analysed run: a structure factor on the momentum grid and the bin traces.
#include "analysis/svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analysis/resultfiles.hpp"

namespace pqmc::analysis {

namespace {

// Builds complete SVG documents as strings, without touching files or shared mutable state. The
// momentum map folds every grid point into the first zone, draws the same Wigner-Seitz polygon
// around each one and fills it by value; the trace picture lays out one panel per series. Both
// compute their data-to-pixel mapping first, then append fragments between svg_open and a closing
// tag they write themselves. SVG paints in document order, so backgrounds and shading must be
// appended before the curves and labels that lie on top. Computed coordinates go through svg_num
// and displayed strings through xml_escape.
constexpr double pi = Lattice::pi;

double dot(Vec2 a, Vec2 b) { return a[0] * b[0] + a[1] * b[1]; }
// Returns a + s b, so s = -1 subtracts and an integer s steps along a lattice vector.
Vec2 add(Vec2 a, Vec2 b, double s = 1.0) { return {a[0] + s * b[0], a[1] + s * b[1]}; }

// Sutherland-Hodgman: keeps the part of a convex polygon with x.g <= |g|^2 / 2.
std::vector<Vec2> clip(const std::vector<Vec2>& poly, Vec2 g) {
  // x.g = h is the perpendicular bisector between the origin and g, so the kept side holds the
  // points at least as close to the origin as to g.
  const double h = 0.5 * dot(g, g);
  std::vector<Vec2> out;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    Vec2 p = poly[i], q = poly[(i + 1) % poly.size()];
    double dp = dot(p, g) - h, dq = dot(q, g) - h;
    // A vertex exactly on the bisector is kept here, and the strict signs in the crossing test
    // below then add no second copy of it. Pushing p before the crossing keeps the orientation of
    // the input polygon.
    if (dp <= 0) out.push_back(p);
    if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
      // Linear interpolation to the point where the signed distance vanishes: dp = -1 and dq = 3
      // give t = 0.25. The signs differ strictly, so the divisor is never zero.
      double t = dp / (dp - dq);
      out.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])});
    }
  }
  return out;
}

std::string num(double x) { return svg_num(x); }

// `digits` counts significant digits, not decimals, and %g switches to exponent form for very
// small or large values. NaN and infinities become "n/a".
std::string fmt_g(double x, int digits = 4) {
  if (!std::isfinite(x)) return "n/a";
  char b[40];
  std::snprintf(b, sizeof b, "%.*g", digits, x);
  return b;
}

// Tick step of 1, 2 or 5 times a power of ten giving about `target` ticks over `range`.
double nice_step(double range, int target) {
  // The negated comparison also catches NaN, so log10 below sees only a positive argument.
  if (!(range > 0)) return 1.0;
  double raw = range / target;
  // p is the power of ten at or below raw, which puts m in [1, 10). Range 10 with target 6 gives
  // raw = 1.67, p = 1, m = 1.67 and hence a step of 2.
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  double m = raw / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

// Appends "x,y" to an SVG point list.
void add_xy(std::string& pts, double x, double y) {
  if (!pts.empty()) pts += ' ';
  pts += num(x);
  pts += ',';
  pts += num(y);
}

// Leaves the root element open: the caller has to append "</svg>" last. The white rectangle comes
// first so that it lies behind everything else.
std::string svg_open(double w, double h) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         num(w) + "\" height=\"" + num(h) + "\" viewBox=\"0 0 " + num(w) + " " + num(h) +
         "\" font-family=\"Helvetica, Arial, sans-serif\">\n"
         "<rect x=\"0\" y=\"0\" width=\"" +
         num(w) + "\" height=\"" + num(h) + "\" fill=\"#ffffff\"/>\n";
}

// y is the text baseline. Only `s` is escaped; `anchor` and `extra` go into the tag as they are,
// so `extra` must consist of well-formed attributes.
std::string text(double x, double y, std::string_view s, double size,
                 std::string_view anchor = "start", std::string_view extra = "") {
  std::string t = "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) +
                  "\" text-anchor=\"" + std::string(anchor) + "\"";
  if (!extra.empty()) {
    t += ' ';
    t += extra;
  }
  t += '>';
  t += xml_escape(s);
  t += "</text>\n";
  return t;
}

std::string line(double x1, double y1, double x2, double y2, std::string_view style) {
  return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
         num(y2) + "\" " + std::string(style) + "/>\n";
}

}  // namespace

// c1 and c2 must be linearly independent, since the reduction divides by the squared length of the
// shorter vector. The result is centred on the origin and counterclockwise, because the starting
// square is and clip preserves the order.
std::vector<Vec2> wigner_seitz_cell(Vec2 c1, Vec2 c2) {
  // Lagrange-Gauss reduction to a basis of shortest vectors, so that the bisectors of the
  // lattice vectors with coefficients in -2..2 bound the cell.
  Vec2 u = c1, v = c2;
  for (int it = 0; it < 100; ++it) {
    // Keeps u the shorter vector, so that the rounded projection removed from v is as large as
    // possible. For (1,0) and (3,1), m = 3 turns v into (0,1); the next pass finds m = 0 and
    // stops.
    if (dot(v, v) < dot(u, u)) std::swap(u, v);
    double m = std::round(dot(u, v) / dot(u, u));
    if (m == 0) break;
    v = add(v, u, -m);
  }
  // Half the side of a starting square that is several times larger than the cell, so that its own
  // edges are all clipped away.
  const double r = 4 * (std::sqrt(dot(u, u)) + std::sqrt(dot(v, v)));
  std::vector<Vec2> poly{{-r, -r}, {r, -r}, {r, r}, {-r, r}};
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j)
      if (i != 0 || j != 0) poly = clip(poly, add(Vec2{i * u[0], i * u[1]}, v, j));
  // Drop vertices that coincide (a rectangular lattice gives four distinct corners).
  const double eps = 1e-9 * std::sqrt(dot(u, u));
  // Bisectors that pass through a corner can leave several vertices there, apart only by rounding.
  // The tolerance is relative to the shortest lattice vector, so it works for any grid spacing.
  std::vector<Vec2> out;
  for (const auto& p : poly)
    if (out.empty() || std::hypot(p[0] - out.back()[0], p[1] - out.back()[1]) > eps)
      out.push_back(p);
  // The polygon is closed, so the last vertex must also be compared with the first, which the loop
  // above does not do.
  while (out.size() > 1 &&
         std::hypot(out.front()[0] - out.back()[0], out.front()[1] - out.back()[1]) <= eps)
    out.pop_back();
  return out;
}

// Shoelace formula: positive for counterclockwise vertices, negative for clockwise ones, and zero
// for an empty polygon. For a Wigner-Seitz cell it should equal |c1 x c2|.
double polygon_area(const std::vector<Vec2>& poly) {
  double a = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Vec2& p = poly[i];
    const Vec2& q = poly[(i + 1) % poly.size()];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return 0.5 * a;
}

// Returns the shortest vector equivalent to k. On the zone boundary several are equally short, and
// the one with the smallest angle in [0, 2 pi) wins, so equivalent inputs land on the same point.
// The corners at 0, 120 and 240 degrees all become the one at 0, where the map puts its K label.
Vec2 wrap_to_first_zone(Vec2 k) {
  const auto f = fractional(k);
  const Vec2 k0 = add(add(k, Lattice::b1, -std::floor(f[0])), Lattice::b2, -std::floor(f[1]));
  Vec2 best = k0;
  double best_n = std::numeric_limits<double>::infinity(), best_angle = 0;
  for (int i = -2; i <= 1; ++i)
    for (int j = -2; j <= 1; ++j) {
      Vec2 c = add(add(k0, Lattice::b1, i), Lattice::b2, j);
      double n = std::sqrt(dot(c, c));
      double angle = std::atan2(c[1], c[0]);
      // The small threshold leaves a point on the positive x axis with a rounding error in y at
      // angle 0; otherwise it would jump to nearly 2 pi and lose the tie.
      if (angle < -1e-12) angle += 2 * pi;
      const double tol = 1e-9 * (1 + n);
      if (n < best_n - tol) {
        best = c, best_n = n, best_angle = angle;
      } else if (n < best_n + tol && angle < best_angle) {
        // Taking the minimum stops best_n from creeping upwards through a chain of ties within the
        // tolerance.
        best = c, best_n = std::min(best_n, n), best_angle = angle;
      }
    }
  return best;
}

std::string colour(double t) {
  // Samples of a dark-blue, green, yellow scale that stays readable in grey.
  static const double stops[9][3] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},
                                     {49, 104, 142}, {38, 130, 142}, {31, 158, 137},
                                     {53, 183, 121}, {110, 206, 88}, {253, 231, 37}};
  // Must precede the clamp and the integer cast, which have no meaningful result for NaN. Grey
  // marks missing values, as it is not on the scale.
  if (!std::isfinite(t)) return "#bbbbbb";
  t = std::clamp(t, 0.0, 1.0) * 8;
  // The cap at 7 keeps stops[i + 1] inside the table: t = 1 gives i = 7 and w = 1, which is
  // exactly the last colour.
  int i = std::min(7, static_cast<int>(t));
  double w = t - i;
  char b[8];
  int c[3];
  for (int d = 0; d < 3; ++d)
    c[d] = static_cast<int>(std::lround((1 - w) * stops[i][d] + w * stops[i + 1][d]));
  std::snprintf(b, sizeof b, "#%02x%02x%02x", c[0], c[1], c[2]);
  return b;
}

std::string xml_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&apos;";
        break;
      // The cast to unsigned matters where char is signed: the bytes of multi-byte UTF-8
      // characters would be negative there and turn into '?'.
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          o += '?';
        else
          o += c;
    }
  }
  return o;
}

double fitting_font_size(std::string_view s, double size, double width, bool bold) {
  // Counts code points rather than bytes by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx.
  std::size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  const double em = bold ? 0.62 : 0.56;  // average advance per character, in font sizes
  const double need = em * size * static_cast<double>(chars);
  if (need <= width || chars == 0) return size;
  // Rounds down to a tenth so that the estimate stays within the width. 100 regular characters at
  // size 12 need 672; for a width of 600 the size becomes 10.7.
  return std::floor(size * width / need * 10) / 10;
}

std::string momentum_map_svg(const MomentumMap& m) {
  const double W = 780, H = 660, P = 520, left = 70, top = 70;
  // The cell of the grid spacing, not of the full reciprocal lattice: copies of it centred on the
  // grid points tile the plane without gaps. Both grid dimensions must be nonzero.
  const std::vector<Vec2> cell = wigner_seitz_cell(
      {Lattice::b1[0] / static_cast<double>(m.nlx), Lattice::b1[1] / static_cast<double>(m.nlx)},
      {Lattice::b2[0] / static_cast<double>(m.nly), Lattice::b2[1] / static_cast<double>(m.nly)});
  const double kk = 4 * pi / 3;  // |K|, the corners of the first zone
  std::vector<Vec2> centres;
  // Largest coordinate to be shown, starting from the zone corner so that the outline fits even if
  // the cells reach less far. One extent serves both axes, which keeps angles undistorted.
  double extent = kk;
  for (const auto& k : m.k) {
    Vec2 c = wrap_to_first_zone(k);
    centres.push_back(c);
    for (const auto& v : cell)
      extent = std::max({extent, std::fabs(c[0] + v[0]), std::fabs(c[1] + v[1])});
  }
  extent *= 1.05;
  const double s = P / (2 * extent), ox = left + P / 2, oy = top + P / 2;
  auto X = [&](double x) { return ox + s * x; };
  // SVG y grows downwards, hence the minus sign.
  auto Y = [&](double y) { return oy - s * y; };

  double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
  for (double v : m.value)
    if (std::isfinite(v)) vmin = std::min(vmin, v), vmax = std::max(vmax, v);
  // Without a finite value the limits are still +inf and -inf; zeros keep the colour scale labels
  // finite.
  if (!(vmin <= vmax)) vmin = vmax = 0;
  auto scaled = [&](double v) { return vmax > vmin ? (v - vmin) / (vmax - vmin) : 0.5; };

  std::string o = svg_open(W, H);
  o += text(left, 28, m.title, fitting_font_size(m.title, 17, W - left - 10, true), "start",
            "font-weight=\"bold\"");
  const std::string sub = std::to_string(m.nlx) + " x " + std::to_string(m.nly) +
                          " momentum grid, " + std::to_string(m.k.size()) +
                          " points, shown in the first Brillouin zone; k in units of 1/a, a the "
                          "lattice constant";
  o += text(left, 50, sub, fitting_font_size(sub, 12, W - left - 10), "start",
            "fill=\"#444444\"");
  o += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(P) + "\" height=\"" +
       num(P) + "\" fill=\"#f4f4f4\" stroke=\"#888888\"/>\n";

  // Cell size in pixels decides whether the values fit inside the cells.
  double inner = std::numeric_limits<double>::infinity();
  for (const auto& v : cell) inner = std::min(inner, std::hypot(v[0], v[1]));
  // For a regular hexagon the corner distance times sqrt(3)/2 is the radius of the inscribed
  // circle, here in pixels.
  inner *= s * std::sqrt(3.0) / 2;
  const bool labels = inner > 16 && m.k.size() <= 64;
  o += "<g id=\"cells\">\n";
  for (std::size_t i = 0; i < m.k.size(); ++i) {
    // Value and error lists shorter than the list of points are allowed: the missing entries show
    // as "n/a", and a missing value leaves the cell grey.
    const double v = i < m.value.size() ? m.value[i] : std::numeric_limits<double>::quiet_NaN();
    const double e = i < m.error.size() ? m.error[i] : std::numeric_limits<double>::quiet_NaN();
    std::string pts;
    for (const auto& c : cell) add_xy(pts, X(centres[i][0] + c[0]), Y(centres[i][1] + c[1]));
    // The finite check cannot be left to colour, because scaled returns 0.5 for any input when all
    // values are equal. The tooltip gives k as supplied, while the polygon sits at its folded
    // position.
    o += "<polygon class=\"cell\" points=\"" + pts + "\" fill=\"" +
         colour(std::isfinite(v) ? scaled(v) : std::numeric_limits<double>::quiet_NaN()) +
         "\" stroke=\"#ffffff\" stroke-width=\"0.8\"><title>" +
         xml_escape("k = (" + fmt_g(m.k[i][0], 6) + ", " + fmt_g(m.k[i][1], 6) +
                    "): " + m.quantity + " = " + fmt_g(v, 6) + " +- " + fmt_g(e, 2)) +
         "</title></polygon>\n";
    if (labels)
      o += text(X(centres[i][0]), Y(centres[i][1]) + std::min(16.0, 0.45 * inner), fmt_g(v, 3),
                std::min(12.0, inner / 2.2), "middle",
                scaled(v) < 0.55 ? "fill=\"#ffffff\"" : "fill=\"#000000\"");
  }
  o += "</g>\n";

  // First Brillouin zone and its high-symmetry points.
  std::string zone;
  for (int c = 0; c < 6; ++c)
    add_xy(zone, X(kk * std::cos(c * pi / 3)), Y(kk * std::sin(c * pi / 3)));
  o += "<polygon points=\"" + zone +
       "\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"1.5\" "
       "stroke-dasharray=\"6,4\"/>\n";
  // M is the midpoint of the zone edge between the corners at 0 and 60 degrees: x = (kk + kk/2)/2
  // = pi.
  const struct {
    const char* name;
    Vec2 at;
  } points[] = {{"\xCE\x93", {0, 0}}, {"K", {kk, 0}}, {"M", {pi, pi / std::sqrt(3.0)}}};
  for (const auto& p : points) {
    o += "<circle cx=\"" + num(X(p.at[0])) + "\" cy=\"" + num(Y(p.at[1])) +
         "\" r=\"3\" fill=\"#d62728\"/>\n";
    o += text(X(p.at[0]) + 5, Y(p.at[1]) - 5, p.name, 14, "start",
              "fill=\"#d62728\" font-weight=\"bold\"");
  }

  // Axes: ticks in units of the inverse lattice constant.
  const double step = nice_step(2 * extent, 6);
  // Starts at the first multiple of the step inside the plot; the tolerance keeps a last tick that
  // summation has pushed slightly past the end.
  for (double t = std::ceil(-extent / step) * step; t <= extent + 1e-12; t += step) {
    // Repeated addition may miss zero by a rounding error, which would be printed as something
    // like 1e-16.
    const double tt = std::fabs(t) < 1e-12 ? 0 : t;
    o += line(X(tt), top + P, X(tt), top + P + 5, "stroke=\"#444444\"");
    o += text(X(tt), top + P + 18, fmt_g(tt, 3), 11, "middle");
    o += line(left - 5, Y(tt), left, Y(tt), "stroke=\"#444444\"");
    o += text(left - 8, Y(tt) + 4, fmt_g(tt, 3), 11, "end");
  }
  o += text(left + P / 2, top + P + 40, "kx (1/a)", 14, "middle");
  o += text(left - 45, top + P / 2 - 10, "ky", 14, "middle");
  o += text(left - 45, top + P / 2 + 8, "(1/a)", 12, "middle");

  // Colour scale.
  const double lx = left + P + 50, ly = top + 40, lh = 400, lw = 22;
  // The gradient runs from y = 1 to y = 0, so offset 0, the smallest value, is at the bottom,
  // matching the labels.
  o += "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">\n";
  for (int i = 0; i <= 16; ++i)
    o += "<stop offset=\"" + num(i / 16.0) + "\" stop-color=\"" + colour(i / 16.0) + "\"/>\n";
  o += "</linearGradient></defs>\n";
  o += "<rect x=\"" + num(lx) + "\" y=\"" + num(ly) + "\" width=\"" + num(lw) + "\" height=\"" +
       num(lh) + "\" fill=\"url(#scale)\" stroke=\"#444444\"/>\n";
  o += text(lx + lw / 2, ly - 14, m.quantity, 13, "middle");
  for (int i = 0; i <= 4; ++i) {
    const double v = vmin + (vmax - vmin) * i / 4.0, y = ly + lh - lh * i / 4.0;
    o += line(lx + lw, y, lx + lw + 5, y, "stroke=\"#444444\"");
    o += text(lx + lw + 8, y + 4, fmt_g(v, 4), 11);
    // With a single value all five labels would read the same, so only the bottom one is drawn.
    if (vmax == vmin) break;
  }
  o += "</svg>\n";
  return o;
}

std::string trace_svg(const std::vector<Trace>& traces, std::size_t skip,
                      const std::string& title) {
  const std::size_t n = traces.size();
  const std::size_t cols = n <= 1 ? 1 : n <= 4 ? 2 : 3;
  // Rounds up, and gives at least one row so that a picture without traces still has room for its
  // message. Five traces make 3 columns and 2 rows.
  const std::size_t rows = std::max<std::size_t>(1, (n + cols - 1) / cols);
  const double pw = 340, ph = 150, gap_x = 90, gap_y = 60, left = 80, top = 80;
  const double W = left + cols * pw + (cols - 1) * gap_x + 30;
  const double H = top + rows * ph + (rows - 1) * gap_y + 60;
  std::string o = svg_open(W, H);
  o += text(left, 28, title, fitting_font_size(title, 17, W - left - 10, true), "start",
            "font-weight=\"bold\"");
  const std::string sub = "value per bin against the bin number; shaded: the " +
                          std::to_string(skip) +
                          " warm-up bins left out; dashed: mean of the bins used; energies in "
                          "units of t";
  o += text(left, 48, sub, fitting_font_size(sub, 12, W - left - 10), "start",
            "fill=\"#444444\"");
  for (std::size_t p = 0; p < n; ++p) {
    const Trace& t = traces[p];
    const double x0 = left + static_cast<double>(p % cols) * (pw + gap_x);
    const double y0 = top + static_cast<double>(p / cols) * (ph + gap_y);
    const std::size_t nb = t.values.size();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double v : t.values)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    if (!(lo <= hi)) lo = hi = 0;
    // A constant trace would make Y divide by zero; the small padding puts it at mid-height
    // instead.
    if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) {
      const double pad = std::max(1e-12, 1e-6 * std::fabs(hi));
      lo -= pad, hi += pad;
    }
    const double pad = 0.06 * (hi - lo);
    lo -= pad, hi += pad;
    auto X = [&](double i) {
      // Bin numbers count from 1: bin 1 lies on the left edge and bin nb on the right. A single
      // bin goes to the centre, avoiding a division by zero.
      return x0 + (nb > 1 ? (i - 1) / static_cast<double>(nb - 1) : 0.5) * pw;
    };
    auto Y = [&](double v) { return y0 + ph - (v - lo) / (hi - lo) * ph; };

    o += "<g class=\"panel\">\n";
    o += text(x0, y0 - 10, t.name, 13, "start", "font-weight=\"bold\"");
    o += text(x0 + pw, y0 - 10, t.estimate, 12, "end", "fill=\"#d62728\"");
    o += "<rect x=\"" + num(x0) + "\" y=\"" + num(y0) + "\" width=\"" + num(pw) + "\" height=\"" +
         num(ph) + "\" fill=\"#fbfbfb\" stroke=\"#888888\"/>\n";
    if (skip > 0 && nb > 0) {
      // The shading ends halfway between the last skipped and the first used bin; with skip = 10
      // of 101 bins that is 9.5/100 of the width. It is cut at the panel edge when all bins are
      // skipped.
      const double xs = std::min(X(static_cast<double>(std::min(skip, nb)) + 0.5), x0 + pw);
      o += "<rect x=\"" + num(x0) + "\" y=\"" + num(y0) + "\" width=\"" + num(xs - x0) +
           "\" height=\"" + num(ph) + "\" fill=\"#e0e0e0\"/>\n";
    }
    // Long traces: per horizontal pixel the smallest and largest value, in bin order.
    std::string pts;
    const std::size_t buckets = static_cast<std::size_t>(pw);
    auto add_point = [&](double i, double v) {
      // Non-finite values are left out, so the polyline joins their finite neighbours directly.
      if (!std::isfinite(v)) return;
      add_xy(pts, X(i), Y(v));
    };
    if (nb <= 2 * buckets) {
      for (std::size_t i = 0; i < nb; ++i) add_point(static_cast<double>(i + 1), t.values[i]);
    } else {
      for (std::size_t b = 0; b < buckets; ++b) {
        // Integer bounds split the bins without gaps or overlap. More than two bins per bucket on
        // average means that none is empty, so index a is valid.
        std::size_t a = b * nb / buckets, e = (b + 1) * nb / buckets;
        std::size_t imin = a, imax = a;
        for (std::size_t i = a; i < e; ++i) {
          if (!std::isfinite(t.values[i])) continue;
          // A non-finite starting entry is replaced by the first finite one. If the bucket has
          // none, add_point drops the index.
          if (!std::isfinite(t.values[imin]) || t.values[i] < t.values[imin]) imin = i;
          if (!std::isfinite(t.values[imax]) || t.values[i] > t.values[imax]) imax = i;
        }
        // Drawing both extremes keeps narrow spikes visible, which averaging would flatten, and
        // limits the curve to two points per bucket.
        std::size_t f = std::min(imin, imax), g = std::max(imin, imax);
        add_point(static_cast<double>(f + 1), t.values[f]);
        if (g != f) add_point(static_cast<double>(g + 1), t.values[g]);
      }
    }
    // A polyline with one point draws nothing, so a single bin gets a dot.
    if (nb == 1 && !pts.empty())
      o += "<circle cx=\"" + num(X(1)) + "\" cy=\"" + num(Y(t.values[0])) +
           "\" r=\"2.5\" fill=\"#1f77b4\"/>\n";
    else if (!pts.empty())
      o += "<polyline points=\"" + pts +
           "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1\"/>\n";
    if (std::isfinite(t.mean) && t.mean >= lo && t.mean <= hi)
      o += line(x0, Y(t.mean), x0 + pw, Y(t.mean),
                "stroke=\"#d62728\" stroke-width=\"1\" stroke-dasharray=\"5,3\"");
    // Axes labels: value range on the left, first and last bin below.
    o += text(x0 - 6, y0 + 10, fmt_g(hi - pad, 5), 10, "end");
    // Removing the 6% margin again makes the labels show the range of the data rather than of the
    // axis.
    o += text(x0 - 6, y0 + ph, fmt_g(lo + pad, 5), 10, "end");
    o += text(x0, y0 + ph + 14, "1", 10, "start");
    o += text(x0 + pw, y0 + ph + 14, std::to_string(nb), 10, "end");
    o += text(x0 + pw / 2, y0 + ph + 14, "bin", 10, "middle", "fill=\"#444444\"");
    o += "</g>\n";
  }
  if (n == 0) o += text(left, top + 20, "no scalar result file with complete bins", 14);
  o += "</svg>\n";
  return o;
}


// Two decimals are ample for pixel coordinates and keep the files small; this is not meant for
// printing data values, which use fmt_g.
std::string svg_num(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", x);
  return b;
}

// Produces the same markup as the file-local text, with the same rule that only `s` is escaped;
// changes to one belong in the other too.
std::string svg_text(double x, double y, std::string_view s, double size, std::string_view anchor,
                     std::string_view extra) {
  return "<text x=\"" + svg_num(x) + "\" y=\"" + svg_num(y) + "\" font-size=\"" + svg_num(size) +
         "\" text-anchor=\"" + std::string(anchor) + "\"" +
         (extra.empty() ? "" : " " + std::string(extra)) + ">" + xml_escape(s) + "</text>\n";
}

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view style) {
  return "<line x1=\"" + svg_num(x1) + "\" y1=\"" + svg_num(y1) + "\" x2=\"" + svg_num(x2) +
         "\" y2=\"" + svg_num(y2) + "\" " + std::string(style) + "/>\n";
}

}  // namespace pqmc::analysis
