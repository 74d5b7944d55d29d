// Bin statistics: mean, standard error, jackknife and the rebinning analysis.
#include "analysis/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace pqmc::analysis {

namespace {

// Marks a quantity that cannot be computed, such as an error from a single bin. It compares false
// with everything, so code below tests it with isfinite or through a failing comparison.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Neumaier's compensated sum: bins of a long run would otherwise lose digits in the mean.
double csum(std::span<const double> x) {
  double s = 0, c = 0;
  for (double v : x) {
    double t = s + v;
    // Adds up the low digits lost in s + v, taken from whichever operand is smaller in size. For
    // 1, 1e100, 1, -1e100 the plain sum s ends at 0 while c holds 2, the right answer. The
    // expression must be evaluated as written, since algebraic simplification would make it zero.
    c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
    s = t;
  }
  return s + c;
}

// Relative uncertainty of an error estimated from n bins (chi-square with n-1 degrees of freedom).
double rel_uncertainty(std::size_t n) {
  // For 51 bins this is 1 / sqrt(100), so the error itself is known to 10 percent.
  return n > 1 ? 1.0 / std::sqrt(2.0 * static_cast<double>(n - 1)) : nan;
}

}  // namespace

namespace {

// Identical values (an observable fixed by construction): exact mean and zero spread, without
// the last-bit noise of a rounded sum.
bool all_equal(std::span<const double> x) {
  // An empty range counts as equal, so callers check the size before they use x[0]. A nan differs
  // from itself, so a series holding one takes the ordinary path and the nan reaches the result.
  return std::all_of(x.begin(), x.end(), [&](double v) { return v == x[0]; });
}

}  // namespace

double mean(std::span<const double> x) {
  if (x.empty()) return nan;
  if (all_equal(x)) return x[0];
  return csum(x) / static_cast<double>(x.size());
}

double variance(std::span<const double> x) {
  if (x.size() < 2) return nan;
  if (all_equal(x)) return 0;
  const double m = mean(x);
  double s = 0, c = 0;  // two-pass: sum of squared deviations from the mean
  for (double v : x) {
    double d = (v - m) * (v - m);
    double t = s + d;
    c += (s - t) + d;
    s = t;
  }
  // Division by n - 1 gives the unbiased estimate, which is why at least two values are needed.
  return (s + c) / static_cast<double>(x.size() - 1);
}

double std_error(std::span<const double> x) {
  if (x.size() < 2) return nan;
  return std::sqrt(variance(x) / static_cast<double>(x.size()));
}

// For a plain mean this equals std_error up to rounding. With 1, 2, 3 the deviations d are 0.5, 0
// and -0.5, s is 0.5, and sqrt(2/3 * 0.5) = 0.577 is also sqrt(1/3).
double jackknife_error(std::span<const double> x) {
  if (x.size() < 2) return nan;
  if (all_equal(x)) return 0;
  const double n = static_cast<double>(x.size());
  const double m = mean(x);
  // Leave-one-out mean (S - x_i)/(n-1) = m + (m - x_i)/(n-1), written without the large sum S.
  // Their mean is m, so the jackknife variance is (n-1)/n sum_i (m - x_i)^2/(n-1)^2.
  double s = 0;
  for (double v : x) {
    double d = (m - v) / (n - 1);
    s += d * d;
  }
  return std::sqrt((n - 1) / n * s);
}

std::vector<double> rebin(std::span<const double> x, std::size_t b) {
  std::vector<double> out;
  if (b == 0) return out;
  const std::size_t nb = x.size() / b;
  // Values that do not fill a block are dropped from the front, so the latest ones are kept. Ten
  // values with b = 4 give two blocks, from values 2 to 5 and 6 to 9 (counted from 0). If b
  // exceeds the length, the result is empty.
  const std::size_t first = x.size() - nb * b;
  out.reserve(nb);
  for (std::size_t i = 0; i < nb; ++i) out.push_back(mean(x.subspan(first + i * b, b)));
  return out;
}

