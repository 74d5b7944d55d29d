// The tail diagnosis on real runs: at U = 3 (L = 3, N = 2, half filling) the double occupancy's
// samples have a tail exponent below 2, its outliers come from the smallest overlaps and no
// rebinning verdict is given; at U = 0 nothing warns. Both as users run them: pqmc on two ranks,
// then the analysis of the directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "analysis/render.hpp"
#include "analysis/report.hpp"
#include "common/fixture.hpp"

using namespace pqmc::testing;
namespace an = pqmc::analysis;

namespace {

int run_pqmc(double U) {
  std::ostringstream p;
  p << "9.0 90 0 10 1.0 " << U << " " << U << " 0.0\n50 50 0 0\n3 3 1 0.01 2 9\n";
  write_file("paramC_sets", p.str());
  write_file("seeds", "1000020\n2000023\n");
  write_file("confin", "0\n");
  const std::string cmd = clean_env() + "timeout 120 " + std::string(PQMC_MPIRUN) +
                          " --oversubscribe -np 2 " + PQMC_BIN + " >stdout.txt 2>stderr.txt";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

const an::TailResult* tail(const an::Report& r, const std::string& name) {
  for (const auto& t : r.tails)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(TailsRun, HubbardThreeWarnsAndFreeSystemDoesNot) {
  {
    ScratchDir dir("tails-u3");
    ASSERT_EQ(run_pqmc(3.0), 0) << read_file("stderr.txt");
    an::Options o;
    o.rundir = dir.path();
    const an::Report r = an::build_report(o);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.trace_bins, 50u);
    const an::TailResult* d = tail(r, "double");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->n, 50u * 50 * 2 * 2);  // bins x sweeps x passes x ranks
    EXPECT_TRUE(d->infinite_variance);
    EXPECT_LT(d->lower.alpha, 2.0);
    EXPECT_LT(d->mean, d->median);
    EXPECT_LT(d->outlier_logdet_quantile, 0.05);  // the outliers sit at the smallest overlaps
    EXPECT_LT(d->interval.lo, d->mean);
    for (const auto& s : r.scalars) {
      if (s.name == "double" || s.name == "ehub") {
        EXPECT_TRUE(s.heavy_tail) << s.name;
      }
    }
    // No line of double in the text carries the verdict "ok" (converged).
    const std::string text = an::text_report(r);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("  double ", 0) == 0) {
        EXPECT_FALSE(l.ends_with(" ok")) << l;
      }
    EXPECT_NE(text.find("double: infinite variance: the error bar is unreliable"), std::string::npos);

    // Per bin, the mean over the ranks of each rank's mean of its samples is the bin's value in
    // "double" (the trace and the per-bin file describe the same samples).
    std::ifstream dbl("double");
    std::vector<double> bins;
    for (double v; dbl >> v;) bins.push_back(v);
    ASSERT_EQ(bins.size(), 50u);
    const an::SampleTable t = an::read_samples_file("samples", "samples");
    for (std::size_t b = 0; b < 50; ++b) {
      double s[2] = {0, 0}, c[2] = {0, 0};
      for (std::size_t i = 0; i < t.bin.size(); ++i)
        if (t.bin[i] == b) s[t.rank[i]] += t.values[0][i], c[t.rank[i]] += 1;
      EXPECT_NEAR((s[0] / c[0] + s[1] / c[1]) / 2, bins[b], 1e-12 * (1 + std::fabs(bins[b]))) << b;
    }
    // The mean over the bins of each bin's mean of the traced values is the quoted estimate of
    // the same bins: to 1e-10 where the files hold 17 digits, to single precision for the
    // AFMzz files.
    const struct {
      std::size_t column;
      const char* quoted;
      double tol;
    } same[] = {{3, "S_VBS(K)", 1e-10},      {8, "S_VBS(K+dq)", 1e-10},   {6, "S_AFM_SUN(0)", 1e-10},
                {7, "S_AFM_SUN(dq)", 1e-10}, {2, "S_AFM_zz(0)", 1e-6},    {5, "S_AFM_zz(dq)", 1e-6}};
    for (const auto& q : same) {
      SCOPED_TRACE(q.quoted);
      double traced = 0;
      for (std::size_t b = 0; b < 50; ++b) {
        double s = 0, c = 0;
        for (std::size_t i = 0; i < t.bin.size(); ++i)
          if (t.bin[i] == b) s += t.values[q.column][i], c += 1;
        traced += s / c / 50;
      }
      auto dr = std::find_if(r.derived.begin(), r.derived.end(),
                            [&](const an::DerivedResult& x) { return x.name == q.quoted; });
      ASSERT_NE(dr, r.derived.end());
      EXPECT_NEAR(traced, dr->jackknife.value, q.tol * std::fabs(dr->jackknife.value));
      EXPECT_NE(traced, 0.0);
    }
    // Every correlation ratio has a verdict of its own; for N = 2 the SU(N) antiferromagnet shares
    // that of the two-flavour one.
    for (const char* ratio : {"R_AFM_zz", "R_AFM_SUN", "R_VBS"}) EXPECT_NE(tail(r, ratio), nullptr) << ratio;
    for (const auto& [a, b] : {std::pair{"S_AFM(0)", "S_AFM_SUN(0)"}, {"S_AFM(dq)", "S_AFM_SUN(dq)"},
                               {"R_AFM_zz", "R_AFM_SUN"}})
      EXPECT_EQ(tail(r, a)->infinite_variance, tail(r, b)->infinite_variance) << a;
  }
  {
    ScratchDir dir("tails-u0");
    ASSERT_EQ(run_pqmc(0.0), 0) << read_file("stderr.txt");
    an::Options o;
    o.rundir = dir.path();
    const an::Report r = an::build_report(o);
    // The eight traced quantities (K on the 3 x 3 grid) and the three correlation ratios.
    ASSERT_EQ(r.tails.size(), 11u);
    for (const auto& t : r.tails) EXPECT_FALSE(t.infinite_variance) << t.name;
    for (const auto& w : r.warnings) EXPECT_EQ(w.find("infinite variance"), std::string::npos) << w;
    for (const auto& s : r.scalars) EXPECT_FALSE(s.heavy_tail) << s.name;
  }
}

}  // namespace
