// Tests of the tail diagnosis: the reader of "samples", Hill estimates on known tails, the
// coverage of the subsampling interval against the naive error bar on synthetic runs, and the
// outliers ranked by the overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <random>

#include "analysis/resultfiles.hpp"
#include "analysis/stats.hpp"
#include "analysis/tails.hpp"

namespace pqmc::analysis {
namespace {

// Synthetic samples with a known mean.
enum class Law { pareto, stable, gauss };
const char* law_name(Law l) {
  return l == Law::pareto ? "Pareto, alpha = 1.5" : l == Law::stable ? "stable, alpha = 1.5" : "Gaussian";
}

// Pareto with alpha = 1.5 and scale 1, negated (a lower tail, as the double occupancy shows):
// mean -3. Stable with alpha = 1.5, totally skewed to the left (beta = -1), unit scale, mean 0
// (Chambers-Mallows-Stuck). Gaussian: mean 0.2, sd 0.1.
double draw(Law law, std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  switch (law) {
    case Law::pareto:
      return -std::pow(1.0 - u(g), -1.0 / 1.5);
    case Law::stable: {
      const double a = 1.5, pi = 3.14159265358979323846;
      const double v = pi * (u(g) - 0.5), w = -std::log(1.0 - u(g));
      const double t = -std::tan(pi * a / 2);  // beta tan(pi alpha / 2)
      const double b = std::atan(t) / a, s = std::pow(1 + t * t, 1 / (2 * a));
      return s * std::sin(a * (v + b)) / std::pow(std::cos(v), 1 / a) *
             std::pow(std::cos(v - a * (v + b)) / w, (1 - a) / a);
    }
    case Law::gauss:
      return 0.2 + 0.1 * std::normal_distribution<double>(0, 1)(g);
  }
  return 0;
}
double true_mean(Law law) { return law == Law::pareto ? -3.0 : law == Law::gauss ? 0.2 : 0.0; }

struct Coverage {
  double naive = 0, interval = 0;
  int untrusted = 0;
};
Coverage coverage(Law law, int runs, std::size_t n) {
  std::mt19937_64 g(1234 + static_cast<int>(law));
  Coverage c;
  std::vector<double> x(n);
  for (int r = 0; r < runs; ++r) {
    for (double& v : x) v = draw(law, g);
    const double m = mean(x), e = std_error(x), mu = true_mean(law);
    c.naive += std::fabs(m - mu) <= e;
    const MeanInterval iv = subsampling_interval(x);
    c.interval += iv.trusted && iv.lo <= mu && mu <= iv.hi;  // an untrusted one covers nothing
    c.untrusted += !iv.trusted;
  }
  c.naive /= runs;
  c.interval /= runs;
  return c;
}

// 1000 synthetic runs of 2000 samples each (fixed seeds): the nominal 68.3 % interval covers the
// true mean in 68.3 +- 4 % of the runs for the Pareto tail and for Gaussian draws, while the
// naive mean +- standard error covers a Pareto mean visibly less often. The table printed is the
// one in the README.
TEST(Tails, CoverageOfTheNominal68PercentInterval) {
  const int runs = 1000;
  const std::size_t n = 2000;
  std::printf("| samples | naive mean +- error | subsampling interval |\n");
  for (Law law : {Law::pareto, Law::stable, Law::gauss}) {
    const Coverage c = coverage(law, runs, n);
    std::printf("| %s | %.1f %% | %.1f %% |  (%d of %d intervals not trusted)\n", law_name(law),
                100 * c.naive, 100 * c.interval, c.untrusted, runs);
    if (law == Law::stable) continue;  // reported, not held: see the README
    EXPECT_NEAR(c.interval, interval_level, 0.04) << law_name(law);
    if (law == Law::pareto) {
      EXPECT_LT(c.naive, interval_level - 0.08);
    }
  }
}

// Hill estimates of exact power laws and the warning rule: Pareto tails of exponent 1.5 and 3
// are found within their errors, a Gaussian has no heavy tail, and too few points give none.
TEST(Tails, HillEstimatesAndTheWarningRule) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double alpha : {1.5, 3.0}) {
    std::vector<double> y(20000);
    for (double& v : y) v = std::pow(1.0 - u(g), -1.0 / alpha);
    const HillEstimate h = hill(y);
    EXPECT_EQ(h.k, hill_k(y.size()));
    EXPECT_EQ(h.k, 141u);
    EXPECT_NEAR(h.alpha, alpha, 2.5 * h.error);
    EXPECT_NEAR(h.error, h.alpha / std::sqrt(141.0), 1e-12);
    EXPECT_EQ(consistent_with_infinite_variance(h), alpha < 2);
  }
  std::vector<double> gauss(20000);
  std::normal_distribution<double> nd(0, 1);
  for (double& v : gauss) v = std::fabs(nd(g));
  EXPECT_FALSE(consistent_with_infinite_variance(hill(gauss)));
  EXPECT_FALSE(hill(std::vector<double>(39, 1.0)).valid());
  EXPECT_EQ(hill_k(40), 10u);
  EXPECT_EQ(hill_k(10000), 100u);
}

