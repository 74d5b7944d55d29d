// Bin statistics: known answers, the jackknife, and the rebinning analysis on correlated series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "analysis/stats.hpp"

namespace pqmc::analysis {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// Gaussian numbers from a fixed engine by Box-Muller, identical on every platform.
class Normal {
 public:
  explicit Normal(std::uint64_t seed) : g_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(g_() >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(g_() >> 11) * 0x1.0p-53;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846 * u2);
  }

 private:
  std::mt19937_64 g_;
};

// x_t = phi x_{t-1} + sqrt(1 - phi^2) e_t: unit variance, autocorrelation phi^t, so
// tau_int = sum_{t>=1} phi^t = phi / (1 - phi).
std::vector<double> ar1(std::size_t n, double phi, std::uint64_t seed) {
  Normal e(seed);
  std::vector<double> x(n);
  double v = e();
  const double s = std::sqrt(1 - phi * phi);
  for (auto& xi : x) xi = v = phi * v + s * e();
  return x;
}

TEST(Stats, KnownAnswers) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  EXPECT_DOUBLE_EQ(mean(x), 3.0);
  EXPECT_DOUBLE_EQ(variance(x), 2.5);
  EXPECT_NEAR(std_error(x), std::sqrt(0.5), 4 * eps);
  EXPECT_NEAR(jackknife_error(x), std::sqrt(0.5), 4 * eps);

  const std::vector<double> one{0.25};
  EXPECT_EQ(mean(one), 0.25);
  EXPECT_TRUE(std::isnan(std_error(one)));
  EXPECT_TRUE(std::isnan(jackknife_error(one)));
  EXPECT_EQ(rebinning(one).status, Convergence::no_error);

  // A constant observable (the density is 1 in every bin) has zero error, not a failed check.
  const std::vector<double> c(64, 1.0);
  auto a = rebinning(c);
  EXPECT_EQ(a.status, Convergence::constant);
  EXPECT_EQ(a.error, 0.0);
}

