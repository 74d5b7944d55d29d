// Bin statistics: mean, standard error, jackknife and the rebinning (blocking) analysis.
#pragma once

#include <complex>

#include <array>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pqmc::analysis {

// Mean with compensated summation (NaN for no data).
double mean(std::span<const double> x);
// Sample variance with the n-1 denominator (NaN for fewer than two values).
double variance(std::span<const double> x);
// Standard error of the mean, sqrt(variance / n), assuming independent bins.
double std_error(std::span<const double> x);
// Jackknife error of the mean from the n leave-one-out means (equals std_error in exact
// arithmetic; computed independently as a cross-check).
double jackknife_error(std::span<const double> x);

// Means of consecutive groups of `b` bins. The leading n mod b bins are dropped, so the
// rebinned series always ends with the last (best equilibrated) bin.
std::vector<double> rebin(std::span<const double> x, std::size_t b);

// Jackknife estimate of f(<x_1>, ..., <x_m>) for m series of equal length, with the leave-one-out
// samples formed from blocks of `block` bins (the leading remainder is dropped, as in rebin).
struct JackknifeResult {
  double value = 0;           // f at the full means
  double bias_corrected = 0;  // n_b f(full) - (n_b - 1) mean of f(leave-one-out)
  double error = 0;           // sqrt((n_b - 1)/n_b sum (f_i - mean f_i)^2)
  std::size_t blocks = 0;     // n_b
};
using MeansFunction = std::function<double(std::span<const double>)>;
JackknifeResult jackknife(const std::vector<std::span<const double>>& series,
                          const MeansFunction& f, std::size_t block = 1);

// One level of the rebinning analysis: the bins grouped by `bin_size`.
struct RebinLevel {
  std::size_t bin_size = 1;
  std::size_t bins = 0;          // rebinned bins at this level
  double error = 0;              // standard error of the mean from the rebinned bins
  double error_uncertainty = 0;  // statistical uncertainty of `error`, error / sqrt(2 (bins - 1))
  double tau_int = 0;            // 1/2 (bin_size s_b^2 / s_1^2 - 1), in units of bins
  double tau_uncertainty = 0;    // (1 + 2 tau_int) error_uncertainty / error
};

// Outcome of the convergence check of the rebinned error.
enum class Convergence {
  no_error,       // fewer than two bins: no error can be given
  constant,       // all bins equal: the error is zero
  unchecked,      // a single rebinning level: nothing to compare
  converged,      // the error at the largest bin size agrees with the smaller ones
  uncertain,      // the error grew more than converged data would in 1 case of 20
  not_converged,  // the error still grows at the largest usable bin size (1 case of 100)
};
std::string_view to_string(Convergence c);

struct RebinAnalysis {
  std::vector<RebinLevel> levels;  // bin sizes 1, 2, 4, ... while at least min_bins remain
  double error = 0;                // error at the largest usable bin size
  double error_uncertainty = 0;
  double tau_int = 0;  // tau_int at the largest usable bin size
  double tau_uncertainty = 0;
  double growth = 0;   // error ratio compared in the convergence check (0 if none)
  double p_value = 1;  // chance of at least that growth for converged errors
  Convergence status = Convergence::no_error;
};

// Bins that a rebinning level must keep to be used.
inline constexpr std::size_t min_rebinned_bins = 8;

// Bin sizes 1, 2, 4, ... while floor(n / size) >= min_bins. The check compares the error e_L at
// the largest size (n_L bins) with e_r at a quarter of that size (half if only two levels
// exist): if the error had converged, (e_L / e_r)^2 would follow an F distribution with
// (n_L - 1, n_r - 1) degrees of freedom; an upper-tail probability below 0.01 is
// `not_converged`, below 0.05 `uncertain`. Both errors come from the same bins, which makes the
// test conservative: converged data fail it less often than that.
RebinAnalysis rebinning(std::span<const double> x, std::size_t min_bins = min_rebinned_bins);
// The same for a function of means: at each bin size the jackknife error over blocks of that
// size, tau_int = 1/2 (error_b^2 / error_1^2 - 1), and the same convergence check.
RebinAnalysis jackknife_rebinning(const std::vector<std::span<const double>>& series,
                                  const MeansFunction& f, std::size_t min_bins = min_rebinned_bins);
// P(F >= f) for the F distribution with (d1, d2) degrees of freedom.
double f_upper_tail(double f, double d1, double d2);
// Regularised incomplete beta function I_x(a, b).
double incomplete_beta(double x, double a, double b);

// Largest bin size 2^j that leaves at least min_bins rebinned bins of n (1 if n < 2 min_bins).
std::size_t largest_bin_size(std::size_t n, std::size_t min_bins = min_rebinned_bins);

// Everything reported for one series of bins.
struct SeriesSummary {
  std::size_t bins = 0;
  double mean = 0;
  double std_error = 0;
  double jackknife = 0;
  RebinAnalysis rebin;
};
SeriesSummary summarize(std::span<const double> x);
// A reweighted estimate: bins x of the means of f O and w of the means of f (equal length), the
// estimate the ratio of their sums sum(x)/sum(w). std_error and jackknife are the jackknife error
// of the ratio over single bins, the rebinning analysis that over blocks of bins.
SeriesSummary summarize_ratio(std::span<const double> x, std::span<const double> w);
// The complex ratio sum(x)/sum(w) of complex bins, as its real and its imaginary part.
std::array<SeriesSummary, 2> summarize_complex_ratio(std::span<const double> x_re,
                                                     std::span<const double> x_im,
                                                     std::span<const double> w_re,
                                                     std::span<const double> w_im);

// "0.24981(23)": the value with its error in units of the last two digits shown; very small
// or large numbers as "1.23(45)e-7"; "n/a" for a non-finite value.
std::string fmt_value_error(double value, double error);

// Largest eigenvalue of a Hermitian 3 x 3 matrix given row-major (the lower triangle is not
// read), from its characteristic cubic: to rounding, or to about 1e-8 relative when the two
// largest eigenvalues coincide.
double largest_eigenvalue_3x3(const std::array<std::complex<double>, 9>& a);
// The connected dimer structure factor per cell at one momentum, from the grid values F_ff' of
// bond_tot there (row-major) and, at k = 0 only (`means` not null), the bond means <A_f>:
// S_D = lq F - lq <A_f><A_f'> delta_k0, made Hermitian; its largest eigenvalue.
double connected_dimer_eigenvalue(const std::array<std::complex<double>, 9>& F,
                                  const double* means, double lq);
// The Kekule structure factor at K (or at K + dq) from the grid values F_ff' there: v^+ S_D v with
// S_D = lq F (Hermitian part) and v = (1, w^2, w)/sqrt(3), w = e^{2 pi i/3}, the combination a
// Kekule bond pattern fills (the trace's psi has these phases: S_VBS(K) is lq <|psi|^2>/3 plus the
// exchange term). Linear in F: the mean of per-sample values is the value of the mean.
double kekule_structure_factor(const std::array<std::complex<double>, 9>& F, double lq);

}  // namespace pqmc::analysis