// One sample 1000 times the others: fewer than 16 % of the blocks hold it, so the interval the
// quantiles of the blocks give lies wholly on one side of the mean. It is not trusted, and the
// report prints no interval but says why. Wherever the large value sits (first, middle, last),
// and with the sign turned (a lower tail), the same. An ordinary heavy tail keeps its interval,
// which contains the mean.
TEST(Tails, AnIntervalThatWouldExcludeTheMeanIsNotTrusted) {
  std::mt19937_64 g(21);
  std::uniform_real_distribution<double> u(0.9, 1.1);
  for (std::size_t at : {std::size_t{0}, std::size_t{700}, std::size_t{1999}})
    for (double sign : {1.0, -1.0}) {
      std::vector<double> x(2000);
      for (double& v : x) v = sign * u(g);
      x[at] = sign * 1000.0;
      const MeanInterval iv = subsampling_interval(x);
      EXPECT_FALSE(iv.trusted) << at << " " << sign << ": [" << iv.lo << ", " << iv.hi << "] of "
                               << iv.estimate;
      EXPECT_NE(iv.reason.find("of the blocks of 45 samples lie"), std::string::npos) << iv.reason;
      EXPECT_EQ(iv.estimate, mean(x));
    }
  // The same on a heavy-tailed sample (a lower Pareto tail of alpha = 1.5, as the double
  // occupancy shows) with one value 1000 times its median: the diagnosis warns and gives no
  // interval.
  std::vector<double> x(2000);
  for (double& v : x) v = draw(Law::pareto, g);
  x[1200] = 1000 * x[0];
  const TailResult t = analyse_tail("double", x, {}, {});
  EXPECT_TRUE(t.infinite_variance);
  EXPECT_FALSE(t.interval.trusted);
  for (Law law : {Law::pareto, Law::gauss}) {
    for (double& v : x) v = draw(law, g);
    const MeanInterval iv = subsampling_interval(x);
    EXPECT_TRUE(iv.trusted) << law_name(law) << ": " << iv.reason;
    EXPECT_LE(iv.lo, iv.estimate);
    EXPECT_GE(iv.hi, iv.estimate);
  }
}

// An exact case of the estimator's definition: 40 values of which the 10 largest are e u and the
// 11th largest is u itself. k = 10, the threshold is u, every ln(y_(i) / u) = 1: alpha = 1 with
// error 1/sqrt(10). Summing over one point more, or taking the threshold one place up or down,
// gives another number.
TEST(Tails, HillEstimateOfAnExactCase) {
  const double u = 2.0, e = std::exp(1.0);
  std::vector<double> y;
  for (int i = 0; i < 10; ++i) y.push_back(e * u);
  y.push_back(u);
  for (int j = 1; j <= 29; ++j) y.push_back(0.05 * j);  // 0.05 .. 1.45, all below u
  std::mt19937_64 g(3);
  std::shuffle(y.begin(), y.end(), g);
  y.push_back(0.0);  // not positive: not offered
  y.push_back(-1.0);
  const HillEstimate h = hill(y);
  EXPECT_EQ(h.count, 40u);
  EXPECT_EQ(h.k, 10u);
  EXPECT_EQ(h.threshold, u);
  EXPECT_NEAR(h.alpha, 1.0, 1e-12);
  EXPECT_NEAR(h.error, 1.0 / std::sqrt(10.0), 1e-12);
}

