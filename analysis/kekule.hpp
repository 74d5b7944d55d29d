// The angle of the complex Kekule order parameter psi of the per-sample trace: its histogram,
// the moment <|psi|^3 cos 3 theta>/<|psi|^3> that tells columnar from plaquette order, and the
// picture of the histogram.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace pqmc::analysis {

// With psi = (1/lq) sum_R sum_f w^(f-1) e^{i K.R} A_{f,R} (w = e^{2 pi i/3}, the phases of the
// trace): a columnar (dimer) Kekule pattern has theta = arg psi = 2 pi n/3, so cos 3 theta = +1;
// a plaquette (resonating hexagon) pattern has theta = pi/3 + 2 pi n/3, cos 3 theta = -1.
struct KekuleAngle {
  static constexpr std::size_t nhist = 24;  // bins of 15 degrees over [-180, 180)
  std::array<double, nhist> hist{};          // samples per bin (weighted by Re f in a reweighted run)
  std::size_t n = 0;                         // samples used
  std::size_t blocks = 0;                    // blocks of the jackknife (bins of the trace)
  double mean_abs = 0;                       // <|psi|>
  double c3 = 0, c3_error = 0;  // <|psi|^3 cos 3 theta>/<|psi|^3> = <Re psi^3>/<|psi|^3>, jackknife
  bool valid = false;           // psi present and not zero everywhere (K on the grid)
  // "columnar" when c3 > 2 errors, "plaquette" when c3 < -2 errors, else "undecided".
  std::string pattern;
};

// From the traced Re psi and Im psi; `block` (same length) gives the bin of every sample, the
// blocks of the jackknife; `weight` (same length, or empty) the factor Re f of a reweighted run,
// by which every sample counts in the histogram and in both sums of the moment.
KekuleAngle kekule_angle(std::span<const double> re, std::span<const double> im,
                         std::span<const std::size_t> block, std::span<const double> weight = {});

// The angle histogram as a bar chart over theta in degrees, with the angles of the two patterns
// marked (columnar: 0 and +-120, plaquette: +-60 and 180).
std::string kekule_angle_svg(const KekuleAngle& k, const std::string& title);

}  // namespace pqmc::analysis