TEST(Stats, MeanKeepsDigitsOfLongRuns) {
  // 10^6 bins of 0.1 + tiny fluctuations: a plain sum would lose about 6 digits.
  std::vector<double> x(1000000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1 + ((i % 2) ? 1e-9 : -1e-9);
  EXPECT_NEAR(mean(x), 0.1, 4 * eps);
  EXPECT_NEAR(std_error(x), 1e-9 / 1000.0, 1e-6 * 1e-12);
}

TEST(Stats, RebinDropsTheLeadingRemainder) {
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(rebin(x, 4), (std::vector<double>{4.5, 8.5}));
  EXPECT_EQ(rebin(x, 3), (std::vector<double>{3, 6, 9}));
  EXPECT_EQ(largest_bin_size(15), 1u);
  EXPECT_EQ(largest_bin_size(16), 2u);
  EXPECT_EQ(largest_bin_size(1000), 64u);
}

TEST(Stats, JackknifeOfFunctionsOfMeans) {
  const auto x = ar1(200, 0.0, 11), y = ar1(200, 0.0, 12);
  std::vector<double> x2(x.size()), comb(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    x2[i] = x[i] + 3;
    comb[i] = x2[i] - 2 * y[i];
  }
  // The jackknife error of a mean is the standard error (computed independently).
  EXPECT_NEAR(jackknife_error(x2), std_error(x2), 1e-12 * std_error(x2));
  // Linear combination: the error of the combined series.
  auto lin = jackknife({x2, y}, [](std::span<const double> m) { return m[0] - 2 * m[1]; });
  EXPECT_NEAR(lin.value, mean(comb), 1e-14);
  EXPECT_NEAR(lin.error, std_error(comb), 1e-12 * std_error(comb));
  EXPECT_NEAR(lin.bias_corrected, lin.value, 1e-12);
  // <x>^2: the bias-corrected jackknife estimate is exactly xbar^2 - s^2/n.
  auto sq = jackknife({x2}, [](std::span<const double> m) { return m[0] * m[0]; });
  const double n = static_cast<double>(x2.size());
  EXPECT_NEAR(sq.bias_corrected, mean(x2) * mean(x2) - variance(x2) / n, 1e-12);
  // Blocks of 4 bins: 50 blocks.
  EXPECT_EQ(jackknife(
                {x2}, [](std::span<const double> m) { return m[0]; }, 4)
                .blocks,
            50u);
}

TEST(Stats, FDistributionTail) {
  // Closed forms: d1 = 2 gives (1 + 2f/d2)^(-d2/2); d2 = 2 gives 1 - (d1 f / (d1 f + 2))^(d1/2).
  struct Case {
    double f, d1, d2;
  };
  for (const Case c : {Case{0.5, 2, 7}, Case{1.0, 2, 31}, Case{3.7, 2, 15}, Case{12.0, 2, 3}}) {
    EXPECT_NEAR(f_upper_tail(c.f, c.d1, c.d2), std::pow(1 + 2 * c.f / c.d2, -c.d2 / 2), 1e-13)
        << c.f << " " << c.d2;
  }
  for (const Case c : {Case{0.3, 7, 2}, Case{1.0, 31, 2}, Case{4.0, 15, 2}, Case{20.0, 3, 2}}) {
    EXPECT_NEAR(f_upper_tail(c.f, c.d1, c.d2),
                1 - std::pow(c.d1 * c.f / (c.d1 * c.f + 2), c.d1 / 2), 1e-13)
        << c.f << " " << c.d1;
  }
  // P(F(d1,d2) >= f) = 1 - P(F(d2,d1) >= 1/f), across both branches of the continued fraction.
  for (double f : {0.2, 0.9, 1.6, 2.5, 6.0})
    EXPECT_NEAR(f_upper_tail(f, 7, 31), 1 - f_upper_tail(1 / f, 31, 7), 1e-13) << f;
  EXPECT_EQ(f_upper_tail(0.0, 7, 31), 1.0);
}

TEST(Stats, RebinningFindsTheAutocorrelationTime) {
  // AR(1) with phi = 0.8: tau_int = 4, the error grows by sqrt(1 + 2 tau) = 3 and levels off.
  const auto x = ar1(1 << 18, 0.8, 2024);
  const auto a = rebinning(x);
  ASSERT_GE(a.levels.size(), 10u);
  for (std::size_t l = 1; l <= 6; ++l) EXPECT_GT(a.levels[l].error, a.levels[l - 1].error) << l;
  const RebinLevel& at256 = a.levels[8];
  ASSERT_EQ(at256.bin_size, 256u);
  // Finite bins see 4 - phi (1 - phi^b) / (b (1 - phi)^2) = 3.92 at b = 256.
  EXPECT_NEAR(at256.tau_int, 3.92, 3 * at256.tau_uncertainty);
  EXPECT_NEAR(at256.error / a.levels[0].error, 3.0, 0.3);
  EXPECT_NE(a.status, Convergence::not_converged);
  // Independent bins: tau_int near 0 at every size with many bins left.
  const auto w = rebinning(ar1(1 << 18, 0.0, 7));
  for (const auto& l : w.levels)
    if (l.bins >= 1024) {
      EXPECT_NEAR(l.tau_int, 0.0, 3 * l.tau_uncertainty) << l.bin_size;
    }
}

TEST(Stats, ConvergenceCheckIsCalibratedAndSeesGrowth) {
  // Independent bins fail the check in at most 1 run of 100 (the F test at 1%, conservative
  // because both errors come from the same bins).
  int failed = 0, flagged_correlated = 0;
  const int runs = 2000;
  for (int s = 0; s < runs; ++s) {
    failed += rebinning(ar1(280, 0.0, 1000 + s)).status == Convergence::not_converged;
    // tau_int ~ 2000 bins, far beyond 4096 / 8: the error cannot have converged.
    if (s < 200)
      flagged_correlated +=
          rebinning(ar1(4096, 0.9995, 5000 + s)).status == Convergence::not_converged;
  }
  EXPECT_LT(failed, runs / 50);
  EXPECT_GT(flagged_correlated, 200 / 2);
}

TEST(Stats, ValueErrorNotation) {
  struct Case {
    double v, e;
    const char* text;
  };
  for (const Case c : {Case{0.24981, 0.00023, "0.24981(23)"}, Case{-0.1, 0.05, "-0.100(50)"},
                       Case{1234.4, 12, "1234(12)"}, Case{1.0, 0.0996, "1.00(10)"},
                       Case{1.2e-8, 3e-10, "1.200(30)e-8"}, Case{0.5, 0.0, "0.5(0)"},
                       Case{3.0, 2.5, "3.0(25)"}, Case{std::nan(""), 0.1, "n/a"}})
    EXPECT_EQ(fmt_value_error(c.v, c.e), c.text);
}

}  // namespace
}  // namespace pqmc::analysis

TEST(Stats, LargestEigenvalueOfHermitian3x3) {
  using pqmc::analysis::largest_eigenvalue_3x3;
  using C = std::complex<double>;
  // diag(1, 5, 2) rotated by a unitary with complex entries keeps its eigenvalues; a degenerate
  // pair and the zero matrix are the edge cases of the cubic.
  const double s = 1 / std::sqrt(2.0);
  const std::array<C, 9> U = {C(s, 0), C(0, s), 0, C(0, s), C(s, 0), 0, 0, 0, C(0, 1)};
  const double d[3] = {1, 5, 2};
  std::array<C, 9> A{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) A[3 * i + j] += U[3 * i + k] * d[k] * std::conj(U[3 * j + k]);
  EXPECT_NEAR(largest_eigenvalue_3x3(A), 5.0, 1e-12);
  // a degenerate largest pair costs half the digits (the cubic's double root)
  EXPECT_NEAR(largest_eigenvalue_3x3({C(3), C(1), 0, C(1), C(3), 0, 0, 0, C(4)}), 4.0, 1e-7);
  EXPECT_NEAR(largest_eigenvalue_3x3({C(-1), 0, 0, 0, C(-1), 0, 0, 0, C(-1)}), -1.0, 1e-12);
  EXPECT_EQ(largest_eigenvalue_3x3({}), 0.0);
  // the Kekule pattern: all three families equally correlated, 1 + 2 c with c the coupling
  EXPECT_NEAR(largest_eigenvalue_3x3({C(1), C(0.5), C(0.5), C(0.5), C(1), C(0.5), C(0.5), C(0.5), C(1)}),
              2.0, 1e-12);
}