// Error of a function of several means. All series must have the same length, because block i is
// left out of all of them at once; this carries the correlations between them into the error.
JackknifeResult jackknife(const std::vector<std::span<const double>>& series,
                          const MeansFunction& f, std::size_t block) {
  JackknifeResult r;
  const std::size_t m = series.size();
  std::vector<std::vector<double>> blocks(m);
  std::vector<double> full(m), loo(m);
  for (std::size_t j = 0; j < m; ++j) {
    blocks[j] = rebin(series[j], block);
    full[j] = mean(blocks[j]);
  }
  r.blocks = m ? blocks[0].size() : 0;
  // Evaluated before the block count is tested, so a single block still gives a value, though no
  // error.
  r.value = f(full);
  if (r.blocks < 2) {
    r.bias_corrected = r.error = nan;
    return r;
  }
  const double nb = static_cast<double>(r.blocks);
  std::vector<double> theta(r.blocks);
  for (std::size_t i = 0; i < r.blocks; ++i) {
    // Mean of series j without block i. With full = 2, a block value of 5 and four blocks it is 2
    // + (2 - 5) / 3 = 1.
    for (std::size_t j = 0; j < m; ++j) loo[j] = full[j] + (full[j] - blocks[j][i]) / (nb - 1);
    theta[i] = f(loo);
  }
  const double tbar = mean(theta);
  double s = 0;
  for (double t : theta) s += (t - tbar) * (t - tbar);
  // Cancels the part of the bias that falls off as one over the number of blocks. For a linear f,
  // tbar equals the value and nothing changes but rounding.
  r.bias_corrected = nb * r.value - (nb - 1) * tbar;
  r.error = std::sqrt((nb - 1) / nb * s);
  return r;
}

std::string_view to_string(Convergence c) {
  switch (c) {
    case Convergence::no_error:
      return "no_error";
    case Convergence::constant:
      return "constant";
    case Convergence::unchecked:
      return "unchecked";
    case Convergence::converged:
      return "converged";
    case Convergence::uncertain:
      return "uncertain";
    case Convergence::not_converged:
      return "not_converged";
  }
  return "?";
}

namespace {

// Error, tau_int and convergence status from the levels; `spread_zero` marks constant data.
void finish(RebinAnalysis& a, bool spread_zero) {
  const RebinLevel& last = a.levels.back();
  a.error = last.error;
  a.error_uncertainty = last.error_uncertainty;
  a.tau_int = last.tau_int;
  a.tau_uncertainty = last.tau_uncertainty;
  // Must come before the ratio below, which would be 0 / 0 for constant data.
  if (spread_zero) {
    a.status = Convergence::constant;
    return;
  }
  if (!std::isfinite(a.levels.front().error)) {
    a.status = Convergence::no_error;
    return;
  }
  const std::size_t nl = a.levels.size();
  if (nl < 2) {
    a.status = Convergence::unchecked;
    return;
  }
  // The reference has a quarter of the largest bin size, or half of it when there are just two
  // levels. The wider step makes slow growth of the error easier to see.
  const RebinLevel& ref = a.levels[nl >= 3 ? nl - 3 : nl - 2];
  a.growth = last.error / ref.error;
  // The squared ratio of the errors is judged as a ratio of two variances. With 16 bins in the
  // last level and 64 in the reference the degrees of freedom are 15 and 63. A small p_value means
  // the error still grows by more than scatter explains.
  a.p_value = f_upper_tail(a.growth * a.growth, static_cast<double>(last.bins - 1),
                           static_cast<double>(ref.bins - 1));
  if (a.p_value < 0.01)
    a.status = Convergence::not_converged;
  else if (a.p_value < 0.05)
    a.status = Convergence::uncertain;
  else
    a.status = Convergence::converged;
}

RebinAnalysis no_error_analysis() {
  RebinAnalysis a;
  a.error = a.error_uncertainty = a.tau_int = a.tau_uncertainty = nan;
  return a;
}

}  // namespace