// The infinite-variance rule, alpha - error < 2, around 2: a table of (alpha, error) -> verdict.
TEST(Tails, InfiniteVarianceVerdictAroundTwo) {
  struct Case {
    double alpha, error;
    bool warns;
  };
  const Case cases[] = {
      {1.9, 0.15, true},   {2.1, 0.15, true},   {2.14, 0.15, true},  {2.16, 0.15, false},
      {2.28, 0.29, true},  {2.3, 0.25, false},  {1.99, 0.0, true},   {2.0, 0.0, false},
      {2.5, 0.15, false},  {1.2, 0.6, true},    {3.0, 0.9, false},   {0.5, 0.1, true},
  };
  for (const Case& c : cases) {
    HillEstimate h;
    h.alpha = c.alpha;
    h.error = c.error;
    h.k = 50;
    h.count = 2500;
    EXPECT_EQ(consistent_with_infinite_variance(h), c.warns) << c.alpha << " +- " << c.error;
  }
  HillEstimate none;  // no estimate (too few points): no warning
  none.alpha = 1.0;
  EXPECT_FALSE(consistent_with_infinite_variance(none));
  HillEstimate flat;  // every point above the threshold equal to it: alpha infinite
  flat.k = 10;
  flat.alpha = flat.error = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(consistent_with_infinite_variance(flat));
}

