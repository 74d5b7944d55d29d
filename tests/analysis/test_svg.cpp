// Pictures: the Wigner-Seitz cells of the momentum grid, zone wrapping, and well-formed SVG.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>

#include "analysis/resultfiles.hpp"
#include "analysis/svg.hpp"
#include "analysis/tails.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using namespace testing;
constexpr double pi = 3.14159265358979323846;

TEST(Svg, WignerSeitzCellTilesTheGrid) {
  const double cell_of_b =
      std::fabs(Lattice::b1[0] * Lattice::b2[1] - Lattice::b1[1] * Lattice::b2[0]);
  for (auto [nlx, nly] : {std::pair{1, 1}, {2, 2}, {3, 2}, {1, 4}, {6, 6}, {4, 1}, {12, 3}}) {
    const Vec2 c1{Lattice::b1[0] / nlx, Lattice::b1[1] / nlx},
        c2{Lattice::b2[0] / nly, Lattice::b2[1] / nly};
    const auto cell = wigner_seitz_cell(c1, c2);
    // One grid point per cell: the area is that of the grid's unit cell, |b1 x b2| / lq.
    EXPECT_NEAR(polygon_area(cell), cell_of_b / (nlx * nly), 1e-12 * cell_of_b)
        << nlx << "x" << nly;
    // A hexagon, unless a reduced basis of the grid is orthogonal: then a rectangle.
    const bool rectangle = nlx % (2 * nly) == 0 || nly % (2 * nlx) == 0;
    EXPECT_EQ(cell.size(), rectangle ? 4u : 6u) << nlx << "x" << nly;
    // Every corner is as far from the origin as from the nearest other grid point.
    for (const auto& v : cell) {
      double nearest = std::numeric_limits<double>::infinity();
      for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
          if (i || j)
            nearest = std::min(
                nearest, std::hypot(v[0] - i * c1[0] - j * c2[0], v[1] - i * c1[1] - j * c2[1]));
      EXPECT_NEAR(nearest, std::hypot(v[0], v[1]), 1e-9) << nlx << "x" << nly;
    }
  }
  // A rectangular lattice given by a skewed basis has a rectangular cell.
  const auto rect = wigner_seitz_cell({1, 0}, {3, 2});
  EXPECT_EQ(rect.size(), 4u);
  EXPECT_NEAR(polygon_area(rect), 2.0, 1e-12);
}

TEST(Svg, WrapIntoTheFirstZone) {
  const double kmax = 4 * pi / 3;  // zone corners
  for (int ix = 1; ix <= 6; ++ix)
    for (int iy = 1; iy <= 6; ++iy) {
      const auto k = grid_momentum(ix, iy, 6, 6);
      const Vec2 w = wrap_to_first_zone(k);
      EXPECT_LE(std::hypot(w[0], w[1]), kmax + 1e-9);
      // k - w is a reciprocal lattice vector: integer coordinates in the basis b1, b2.
      const auto f = fractional({k[0] - w[0], k[1] - w[1]});
      EXPECT_NEAR(f[0], std::round(f[0]), 1e-9);
      EXPECT_NEAR(f[1], std::round(f[1]), 1e-9);
      // No other image is nearer to the zone centre.
      for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
          EXPECT_LE(std::hypot(w[0], w[1]),
                    std::hypot(w[0] + i * Lattice::b1[0] + j * Lattice::b2[0],
                               w[1] + i * Lattice::b1[1] + j * Lattice::b2[1]) +
                        1e-9);
    }
}

TEST(Svg, MomentumMapIsWellFormedWithOneCellPerMomentum) {
  for (auto [nlx, nly] : {std::pair{2, 2}, {3, 2}, {1, 1}, {12, 12}}) {
    MomentumMap m;
    m.title = "spin_tot: Re S(k) <mean> & \"error\"";  // text that needs escaping
    m.quantity = "Re S(k)";
    m.nlx = nlx;
    m.nly = nly;
    for (int ix = 1; ix <= nlx; ++ix)
      for (int iy = 1; iy <= nly; ++iy) {
        m.k.push_back(grid_momentum(ix, iy, nlx, nly));
        m.value.push_back(ix == 2 && iy == 1 ? std::nan("") : 0.1 * ix - 0.05 * iy);
        m.error.push_back(0.01);
      }
    const std::string svg = momentum_map_svg(m);
    EXPECT_EQ(xml_problem(svg), "") << nlx << "x" << nly;
    EXPECT_EQ(count(svg, "<polygon class=\"cell\""), static_cast<std::size_t>(nlx * nly));
    EXPECT_EQ(count(svg, "nan"), 0u);
    EXPECT_NE(svg.find("Re S(k)"), std::string::npos);
  }
}