namespace {

// Continued fraction of the incomplete beta function (modified Lentz evaluation), valid for
// x < (a + 1) / (a + b + 2).
double beta_fraction(double x, double a, double b) {
  constexpr double tiny = 1e-300;
  // Keeps the denominators away from zero, so a vanishing term does not end in a division by zero.
  auto guard = [](double v) { return std::fabs(v) < tiny ? tiny : v; };
  double c = 1, d = 1 / guard(1 - (a + b) * x / (a + 1)), h = d;
  // One pass applies two successive coefficients of the fraction, first the even and then the odd
  // one. h is the running value, and the loop stops once the second factor differs from 1 by less
  // than 1e-15.
  for (int m = 1; m <= 500; ++m) {
    const double m2 = 2.0 * m;
    double t = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
    d = 1 / guard(1 + t * d);
    c = guard(1 + t / c);
    h *= d * c;
    t = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
    d = 1 / guard(1 + t * d);
    c = guard(1 + t / c);
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < 1e-15) break;
  }
  return h;
}

}  // namespace

double incomplete_beta(double x, double a, double b) {
  if (!(x > 0)) return 0;
  if (!(x < 1)) return 1;
  // The prefactor x^a (1-x)^b / B(a, b), built from logarithms because the gamma functions
  // themselves overflow for large arguments. log1p keeps its accuracy for small x.
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly on this side of the limit. Beyond it the symmetry I_x(a, b) = 1
  // - I_{1-x}(b, a) moves the evaluation to the fast side.
  if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(x, a, b) / a;
  return 1 - front * beta_fraction(1 - x, b, a) / b;
}

double f_upper_tail(double f, double d1, double d2) {
  if (!(f > 0)) return 1;
  if (!std::isfinite(f)) return 0;
  // P(F >= f) = I_{d2 / (d2 + d1 f)}(d2 / 2, d1 / 2)
  return incomplete_beta(d2 / (d2 + d1 * f), d2 / 2, d1 / 2);
}

// Largest power of two that still leaves min_bins bins. For n = 1000 and min_bins = 32 it is 16,
// with 62 bins, as size 32 would leave 31. A short series gives 1 even when it has fewer than
// min_bins values. min_bins must be positive for the loop to end.
std::size_t largest_bin_size(std::size_t n, std::size_t min_bins) {
  std::size_t b = 1;
  while (n / (2 * b) >= min_bins) b *= 2;
  return b;
}

RebinAnalysis rebinning(std::span<const double> x, std::size_t min_bins) {
  if (x.size() < 2) return no_error_analysis();
  RebinAnalysis a;
  // Variance of the unbinned values, the yardstick for tau_int at all levels. It is exactly zero
  // for constant data, which the test s1 == 0 below depends on.
  const double s1 = variance(x);
  const std::size_t bmax = largest_bin_size(x.size(), min_bins);
  for (std::size_t b = 1; b <= bmax; b *= 2) {
    std::vector<double> y = rebin(x, b);
    RebinLevel l;
    l.bin_size = b;
    l.bins = y.size();
    const double sb = variance(y);
    l.error = std::sqrt(sb / static_cast<double>(y.size()));
    l.error_uncertainty = l.error * rel_uncertainty(y.size());
    // Variance of a bin average over b bins, relative to b independent bins: 1 + 2 tau_int.
    l.tau_int = s1 > 0 ? 0.5 * (static_cast<double>(b) * sb / s1 - 1.0) : nan;
    l.tau_uncertainty = (1 + 2 * l.tau_int) * rel_uncertainty(y.size());
    a.levels.push_back(l);
  }
  finish(a, s1 == 0);
  return a;
}

