// The analysis of a run directory: every result file read, matched in bins and estimated.
#pragma once

#include <complex>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/kekule.hpp"
#include "analysis/resultfiles.hpp"
#include "analysis/stats.hpp"
#include "analysis/svg.hpp"
#include "analysis/tails.hpp"

namespace pqmc::analysis {

struct Options {
  std::filesystem::path rundir = ".";
  std::size_t skip = 0;                       // warm-up bins dropped from every file
  std::optional<std::filesystem::path> json;  // default: <out>/analysis.json
  std::optional<std::filesystem::path> out;   // pictures (and JSON); default: rundir
  bool brief = false;  // standard output: scalar and derived tables, one line per flagged tail
  bool tails = false;  // with brief: the detailed tables of the per-sample tails as well
  bool pictures = true;
};

struct ScalarResult {
  std::string name;
  std::size_t bins_in_file = 0;
  std::vector<double> bins;  // the common bins, warm-up included
  // A reweighted run: the bin means of Re f over the same bins (the bins above are those of
  // Re(f O)), and the estimate is sum(f O)/sum(f); empty otherwise.
  std::vector<double> weights;
  SeriesSummary summary;     // over the bins after the warm-up
  bool heavy_tail = false;   // its traced samples have a tail with alpha < 2: no verdict
};

// The mean sign of a reweighted run: the bins of a weight file (reweight for the equal-time
// estimates, reweight_tau for the time-displaced ones), the means of Re f and Im f.
struct SignResult {
  std::string file;
  std::vector<std::complex<double>> bins;  // the common bins, warm-up included
  SeriesSummary re, im;                    // over the bins after the warm-up
  bool problem = false;  // <Re f> < sign_problem_mean or below sign_problem_sigmas errors
};
// A mean sign below this, or within this many errors of zero, is reported as a sign problem.
inline constexpr double sign_problem_mean = 0.1;
inline constexpr double sign_problem_sigmas = 3;

// A function of the means of several scalar files, with jackknife errors. In a reweighted run
// the last input is the bin means of Re f and the function divides the other means by its mean
// (parts of a momentum-grid file with both their parts by the complex mean of f, through
// `weight_im` the input before it).
struct DerivedResult {
  std::string name;
  std::string formula;
  JackknifeResult jackknife;  // blocks of one bin
  RebinAnalysis rebin;        // jackknife errors over blocks of 1, 2, 4, ... bins
  // The per-bin series after the warm-up and the function of their means, for resampling
  // across runs (crossings, extrapolations).
  std::vector<std::vector<double>> inputs;
  MeansFunction f;
  bool heavy_tail = false;
};

struct LabelledResult {
  std::string name;
  ResultKind kind = ResultKind::grid;
  std::size_t bins_in_file = 0;
  std::size_t lq = 0;
  int ncomp = 1;
  std::vector<Vec2> labels;       // momenta, or displacement cell coordinates
  std::vector<SeriesSummary> re;  // [point * ncomp + pair]
  std::vector<SeriesSummary> im;
};

struct Report {
  Options options;
  std::optional<RunParameters> params;
  std::size_t lq = 0;
  std::optional<GridShape> shape;
  std::string lattice_source;                                // where lq, nlx, nly come from
  std::size_t bins_equal_time = 0, bins_time_displaced = 0;  // common complete bins
  std::size_t used_equal_time = 0, used_time_displaced = 0;  // after the warm-up
  std::vector<ScalarResult> scalars;
  std::vector<DerivedResult> derived;
  std::vector<LabelledResult> labelled;
  std::optional<SignResult> sign, sign_tau;  // a reweighted run (sign = 1)
  std::vector<TailResult> tails;  // per-sample trace ("samples"), after the warm-up bins
  // For N != 2, the traced two-flavour particle-hole pair estimators (double, S_AFM(0), S_AFM(dq),
  // R_AFM_zz) apart from the N-flavour quantities above; empty for N = 2.
  std::vector<TailResult> pair_tails;
  std::optional<KekuleAngle> kekule;  // the angle of psi (trace with psi, K on the grid)
  std::size_t trace_bins = 0;     // complete bins of "samples"
  std::vector<std::string> found, missing;  // result files present / absent
  std::vector<std::string> notes, warnings, errors;
  std::vector<std::string> pictures;  // written
};

// The result files and derived quantities whose estimators are the two-flavour particle-hole pair
// estimators (obser: density, double, the den/spin/spinpm/onsite grids, AFMzz/AFMpm, cdw,
// spairm, the real-space and time-displaced pair correlations, and S_AFM_zz/pm, R_AFM_zz/pm,
// R_cdw_11, R_pair_11). They are the SU(2) observables for N = 2 only; for N != 2 the report
// prints them in a section of their own, after the N-flavour quantities.
bool two_flavour_pair(std::string_view name);
// N of the run's parameters, 2 when unknown.
long flavours(const Report& r);

// Reads the run directory and computes every estimate; problems go to the message lists.
Report build_report(const Options& o);

}  // namespace pqmc::analysis