TEST(Svg, TraceIsWellFormedForAwkwardSeries) {
  std::vector<Trace> t;
  t.push_back({"double", {0.25, 0.24, 0.26, 0.25}, 0.25, 0.01, "0.250(10)"});
  t.push_back({"density", std::vector<double>(50, 1.0), 1.0, 0.0, "1(0)"});  // constant
  t.push_back({"cdw2", {0.1, std::nan(""), 0.3}, 0.2, 0.1, "0.20(10)"});     // a NaN bin
  t.push_back({"AFMzz11", {0.5}, 0.5, std::nan(""), "0.5"});                 // a single bin
  std::vector<double> longrun(100000);
  for (std::size_t i = 0; i < longrun.size(); ++i) longrun[i] = std::sin(0.001 * double(i));
  t.push_back({"spairm2", longrun, 0.0, 0.01, "0.000(10)"});  // drawn reduced, not point by point
  const std::string svg = trace_svg(t, 2, "run <1> & co");
  EXPECT_EQ(xml_problem(svg), "");
  EXPECT_EQ(count(svg, "<g class=\"panel\">"), t.size());
  EXPECT_EQ(count(svg, "nan"), 0u);
  EXPECT_LT(svg.size(), 200000u);
  EXPECT_EQ(xml_problem(trace_svg({}, 0, "empty")), "");
}

// Every horizontal line of text of a picture (the rotated axis labels aside) with its box, its
// width estimated as the pictures estimate it.
struct TextBox {
  double x0, x1, y0, y1;
  std::string text;
};
std::vector<TextBox> text_boxes(const std::string& svg, double& width) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9.]+)\"")));
  width = std::stod(m[1]);
  std::vector<TextBox> boxes;
  const std::regex t("<text x=\"([-0-9.e]+)\" y=\"([-0-9.e]+)\" font-size=\"([0-9.]+)\" "
                     "text-anchor=\"(\\w+)\"([^>]*)>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), t); it != std::sregex_iterator();
       ++it) {
    const double x = std::stod((*it)[1]), y = std::stod((*it)[2]), size = std::stod((*it)[3]);
    const std::string anchor = (*it)[4], body = (*it)[6];
    const bool bold = (*it)[5].str().find("bold") != std::string::npos;
    std::size_t chars = 0;
    for (unsigned char c : body)
      if ((c & 0xC0) != 0x80) ++chars;
    for (const char* ent : {"&amp;", "&lt;", "&gt;", "&quot;"})
      for (std::size_t at = body.find(ent); at != std::string::npos; at = body.find(ent, at + 1))
        chars -= std::string(ent).size() - 1;
    const double w = (bold ? 0.62 : 0.56) * size * static_cast<double>(chars);
    const double left = anchor == "start" ? x : anchor == "end" ? x - w : x - w / 2;
    boxes.push_back({left, left + w, y - 0.8 * size, y + 0.2 * size, body});
  }
  return boxes;
}

TEST(Svg, TextsFitThePictureAndDoNotOverprint) {
  const std::string long_title =
      "bond_tot: connected dimer structure factor S_D(k), largest eigenvalue, mean of 10 bins "
      "(the 3 x 3 matrix of the bond families, made Hermitian)";
  MomentumMap m;
  m.title = long_title;
  m.quantity = "S_D(k)";
  m.nlx = m.nly = 12;  // no values in the cells
  for (int ix = 1; ix <= 12; ++ix)
    for (int iy = 1; iy <= 12; ++iy) {
      m.k.push_back(grid_momentum(ix, iy, 12, 12));
      m.value.push_back(0.1 * ix);
      m.error.push_back(0.01);
    }
  std::vector<Trace> traces;
  for (const char* name : {"double", "etot", "ekin", "bond1", "AFMzz11"})
    traces.push_back({name, {0.25, 0.24, 0.26, 0.25}, 0.25, 0.01, "0.250(10)"});
  // Heavy-tailed samples (Pareto, alpha = 1.5, pointing down) for the survival panels.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<TailResult> tails;
  for (const char* name : {"double", "etot", "S_AFM(0)", "S_VBS(K)"}) {
    std::vector<double> x(2000);
    for (double& v : x) v = 0.2 - 0.01 * std::pow(1 - u(rng), -1 / 1.5);
    tails.push_back(analyse_tail(name, x, {}, {}));
  }
  const struct {
    const char* what;
    std::string svg;
  } pictures[] = {
      {"momentum map", momentum_map_svg(m)},
      {"traces", trace_svg(traces, 2, long_title)},
      {"survival", survival_svg(tails, "samples: tails of 2000 samples of 10 bins, " + long_title)},
  };
  for (const auto& p : pictures) {
    double width = 0;
    const std::vector<TextBox> boxes = text_boxes(p.svg, width);
    ASSERT_GT(boxes.size(), 10u) << p.what;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const TextBox& a = boxes[i];
      EXPECT_GE(a.x0, 0) << p.what << ": " << a.text;
      EXPECT_LE(a.x1, width) << p.what << ": " << a.text;
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const TextBox& b = boxes[j];
        const bool overlap = a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
        EXPECT_FALSE(overlap) << p.what << ": \"" << a.text << "\" and \"" << b.text << "\"";
      }
    }
  }
  EXPECT_NE(pictures[0].svg.find("kx (1/a)"), std::string::npos);
}

TEST(Svg, CheckerRejectsBrokenXml) {
  for (const char* bad : {"<svg><g></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<svg/><svg/>",
                          "<svg a=\"1\" a=\"2\"/>", "<svg>a & b</svg>"})
    EXPECT_NE(xml_problem(bad), "") << bad;
  EXPECT_EQ(xml_problem("<?xml version=\"1.0\"?>\n<svg x='1'><!-- c --><t>&amp;&#916;</t></svg>\n"),
            "");
}

}  // namespace
}  // namespace pqmc::analysis