RebinAnalysis jackknife_rebinning(const std::vector<std::span<const double>>& series,
                                  const MeansFunction& f, std::size_t min_bins) {
  const std::size_t n = series.empty() ? 0 : series[0].size();
  if (n < 2) return no_error_analysis();
  RebinAnalysis a;
  const std::size_t bmax = largest_bin_size(n, min_bins);
  // Error at bin size 1, set in the first pass before its first use.
  double e1 = nan;
  for (std::size_t b = 1; b <= bmax; b *= 2) {
    JackknifeResult j = jackknife(series, f, b);
    RebinLevel l;
    l.bin_size = b;
    l.bins = j.blocks;
    l.error = j.error;
    l.error_uncertainty = l.error * rel_uncertainty(j.blocks);
    if (b == 1) e1 = j.error;
    // The squared error ratio takes the place of the variance ratio in rebinning, since a function
    // of means has no single series to take a variance from. An error that doubles gives 0.5 * (4
    // - 1) = 1.5.
    l.tau_int = e1 > 0 ? 0.5 * (j.error * j.error / (e1 * e1) - 1.0) : nan;
    l.tau_uncertainty = (1 + 2 * l.tau_int) * rel_uncertainty(j.blocks);
    a.levels.push_back(l);
  }
  finish(a, e1 == 0);
  return a;
}

SeriesSummary summarize(std::span<const double> x) {
  SeriesSummary s;
  s.bins = x.size();
  s.mean = mean(x);
  s.std_error = std_error(x);
  s.jackknife = jackknife_error(x);
  s.rebin = rebinning(x);
  return s;
}

namespace {

// Needs at least one series, and all of equal length. The value and error come from single bins;
// the rebinning then shows whether correlation between bins makes that error too small.
SeriesSummary summary_of(const std::vector<std::span<const double>>& series, const MeansFunction& f) {
  SeriesSummary s;
  s.bins = series[0].size();
  const JackknifeResult j = jackknife(series, f, 1);
  s.mean = series[0].empty() ? nan : j.value;
  // A function of means has no direct standard error here, so both members hold the jackknife
  // error.
  s.std_error = s.jackknife = j.error;
  s.rebin = jackknife_rebinning(series, f);
  return s;
}

}  // namespace

// Ratio of the means, not mean of the ratios: x = 2, 6 with w = 1, 2 gives 4 / 1.5 = 2.67, while
// averaging the ratios would give 2.5.
SeriesSummary summarize_ratio(std::span<const double> x, std::span<const double> w) {
  return summary_of({x, w}, [](std::span<const double> m) { return m[0] / m[1]; });
}

std::array<SeriesSummary, 2> summarize_complex_ratio(std::span<const double> x_re,
                                                     std::span<const double> x_im,
                                                     std::span<const double> w_re,
                                                     std::span<const double> w_im) {
  // Real and imaginary parts of x and w enter together, because either part of the quotient
  // depends on all four means.
  const std::vector<std::span<const double>> series{x_re, x_im, w_re, w_im};
  auto part = [](int k) {
    return [k](std::span<const double> m) {
      const std::complex<double> z = std::complex<double>(m[0], m[1]) / std::complex<double>(m[2], m[3]);
      return k == 0 ? z.real() : z.imag();
    };
  };
  return {summary_of(series, part(0)), summary_of(series, part(1))};
}

