// SVG pictures of an analysed run: a structure factor on the momentum grid and the bin traces.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pqmc::analysis {

using Vec2 = std::array<double, 2>;

// Wigner-Seitz cell of the lattice spanned by c1 and c2 (six vertices, or four for a
// rectangular lattice), counter-clockwise around the origin.
std::vector<Vec2> wigner_seitz_cell(Vec2 c1, Vec2 c2);
// Signed area of a polygon (positive when counter-clockwise).
double polygon_area(const std::vector<Vec2>& poly);
// The momentum shifted by a reciprocal lattice vector m1 b1 + m2 b2 to the one nearest to the
// zone centre, i.e. into the first Brillouin zone; on the zone boundary the image with the
// smallest polar angle in [0, 2 pi) is taken.
Vec2 wrap_to_first_zone(Vec2 k);

// Colour of t in [0, 1] on a perceptually uniform dark-blue to yellow scale, "#rrggbb".
std::string colour(double t);
std::string xml_escape(std::string_view s);
// The font size, at most `size`, at which the line `s` fits into `width` pixels: titles shrink
// rather than run off the picture. The width is estimated from the characters (UTF-8 counted
// once each) and a generous average glyph width of Helvetica (bold a little wider).
double fitting_font_size(std::string_view s, double size, double width, bool bold = false);
// Pieces of every picture: a coordinate as written ("%.2f"), a text element (escaped), a line.
std::string svg_num(double x);
std::string svg_text(double x, double y, std::string_view s, double size,
                     std::string_view anchor = "start", std::string_view extra = "");
std::string svg_line(double x1, double y1, double x2, double y2, std::string_view style);

// A real quantity on the nlx x nly momentum grid.
struct MomentumMap {
  std::string title;     // first line of the caption
  std::string quantity;  // label of the colour scale, e.g. "Re S(k)"
  long nlx = 0, nly = 0;
  std::vector<Vec2> k;        // grid momenta
  std::vector<double> value;  // one per momentum
  std::vector<double> error;  // one per momentum (shown in the tool tip)
};
// Every momentum is drawn as the Wigner-Seitz cell of the grid (an SVG polygon of class "cell")
// centred at the momentum wrapped into the first Brillouin zone, with the zone outline, the
// points Gamma, K, M, axes and a colour scale.
std::string momentum_map_svg(const MomentumMap& m);

// Bin-by-bin values of one scalar file.
struct Trace {
  std::string name;
  std::vector<double> values;  // every bin, warm-up included
  double mean = 0, error = 0;  // over the bins after the warm-up
  std::string estimate;        // mean and error as printed in the panel title
};
// Small multiples, one panel per trace: the values against the bin number, the warm-up bins
// shaded, the mean after the warm-up as a dashed line.
std::string trace_svg(const std::vector<Trace>& traces, std::size_t skip, const std::string& title);

}  // namespace pqmc::analysis
