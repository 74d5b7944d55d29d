// Crossings of a correlation ratio between consecutive lattice sizes, with resampled errors.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "study/multirun.hpp"
#include "study/plot.hpp"

namespace pqmc::analysis {

// One run of the study: its size, the scanned parameter and the ratio with its replicates.
struct RatioPoint {
  long L = 0;
  double x = 0;
  Resampled r;  // widened to the run's honest and tail-aware error (ratio_points)
  std::string run;
  TailHealth health;
  bool no_error = false;  // heavy-tailed with no trustworthy interval: the point has no error bar
};

struct CrossingCurve {
  long L = 0;
  std::vector<double> x, y, err;
};

// Where the curves of L1 < L2 cross between the grid points xa < xb. A crossing is marked when
// it rests on a flagged run (heavy tail, a bin out of line), and unresolved when at both grid
// points the error of R_L2 - R_L1 exceeds the gap itself. Where both curves have at least three
// common grid points among xa, xb and one neighbour each side, each curve is fitted by a
// quadratic (weighted least squares, weights 1/error^2 of the full data) and the crossing is
// where the fits meet; otherwise where the straight lines between xa and xb meet. Its error is
// one jackknife over the blocks of bins of every run it uses: each replicate leaves one block of
// one run out, every other run at its full value (the runs are independent), and the variances
// of all replicates are added.
struct Crossing {
  long L1 = 0, L2 = 0;
  double xa = 0, xb = 0;
  double x = 0, x_error = 0;  // the parameter at the crossing
  double y = 0, y_error = 0;  // the ratio there
  std::vector<std::string> flagged;  // runs among the four whose tail health is flagged
  bool no_error = false;             // one of them has no error bar: neither has the crossing
  bool unresolved = false;  // at both grid points the curves differ by less than their error
  bool fitted = false;      // quadratic fits per L (else the straight lines between xa and xb)
  std::size_t points = 2;   // grid points per L the crossing uses
};
// Weighted least squares y = c0 + c1 x + c2 x^2 (weights w, at least three distinct x):
// {c0, c1, c2}.
std::array<double, 3> quadratic_fit(const std::vector<double>& x, const std::vector<double>& y,
                                    const std::vector<double>& w);

struct CrossingStudy {
  std::string quantity, parameter;
  std::vector<CrossingCurve> curves;  // one per L, ascending
  std::vector<Crossing> crossings;    // consecutive sizes, every sign change of R_L2 - R_L1
  std::vector<std::string> notes;
};

CrossingStudy find_crossings(const std::vector<RatioPoint>& points, const std::string& quantity,
                             const std::string& parameter);
// The points of a set of runs: L = nlx, x the parameter, the quantity resampled. The replicates
// of a run are widened to its error of the table where the rebinning gave less than the naive
// error (tau_int < 0), and for a heavy tail (of the quantity, or of the peak of a ratio) by the
// ratio of the 68 % interval's half-width to the naive error of the traced column; a heavy tail
// without a trustworthy interval leaves the point without an error bar.
std::vector<RatioPoint> ratio_points(const MultiRun& m, const std::string& quantity,
                                     const std::string& parameter, std::vector<std::string>& notes);
// The parameter that differs between runs besides the lattice size and what follows from it
// (nly, ne, beta, ltrot, ntdm); empty when there is not exactly one.
std::string scanned_parameter(const MultiRun& m);

std::string crossing_text(const CrossingStudy& c);
// A parameter as an axis is labelled by its physics name, with the file's name beside it:
// "U/t (rhub1)", "J/t (rj)", "Theta t (beta)"; other names as they are.
std::string physics_axis_name(const std::string& parameter);
XYPlot crossing_plot(const CrossingStudy& c);

}  // namespace pqmc::analysis