// A series with rare large negative outliers whose configurations have the smallest overlaps:
// the diagnosis warns, counts the outliers beyond 10 MAD, ranks them first by log|det|, and the
// interval reaches below the mean. A constant series has nothing to diagnose.
TEST(Tails, OutliersComeFromTheSmallestOverlaps) {
  std::mt19937_64 g(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 4000;
  std::vector<double> x(n), logdet(n);
  std::vector<std::size_t> blocks(n);
  for (std::size_t i = 0; i < n; ++i) {
    // O ~ 1/w^2 with |w| uniform near 0: P(|O| > x) ~ x^-1/2 ... folded into alpha = 1.5 by
    // w = u^(1/3): P(1/w^2 > x) = x^-1.5.
    const double w = std::pow(u(g), 1.0 / 3.0);
    x[i] = 0.15 - 0.01 / (w * w);
    logdet[i] = std::log(w);
    blocks[i] = i / 100;
  }
  const TailResult t = analyse_tail("double", x, logdet, blocks, 5);
  EXPECT_FALSE(t.constant);
  EXPECT_TRUE(t.infinite_variance);
  EXPECT_TRUE(t.lower.valid());
  EXPECT_NEAR(t.lower.alpha, 1.5, 3 * t.lower.error);
  EXPECT_FALSE(consistent_with_infinite_variance(t.upper));
  EXPECT_GT(t.beyond, 0u);
  EXPECT_LT(t.mean, t.median);
  ASSERT_EQ(t.top.size(), 5u);
  for (std::size_t m = 0; m < t.top.size(); ++m) EXPECT_EQ(t.top[m].logdet_rank, m + 1);
  EXPECT_LT(t.outlier_logdet_quantile, 0.01);
  EXPECT_LT(t.interval.lo, t.mean);
  EXPECT_GT(t.interval.hi, t.mean);
  EXPECT_GT(t.mean - t.interval.lo, t.interval.hi - t.mean);  // the heavy side reaches further
  EXPECT_EQ(t.survival_x.size(), n);

  const TailResult c = analyse_tail("etot", std::vector<double>(200, -1.25), {}, {}, 5);
  EXPECT_TRUE(c.constant);
  EXPECT_FALSE(c.infinite_variance);
  EXPECT_EQ(c.median, -1.25);
  EXPECT_EQ(c.naive_error, 0.0);
}

// The per-bin blocks of "samples": counts, ranks, slices and values, an incomplete last bin left
// out, malformed lines named.
TEST(Tails, ReaderOfTheSampleFile) {
  const std::string text =
      "2\n0 40 0.25 -1.5 0.5 0 -3.25\n1 40 0.125 -1.25 0.75 0 -2.5\n"
      "1\n0 41 0.375 -1.0 0.25 0 -4\n"
      "2\n0 40 9 9 9 9 9\n";
  const SampleTable t = parse_samples_text(text, "samples");
  EXPECT_EQ(t.bins, 2u);
  EXPECT_TRUE(t.truncated);
  ASSERT_EQ(t.rank.size(), 3u);
  EXPECT_EQ(t.rank, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(t.nt, (std::vector<int>{40, 40, 41}));
  EXPECT_EQ(t.bin, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_EQ(t.values[0], (std::vector<double>{0.25, 0.125, 0.375}));
  EXPECT_EQ(t.values[4], (std::vector<double>{-3.25, -2.5, -4}));
  for (const char* bad : {"x\n", "1\n0 40 0.25\n", "1\n0.5 40 1 2 3 4 5\n", "1\n0 40 1 2 3 4 y\n"})
    EXPECT_THROW(parse_samples_text(bad, "samples"), ParseError) << bad;
}

// A reweighted run's records: the five values and Re f, Im f; the first record sets the width
// and a record of the other width is named.
TEST(Tails, ReaderOfTheWeightedSampleFile) {
  const std::string text =
      "2\n0 40 0.25 -1.5 0.5 0 -3.25 1 0\n1 40 -0.125 1.25 -0.75 0 -2.5 -0.5 0.75\n"
      "1\n0 41 0.375 -1.0 0.25 0 -4 0.5 -0.5\n";
  const SampleTable t = parse_samples_text(text, "samples");
  EXPECT_TRUE(t.weighted);
  EXPECT_EQ(t.bins, 2u);
  EXPECT_EQ(t.values[0], (std::vector<double>{0.25, -0.125, 0.375}));
  EXPECT_EQ(t.values[4], (std::vector<double>{-3.25, -2.5, -4}));
  EXPECT_EQ(t.f_re, (std::vector<double>{1, -0.5, 0.5}));
  EXPECT_EQ(t.f_im, (std::vector<double>{0, 0.75, -0.5}));
  EXPECT_FALSE(parse_samples_text("1\n0 40 1 2 3 4 5\n", "samples").weighted);
  for (const char* bad : {"1\n0 40 1 2 3 4 5 1 0\n1\n0 40 1 2 3 4 5\n",
                          "1\n0 40 1 2 3 4 5\n1\n0 40 1 2 3 4 5 1 0\n", "1\n0 40 1 2 3 4 5 1 z\n"})
    EXPECT_THROW(parse_samples_text(bad, "samples"), ParseError) << bad;
}

// A last line without its line end (a write cut short by a stop) is never read, wherever the cut
// falls: its bin is left out, the bins before are kept; a value that is not finite is named with
// the line and its column, and the file refused.
TEST(Tails, ReaderIgnoresACutLastLineAndNamesNonFiniteValues) {
  const std::string bin1 = "1\n0 40 0.25 -1.5 0.5 0 -3.25\n";
  struct Cut {
    std::string tail;  // after bin 1
    std::size_t bins;
  };
  for (const Cut& c : {Cut{"1\n0 41 0.375 -1.0 0.25 0 -4.125", 1},  // inside the last number
                       Cut{"1\n0 41 0.375 -1.0", 1},                // 40 bytes short
                       Cut{"1\n0 4", 1}, Cut{"1", 1},                 // inside a count line
                       Cut{"1\n0 41 0.375 -1.0 0.25 0 -4.125\n", 2}}) {
    SCOPED_TRACE(c.tail);
    SampleTable t;
    ASSERT_NO_THROW(t = parse_samples_text(bin1 + c.tail, "samples"));
    EXPECT_EQ(t.bins, c.bins);
    EXPECT_EQ(t.truncated, c.bins == 1);
    EXPECT_EQ(t.values[4].size(), c.bins);
    EXPECT_EQ(t.values[4][0], -3.25);
  }
  for (const char* v : {"nan", "inf", "-inf", "-nan"}) {
    const std::string text = bin1 + "1\n0 41 0.375 " + v + " 0.25 0 -4\n";
    try {
      parse_samples_text(text, "samples");
      ADD_FAILURE() << v << " was read";
    } catch (const ParseError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("samples, line 4: a value that is not finite (nan or inf) in column etot"),
                std::string::npos)
          << m;
    }
  }
}

}  // namespace
}  // namespace pqmc::analysis
