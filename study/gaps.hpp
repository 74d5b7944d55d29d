// Excitation gaps from the time-displaced windows: the single-particle gap from "gtau_all" and
// the spin gap from "spintau_all", by effective gaps and an exponential fit of the tail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/svg.hpp"
#include "study/plot.hpp"

namespace pqmc::analysis {

// A correlation C(tau) per slice and bin, and what is fitted to it. C decays as
// sum_n w_n exp(-E_n tau) with w_n >= 0; at large tau the lowest E_n, the gap, dominates.
struct GapFit {
  double dtau = 0;
  std::vector<double> tau, c, c_error;  // C(tau) over the bins, jackknife error
  // Effective gap ln(C(tau)/C(tau + dtau))/dtau at slice t (from t to t + 1), NaN where C <= 0.
  std::vector<double> eff, eff_error;
  std::size_t t1 = 0, t2 = 0;  // fit window, slices t1..t2 (tau = t dtau)
  bool window_chosen = true;   // by the tool (false: given by the user)
  bool plateau = true;         // the chosen window has a plateau of the effective gap
  double gap = 0, gap_error = 0;
  double log_amplitude = 0;  // ln C = log_amplitude - gap tau over the window
  std::string note;
};

// series[t][bin]: C at slice t of every bin. The fit is ln C(tau) = a - gap tau by least
// squares with weights 1/var(ln C) from the bins (equal weights when the bins agree exactly);
// its error is the jackknife error of the refit over blocks of bins. Without a window the tool
// takes the slices up to the last one whose C is positive and known to 30 %, and starts the
// window at the first slice from which every effective gap agrees with the fit within two
// errors (the last three slices, with a note, when none does). `weights` (a reweighted run: the
// bin means of Re f, one per bin; empty otherwise) makes every C(tau) the ratio of the sums of
// the bins of f C and of Re f, inside each jackknife replicate.
GapFit fit_gap(const std::vector<std::vector<double>>& series, double dtau,
               std::optional<std::pair<double, double>> window = std::nullopt,
               const std::vector<double>& weights = {});

// The gaps of a run directory.
struct MomentumGap {
  Vec2 k;         // grid momentum
  Vec2 fraction;  // in units of b1, b2
  GapFit fit;
};
struct GapReport {
  std::size_t bins = 0, lq = 0;
  int ntdm = 0;
  double dtau = 0;
  std::vector<MomentumGap> single_particle;  // every grid momentum, from the trace of G(k, tau)
  std::optional<std::size_t> smallest;       // index of the smallest single-particle gap
  std::optional<std::size_t> dirac;          // index of K = (2 b1 + b2)/3 when on the grid
  std::optional<GapFit> spin;                // Q = 0, staggered combination of the pairs
  bool reweighted = false;                   // C(tau) reweighted by reweight_tau
  std::vector<std::string> notes, errors;
};
GapReport gap_report(const std::filesystem::path& rundir, std::size_t skip,
                     std::optional<std::pair<double, double>> window);
std::string gap_text(const GapReport& g);
// ln C(tau) with error bars and the fitted line over the window.
XYPlot gap_plot(const GapFit& f, const std::string& title);

}  // namespace pqmc::analysis