namespace {

std::string shortest(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

}  // namespace

std::string fmt_value_error(double value, double error) {
  if (!std::isfinite(value)) return "n/a";
  // A zero error prints as "(0)", while an unknown error leaves the bare value, so the two cases
  // stay distinct in the output.
  if (!std::isfinite(error) || error <= 0) {
    std::string s = shortest(value);
    if (error == 0) s += "(0)";
    return s;
  }
  // Scientific notation for very small or large numbers: v(e)eP.
  const double big = std::max(std::fabs(value), error);
  int p = 0;
  // The exponent comes from the larger of value and error, so both share one power of ten. 2.5e7
  // with error 3e5 is printed as 2.500(30)e7.
  if (big < 1e-3 || big >= 1e6) p = static_cast<int>(std::floor(std::log10(big)));
  const double scale = std::pow(10.0, -p);
  const double v = value * scale, e = error * scale;
  // Chosen so that the error shows two significant digits: 0.0123 gives 3 decimals and the digits
  // 12, so 1.23456 prints as 1.235(12). Errors of 10 or more print as whole numbers.
  int decimals = std::max(0, 1 - static_cast<int>(std::floor(std::log10(e))));
  long digits = std::lround(e * std::pow(10.0, decimals));
  if (digits >= 100 && decimals > 0) {  // 0.0996 is shown as 0.10, not 0.100
    --decimals;
    digits = std::lround(e * std::pow(10.0, decimals));
  }
  decimals = std::min(decimals, 17);
  char b[96];
  std::snprintf(b, sizeof b, "%.*f(%ld)", decimals, v, digits);
  std::string s = b;
  if (p != 0) {
    s += 'e';
    s += std::to_string(p);
  }
  return s;
}

// Largest eigenvalue of a Hermitian 3 x 3 matrix (row-major), from its characteristic cubic.
double largest_eigenvalue_3x3(const std::array<std::complex<double>, 9>& a) {
  const double q = (a[0].real() + a[4].real() + a[8].real()) / 3.0;
  // Reads the diagonal and the upper triangle; the lower one is taken to be its conjugate, so
  // callers must pass a Hermitian matrix.
  const double p1 = std::norm(a[1]) + std::norm(a[2]) + std::norm(a[5]);
  const double d0 = a[0].real() - q, d1 = a[4].real() - q, d2 = a[8].real() - q;
  const double p2 = d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * p1;
  // No deviation from q times the identity: all three eigenvalues equal q, and p would be a zero
  // divisor.
  if (p2 <= 0) return q;
  const double p = std::sqrt(p2 / 6.0);
  // det(B) / 2 with B = (A - q) / p, real for a Hermitian A
  const std::complex<double> b00 = d0 / p, b11 = d1 / p, b22 = d2 / p, b01 = a[1] / p,
                             b02 = a[2] / p, b12 = a[5] / p;
  const double det = (b00 * (b11 * b22 - std::norm(b12)) - b01 * (std::conj(b01) * b22 - b12 * std::conj(b02)) +
                      b02 * (std::conj(b01) * std::conj(b12) - b11 * std::conj(b02)))
                         .real();
  // Rounding can push the value just outside [-1, 1], where acos returns nan.
  const double r = std::clamp(det / 2.0, -1.0, 1.0);
  // The three eigenvalues are q + 2p cos(phi + 2 pi k / 3). As phi lies between 0 and pi / 3, k =
  // 0 gives the largest. For diag(3, 0, 0), q = 1, p = 1 and r = 1 give 1 + 2 = 3.
  return q + 2.0 * p * std::cos(std::acos(r) / 3.0);
}

double connected_dimer_eigenvalue(const std::array<std::complex<double>, 9>& F,
                                  const double* means, double lq) {
  std::array<std::complex<double>, 9> h;
  for (int f = 0; f < 3; ++f)
    for (int g = 0; g < 3; ++g) {
      std::complex<double> a = lq * F[3 * f + g], at = lq * F[3 * g + f];
      // A null means leaves out the subtraction and gives the eigenvalue of the full correlations;
      // otherwise it must point to three values.
      if (means) {
        a -= lq * means[f] * means[g];
        at -= lq * means[g] * means[f];
      }
      // Averages the matrix with its conjugate transpose. Noisy data need not be exactly
      // Hermitian, and the eigenvalue routine would ignore the lower triangle without this.
      h[3 * f + g] = 0.5 * (a + std::conj(at));
    }
  return largest_eigenvalue_3x3(h);
}

double kekule_structure_factor(const std::array<std::complex<double>, 9>& F, double lq) {
  const double r = 1.0 / std::sqrt(3.0);
  const std::complex<double> w = std::polar(1.0, 2.0 * std::numbers::pi / 3.0);
  // A unit vector with the phases 1, w^2 and w, the cube roots of unity. As they add up to zero, a
  // matrix F with all entries equal gives 0, while c times the identity gives lq * c.
  const std::array<std::complex<double>, 3> v = {std::complex<double>(r, 0), r * w * w, r * w};
  std::complex<double> s = 0;
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t g = 0; g < 3; ++g) s += std::conj(v[f]) * F[3 * f + g] * v[g];
  return lq * s.real();
}

}  // namespace pqmc::analysis
