// Pictures: the Wigner-Seitz cells of the momentum grid, zone wrapping, and well-formed SVG.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/resultfiles.hpp"
#include "analysis/svg.hpp"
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

TEST(Svg, CheckerRejectsBrokenXml) {
  for (const char* bad : {"<svg><g></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<svg/><svg/>",
                          "<svg a=\"1\" a=\"2\"/>", "<svg>a & b</svg>"})
    EXPECT_NE(xml_problem(bad), "") << bad;
  EXPECT_EQ(xml_problem("<?xml version=\"1.0\"?>\n<svg x='1'><!-- c --><t>&amp;&#916;</t></svg>\n"),
            "");
}

}  // namespace
}  // namespace pqmc::analysis
