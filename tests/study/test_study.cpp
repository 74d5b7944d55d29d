// pqmc-analyze over many runs: the table, crossings with resampled errors, the dtau
// extrapolation, and the gap fit on synthetic exponentials.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "analysis/analyze.hpp"
#include "study/crossing.hpp"
#include "study/gaps.hpp"
#include "study/multirun.hpp"
#include "study/systematics.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string g17(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", x);
  return b;
}

// A run directory with paramC_sets and the given scalar files (one value per bin).
void write_scalar_run(const fs::path& dir, int L, double u, int ltrot, double beta,
                      const std::vector<std::pair<std::string, std::vector<double>>>& files) {
  fs::create_directories(dir);
  std::ofstream(dir / "paramC_sets")
      << g17(beta) << " " << ltrot << " 0 10 1.0 " << g17(u) << " " << g17(u) << " 0.0\n"
      << files[0].second.size() << " 10 0 0\n"
      << L << " " << L << " 1 0.01 2 " << L * L << "\n";
  for (const auto& [name, v] : files) {
    std::ofstream f(dir / name);
    for (double x : v) f << g17(x) << "\n";
  }
}

// R_AFM_zz = 1 - AFMzz11deltaq / AFMzz11 with the other pairs zero: S(0) = 1 in every bin and
// S(dq) = 1 - R + noise.
void write_ratio_run(const fs::path& dir, int L, double u, double r, double sigma, int bins,
                     std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<std::pair<std::string, std::vector<double>>> files;
  for (const char* n : {"AFMzz11", "AFMzz12", "AFMzz21", "AFMzz22", "AFMzz11deltaq",
                        "AFMzz12deltaq", "AFMzz21deltaq", "AFMzz22deltaq"}) {
    std::vector<double> v(static_cast<std::size_t>(bins), 0.0);
    if (std::string(n) == "AFMzz11") std::fill(v.begin(), v.end(), 1.0);
    if (std::string(n) == "AFMzz11deltaq")
      for (double& x : v) x = 1.0 - r + noise(rng);
    files.emplace_back(n, v);
  }
  write_scalar_run(dir, L, u, 60, 6.0, files);
}

TEST(Study, TableOverTheRunsOfAScanRoot) {
  TempDir root("multirun");
  for (const char* d : {"L-2/a", "L-2/b", "L-3"}) fs::create_directories(root.path() / d);
  write_fake_run(root.path() / "L-2" / "a", {.nlx = 2, .nly = 2, .bins = 12});
  write_fake_run(root.path() / "L-3", {.nlx = 3, .nly = 3, .bins = 12});
  write_fake_run(root.path() / "L-2" / "b", {.nlx = 2, .nly = 1, .bins = 12});
  fs::create_directories(root.path() / "notes");  // neither a run nor above one
  const auto dirs = find_run_directories(root.path());
  ASSERT_EQ(dirs.size(), 3u);

  Outcome t = invoke({root.path().string()});
  ASSERT_EQ(t.status, 0) << t.err;
  // Parameters from each run's paramC_sets: only those that differ, runs sorted by size.
  EXPECT_NE(t.out.find("run   nlx nly ne bins etot"), std::string::npos) << t.out;
  const auto row_b = t.out.find("L-2/b 2   1   2  12"), row_a = t.out.find("L-2/a 2   2   4  12"),
             row_3 = t.out.find("L-3   3   3   9  12");
  ASSERT_NE(row_b, std::string::npos) << t.out;
  ASSERT_NE(row_a, std::string::npos);
  ASSERT_NE(row_3, std::string::npos);
  EXPECT_LT(row_b, row_a);
  EXPECT_LT(row_a, row_3);
  // The estimates are those of the single-run analysis.
  Options o;
  o.rundir = root.path() / "L-3";
  const Report single = build_report(o);
  const Estimate etot = estimate_of(single, "etot"), r = estimate_of(single, "R_AFM_zz");
  ASSERT_TRUE(etot.present && r.present);
  EXPECT_NE(t.out.find(fmt_value_error(etot.value, etot.error)), std::string::npos);
  EXPECT_NE(t.out.find(fmt_value_error(r.value, r.error)), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / "L-3" / "analysis.json"));  // nothing written into runs

  // CSV: every parameter at full precision, value and error per column; JSON well-formed.
  Outcome c =
      invoke({"--format", "csv", "--columns", "etot,R_AFM_zz,nosuch", root.path().string()});
  ASSERT_EQ(c.status, 0) << c.err;
  std::istringstream lines(c.out);
  std::string head, l;
  std::getline(lines, head);
  EXPECT_EQ(head.rfind("run,dir,beta,ltrot,", 0), 0u) << head;
  EXPECT_NE(head.find(",dtau,bins,etot,etot_error,R_AFM_zz,R_AFM_zz_error,nosuch,nosuch_error"),
            std::string::npos);
  int rows = 0;
  for (; std::getline(lines, l); ++rows)
    if (l.rfind("L-3,", 0) == 0) {
      EXPECT_NE(l.find("," + g17(etot.value) + "," + g17(etot.error) + ","), std::string::npos)
          << l;
      EXPECT_EQ(l.substr(l.size() - 2), ",,");  // absent column: empty fields
    }
  EXPECT_EQ(rows, 3);
  Outcome j =
      invoke({"--format=json", root.path().string(), "--out", (root.path() / "tables").string()});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(json_problem(j.out), "");
  EXPECT_EQ(count(j.out, "\"parameters\": {"), 3u);
  EXPECT_EQ(json_problem(slurp(root.path() / "tables" / "runs.json")), "");
  EXPECT_EQ(slurp(root.path() / "tables" / "runs.csv"),
            invoke({"--format", "csv", root.path().string()}).out);
  // Runs given one by one make the same table; a missing directory is a usage error.
  Outcome two = invoke({(root.path() / "L-3").string(), (root.path() / "L-2" / "a").string()});
  EXPECT_EQ(two.status, 0);
  EXPECT_NE(two.out.find("Runs: 2"), std::string::npos);
  EXPECT_EQ(invoke({(root.path() / "L-3").string(), "/no/such/run"}).status, 2);

  // Warm-up per size: L = 2 drops 3 bins, L = 3 (no entry) the --skip of 1, with a note; the
  // estimates are those of the single-run analysis with that skip.
  Outcome k = invoke({"--skip-per-L", "2:3", "--skip", "1", root.path().string()});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_NE(k.out.find("L-2/a 2   2   4  9 "), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("L-3   3   3   9  11 "), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("L = 3: no entry in --skip-per-L, 1 warm-up bins left out"),
            std::string::npos)
      << k.out;
  o.skip = 3;
  o.rundir = root.path() / "L-2" / "a";
  const Estimate e2 = estimate_of(build_report(o), "etot");
  EXPECT_NE(k.out.find("L-2/a 2   2   4  9    " + fmt_value_error(e2.value, e2.error)),
            std::string::npos)
      << k.out;
  EXPECT_EQ(invoke({"--skip-per-L", "2:x", root.path().string()}).status, 2);
}

// Reweighted runs in the table: the estimates and the replicates the crossings and fits
// resample are ratios of bin sums. Weights symmetric about the middle bin make the ratio of a
// scalar file its base exactly, while the plain mean of the file is base <f>.
TEST(Study, ReweightedRunsInTheTable) {
  TempDir root("multirun-sign");
  std::vector<std::complex<double>> f;
  for (int b = 0; b < 12; ++b) f.emplace_back(0.6 + 0.1 * std::fabs(deviation(b, 12)), 0.05);
  for (const char* d : {"L-2", "L-3"}) fs::create_directories(root.path() / d);
  write_fake_run(root.path() / "L-2", {.nlx = 2, .nly = 2, .bins = 12, .weights = f});
  write_fake_run(root.path() / "L-3", {.nlx = 3, .nly = 3, .bins = 12});
  const MultiRun m = load_runs(find_run_directories(root.path()), 0, root.path());
  ASSERT_EQ(m.runs.size(), 2u);
  const Report& rw = m.runs[0].report;
  ASSERT_TRUE(rw.sign);
  EXPECT_FALSE(m.runs[1].report.sign);
  const double base = scalar_base(25);  // etot
  const Estimate e = estimate_of(rw, "etot");
  EXPECT_NEAR(e.value, base, 1e-13);
  // With 12 bins the jackknife runs over single bins: the error of the replicates is the
  // rebinned error of the single-run analysis, for a file and for a derived ratio.
  for (const char* q : {"etot", "R_cdw_11"}) {
    const Resampled r = resampled_of(rw, q);
    const Estimate x = estimate_of(rw, q);
    ASSERT_TRUE(r.present) << q;
    EXPECT_EQ(r.replicates.size(), 12u);
    EXPECT_NEAR(r.value, x.value, 1e-13) << q;
    EXPECT_NEAR(r.error(), x.error, 1e-12) << q;
  }
  const Estimate sign = estimate_of(rw, "sign");
  ASSERT_TRUE(sign.present);
  EXPECT_NEAR(sign.value, 0.6 + 0.1 * 3.0, 1e-14);  // the mean of 0.6 + 0.1 |d_b|
  EXPECT_FALSE(estimate_of(m.runs[1].report, "sign").present);
  Outcome t = invoke({"--columns", "etot,sign", root.path().string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find(fmt_value_error(e.value, e.error)), std::string::npos) << t.out;
  EXPECT_NE(t.out.find(fmt_value_error(sign.value, sign.error)), std::string::npos) << t.out;
}

// The jackknife of the many-run tools is the plain standard error for the identity: on 5 bins
// (one block each) both from the replicates directly and from a run directory's report.
TEST(Study, ManyRunJackknifeOfTheIdentityIsTheStandardError) {
  const std::vector<double> x = {0.31, 0.27, 0.35, 0.22, 0.30};
  const Resampled r = resample_series({x}, [](std::span<const double> m) { return m[0]; }, 1);
  ASSERT_EQ(r.replicates.size(), 5u);
  EXPECT_NEAR(r.value, mean(x), 1e-15);
  EXPECT_NEAR(r.error(), std_error(x), 1e-15);
  // Blocks of two over 11 bins: the value over every bin (that of the table), the error that of
  // the 5 block means (the first bin left out of the blocks).
  const std::vector<double> y = {9.0, 0.1, 0.5, 0.2, 0.2, 0.7, 0.3, 0.4, 0.4, 0.6, 0.0};
  const Resampled rb = resample_series({y}, [](std::span<const double> m) { return m[0]; }, 2);
  const std::vector<double> ym = {0.3, 0.2, 0.5, 0.4, 0.3};
  EXPECT_NEAR(rb.value, mean(y), 1e-15);
  EXPECT_NEAR(rb.error(), std_error(ym), 1e-15);
  TempDir root("jack5");
  write_scalar_run(root.path() / "run", 3, 4.0, 60, 6.0, {{"etot", x}});
  const MultiRun m = load_runs({root.path() / "run"}, 0, root.path());
  ASSERT_EQ(m.runs.size(), 1u);
  const Resampled e = resampled_of(m.runs[0].report, "etot");
  EXPECT_NEAR(e.error(), std_error(x), 1e-15);
  const Estimate t = estimate_of(m.runs[0].report, "etot");
  EXPECT_NEAR(t.error, std_error(x), 1e-15);
}

// Crossing of R_L(U) = 1/2 + 0.1 L (U - Uc) for consecutive sizes, Uc halfway between two
// grid points: the straight lines and the quadratic fits are both exact, so only the noise moves
// the estimate.
constexpr double uc = 4.25;
double true_ratio(int L, double u) { return 0.5 + 0.1 * L * (u - uc); }

TEST(Study, CrossingErrorsCoverTheKnownCrossing) {
  // Many independent noise realisations: the jackknife error must cover the true crossing
  // about as often as a standard error does (68 %), and match the propagated error. With the
  // two bracketing points alone the crossing is where the lines meet, D(mid) = (D_a + D_b)/2 of
  // variance var D / 2; with four points per L the quadratic fits meet, and the variance of a
  // quadratic least-squares fit at the centre of t = -1.5, -0.5, 0.5, 1.5 is 41/64 var D.
  struct Case {
    std::vector<double> grid;
    bool fitted;
    double variance_factor;
  } cases[] = {{{4.0, 4.5}, false, 0.5}, {{3.0, 3.5, 4.0, 4.5, 5.0}, true, 41.0 / 64}};
  for (const Case& cs : cases) {
    const int bins = 64, trials = 40;
    const double sigma = 0.02;  // per bin; R known to sigma / 8
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, sigma);
    int covered = 0;
    double mean_err = 0;
    for (int trial = 0; trial < trials; ++trial) {
      std::vector<RatioPoint> pts;
      for (int L : {3, 6})
        for (double u : cs.grid) {
          std::vector<double> dq;
          for (int b = 0; b < bins; ++b) dq.push_back(1 - true_ratio(L, u) + noise(rng));
          RatioPoint p;
          p.L = L, p.x = u;
          p.r = resample_series(
              {dq}, [](std::span<const double> m) { return 1 - m[0]; }, 1);
          pts.push_back(p);
        }
      const CrossingStudy c = find_crossings(pts, "R", "rhub1");
      ASSERT_EQ(c.crossings.size(), 1u);
      const Crossing& k = c.crossings[0];
      EXPECT_EQ(k.xa, 4.0);
      EXPECT_EQ(k.xb, 4.5);
      EXPECT_EQ(k.fitted, cs.fitted);
      covered += std::fabs(k.x - uc) < k.x_error;
      mean_err += k.x_error / trials;
    }
    // sigma_x = sqrt(factor var D) / (s2 - s1), var D = 2 sigma^2 / bins, s2 - s1 = 0.3.
    const double expected = std::sqrt(cs.variance_factor * 2 * sigma * sigma / bins) / (0.1 * 3);
    EXPECT_NEAR(mean_err, expected, 0.1 * expected) << cs.grid.size();
    EXPECT_GE(covered, 20);  // 27 expected; 20 is 2.5 standard deviations below
    EXPECT_LE(covered, 34);
  }
}

// Curves bent differently per L, R_L = 1/2 + 0.1 L (U - Uc) + 0.04 L (U - Uc)^2, cross at Uc
// exactly; the quadratic fits find it without noise, the straight lines between the grid points
// miss it by the curvature. The listing names the method.
TEST(Study, QuadraticFitsFindTheCrossingOfBentCurves) {
  auto bent = [](int L, double u) { return true_ratio(L, u) + 0.04 * L * (u - uc) * (u - uc); };
  for (bool enough : {true, false}) {
    std::vector<RatioPoint> pts;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (int L : {3, 6})
      for (double u : enough ? std::vector<double>{3.5, 4.0, 4.5} : std::vector<double>{4.0, 4.5}) {
        RatioPoint p;
        p.L = L, p.x = u;
        std::vector<double> dq;
        for (int b = 0; b < 16; ++b) dq.push_back(noise(rng));
        const double m0 = mean(dq);
        for (double& v : dq) v += 1 - bent(L, u) - m0;  // noise of mean zero: the exact value
        p.r = resample_series({dq}, [](std::span<const double> m) { return 1 - m[0]; }, 1);
        pts.push_back(p);
      }
    const CrossingStudy c = find_crossings(pts, "R", "rhub1");
    ASSERT_EQ(c.crossings.size(), 1u);
    const Crossing& k = c.crossings[0];
    EXPECT_EQ(k.fitted, enough);
    if (enough) {
      EXPECT_EQ(k.points, 3u);
      EXPECT_NEAR(k.x, uc, 1e-9);
      EXPECT_NEAR(k.y, bent(3, uc), 1e-9);
      EXPECT_NE(crossing_text(c).find("quadratic fit, 3 points per L"), std::string::npos);
    } else {
      EXPECT_GT(std::fabs(k.x - uc), 1e-3);
      EXPECT_NE(crossing_text(c).find(" linear"), std::string::npos);
    }
  }
}

TEST(Study, CrossingThroughTheCommandLineWithPicture) {
  TempDir root("crossing");
  std::mt19937 rng(11);
  for (int L : {3, 6, 9})
    for (double u : {3.0, 3.5, 4.0, 4.5, 5.0}) {
      char name[32];
      std::snprintf(name, sizeof name, "L-%d_rhub1-%g", L, u);
      write_ratio_run(root.path() / name, L, u, true_ratio(L, u), 0.02, 32, rng);
      // Statistics planned per size, as the scan plans them: not the scanned parameter.
      replace_line(root.path() / name / "paramC_sets", 2, "32 " + std::to_string(60 / L) + " 0 0");
      append_text(root.path() / name / "paramC_sets", "nwin = " + std::to_string(L / 3) + "\n");
    }
  Outcome r = invoke({"--crossing", "R_AFM_zz", root.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Crossings of R_AFM_zz against rhub1"), std::string::npos) << r.out;
  // Both pairs cross between 4 and 4.5, near 4.25.
  EXPECT_EQ(count(r.out, "4 .. 4.5"), 2u) << r.out;
  const std::string svg = slurp(root.path() / "crossing-R_AFM_zz.svg");
  EXPECT_EQ(xml_problem(svg), "");
  EXPECT_EQ(count(svg, "<g class=\"series\">"), 3u);
  EXPECT_EQ(count(svg, "<g class=\"mark\">"), 2u);
  EXPECT_EQ(count(svg, "class=\"errorbar\""), 15u);
  // The scanned parameter is labelled by its physics name.
  EXPECT_NE(svg.find(">U/t (rhub1)</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("R_AFM_zz against U/t (rhub1)"), std::string::npos);
  // A parameter that is not scanned finds no crossing and says so.
  Outcome n = invoke({"--crossing", "R_AFM_zz", "--vs", "rj", "--no-svg", root.path().string()});
  EXPECT_NE(n.out.find("fewer than two common values of rj"), std::string::npos) << n.out;
}

// A scan in which one run (L = 6, U = 4.5, a grid point next to the crossing) has one sample
// of S_AFM(0) 1000 times the others on top of a heavy upper tail, and one bin of
// S_AFM_zz(dq) far out: its row in the table, CSV and JSON carries the verdict, the bin is
// named, and the crossing that rests on it is flagged and left without an error bar.
TEST(Study, TailHealthInTheTableAndTheCrossings) {
  TempDir root("health");
  std::mt19937 rng(11);
  for (int L : {3, 6})
    for (double u : {3.0, 3.5, 4.0, 4.5, 5.0}) {
      char name[32];
      std::snprintf(name, sizeof name, "L-%d_rhub1-%g", L, u);
      write_ratio_run(root.path() / name, L, u, true_ratio(L, u), 0.02, 32, rng);
    }
  const fs::path bad = root.path() / "L-6_rhub1-4.5";
  {
    std::mt19937_64 g(4);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::ofstream t(bad / "samples");
    for (int b = 0; b < 32; ++b) {
      t << "20\n";
      for (int i = 0; i < 20; ++i) {
        const double s0 = (b == 20 && i == 7) ? 400.0 : 0.4 * std::pow(1.0 - uni(g), -1.0 / 1.5);
        t << "0 " << i << " 0.15 -0.9 " << g17(s0) << " 24.0 " << g17(-3 - uni(g)) << "\n";
      }
    }
    // Bin 9 of S_AFM_zz(dq) far out of line.
    auto lines = file_lines(bad / "AFMzz11deltaq");
    lines[8] = g17(5.0);
    write_lines(bad / "AFMzz11deltaq", lines);
  }
  const MultiRun m = load_runs(find_run_directories(root.path()), 0, root.path());
  const RunEntry* e = nullptr;
  for (const auto& r : m.runs)
    if (r.dir == bad) e = &r;
  ASSERT_NE(e, nullptr);
  const TailHealth s0 = tail_health(e->report, "S_AFM_zz(0)");
  EXPECT_EQ(s0.verdict, TailHealth::Verdict::heavy);
  EXPECT_FALSE(s0.interval);
  EXPECT_NE(s0.reason.find("of the blocks"), std::string::npos) << s0.reason;
  const TailHealth r = tail_health(e->report, "R_AFM_zz");
  EXPECT_EQ(r.heavy_input, "S_AFM_zz(0)");
  ASSERT_EQ(r.outlier_bins.size(), 1u);
  EXPECT_EQ(r.outlier_bins[0], 9u);
  EXPECT_TRUE(r.flagged());
  // Another run has no trace: nothing to diagnose, nothing flagged.
  EXPECT_FALSE(tail_health(m.runs[0].report, "R_AFM_zz").flagged());

  // A continuation rewrites nbin of paramC_sets to the bins of its own start: the table's nbin
  // is the bins in the files.
  {
    auto p = file_lines(bad / "paramC_sets");
    p[1] = "12 10 0 0";
    write_lines(bad / "paramC_sets", p);
  }
  EXPECT_EQ(run_parameter(load_runs({bad}, 0, root.path()).runs[0], "nbin"), 32.0);
  Outcome t = invoke({"--columns", "S_AFM_zz(0),R_AFM_zz", root.path().string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("HEAVY no interval"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("- (S_AFM_zz(0) HEAVY), bin 9 out"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("Note: L-6_rhub1-4.5: R_AFM_zz: bin 9 lies"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("Note: L-6_rhub1-4.5: S_AFM_zz(0): infinite variance and no trustworthy"),
            std::string::npos)
      << t.out;
  Outcome c = invoke({"--format", "csv", "--columns", "S_AFM_zz(0),R_AFM_zz", root.path().string()});
  EXPECT_NE(c.out.find("S_AFM_zz(0)_tail,S_AFM_zz(0)_lo,S_AFM_zz(0)_hi,S_AFM_zz(0)_bins_out"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find(",heavy_tail,,,,heavy_input,,,9\n"), std::string::npos) << c.out;
  Outcome j = invoke({"--format", "json", "--columns", "R_AFM_zz", root.path().string()});
  EXPECT_EQ(json_problem(j.out), "");
  EXPECT_NE(j.out.find("\"heavy_input\": \"S_AFM_zz(0)\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"bin\": 9,"), std::string::npos) << j.out;

  Outcome x = invoke({"--crossing", "R_AFM_zz", "--no-svg", root.path().string()});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_NE(x.out.find(" FLAGGED"), std::string::npos) << x.out;
  EXPECT_NE(x.out.find("rests on flagged run L-6_rhub1-4.5"), std::string::npos) << x.out;
  EXPECT_NE(x.out.find("no trustworthy interval there, so no error bar"), std::string::npos) << x.out;
}

TEST(Study, DtauExtrapolationIsWeightedLeastSquaresInDtauSquared) {
  // Exact data on a line: the fit returns it, with the errors of the normal equations.
  const std::vector<double> x{0.01, 0.04, 0.09},
      y{-1.0 + 0.5 * 0.01, -1.0 + 0.5 * 0.04, -1.0 + 0.5 * 0.09};
  const LinearFit f = weighted_linear_fit(x, y, {0.01, 0.01, 0.01});
  ASSERT_TRUE(f.ok);
  EXPECT_NEAR(f.a, -1.0, 1e-14);
  EXPECT_NEAR(f.b, 0.5, 1e-12);
  const double sx = 0.14, sxx = 0.0098, n = 3;
  EXPECT_NEAR(f.a_error, 0.01 * std::sqrt(sxx / (n * sxx - sx * sx)), 1e-15);
  EXPECT_NEAR(f.b_error, 0.01 * std::sqrt(n / (n * sxx - sx * sx)), 1e-13);
  EXPECT_EQ(f.dof, 1);
  // Weights: a point with a large error hardly moves the line.
  const LinearFit w = weighted_linear_fit({0.0, 1.0, 2.0}, {0.0, 1.0, 10.0}, {0.01, 0.01, 100.0});
  EXPECT_NEAR(w.b, 1.0, 1e-6);

  // Through the runs: etot = -1 + 0.5 dtau^2 with noise, at dtau = 0.05, 0.1, 0.2 (same beta).
  TempDir root("dtau");
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.004);
  for (int ltrot : {120, 60, 30}) {
    const double dtau = 6.0 / ltrot;
    std::vector<double> e;
    for (int b = 0; b < 40; ++b) e.push_back(-1 + 0.5 * dtau * dtau + noise(rng));
    write_scalar_run(root.path() / ("ltrot-" + std::to_string(ltrot)), 3, 4.0, ltrot, 6.0,
                     {{"etot", e}});
  }
  Outcome r = invoke({"--dtau-extrapolation", "--columns", "etot", root.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> notes;
  const MultiRun m = load_runs(find_run_directories(root.path()), 0, root.path());
  const auto ex = dtau_extrapolation(m, {"etot"}, notes);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(ex[0].dtau.size(), 3u);
  EXPECT_LT(std::fabs(ex[0].fit.a + 1), 3 * ex[0].fit.a_error);
  EXPECT_NEAR(ex[0].fit.a_error, 0.004 / std::sqrt(40.0) * 1.1, 0.5 * 0.004 / std::sqrt(40.0));
  EXPECT_NE(r.out.find(fmt_value_error(ex[0].fit.a, ex[0].fit.a_error)), std::string::npos)
      << r.out;
  // The beta table of the same runs notes nothing (they differ only in ltrot).
  Outcome b = invoke({"--beta-table", "--columns", "etot", root.path().string()});
  EXPECT_EQ(b.out.find("Note:"), std::string::npos) << b.out;
}

// series[t][bin] = sum_n w_n exp(-E_n t dtau) (1 + noise) with the bin's own noise.
std::vector<std::vector<double>> exponentials(const std::vector<std::pair<double, double>>& wE,
                                              int slices, int bins, double dtau, double rel,
                                              std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, rel);
  std::vector<std::vector<double>> s(static_cast<std::size_t>(slices));
  for (int b = 0; b < bins; ++b) {
    const double common = noise(rng);  // correlated in tau, as a Monte Carlo bin is
    for (int t = 0; t < slices; ++t) {
      double v = 0;
      for (const auto& [w, e] : wE) v += w * std::exp(-e * t * dtau);
      s[static_cast<std::size_t>(t)].push_back(v * (1 + common + 0.3 * noise(rng)));
    }
  }
  return s;
}

TEST(Study, GapFitOnSyntheticExponentials) {
  std::mt19937 rng(5);
  // One exponential without noise: the gap exactly, every effective gap on the plateau.
  const GapFit exact = fit_gap(exponentials({{2.0, 0.7}}, 21, 8, 0.1, 0.0, rng), 0.1);
  EXPECT_NEAR(exact.gap, 0.7, 1e-12);
  EXPECT_EQ(exact.t1, 0u);
  EXPECT_EQ(exact.t2, 20u);
  for (double e : exact.eff) EXPECT_NEAR(e, 0.7, 1e-12);
  // A gap of 0.5 with an excited state at 3 of twice the weight and 1 % noise per bin: the
  // window starts once the excited state has died out, and the error covers the gap.
  const auto s = exponentials({{1.0, 0.5}, {2.0, 3.0}}, 41, 48, 0.1, 0.01, rng);
  const GapFit f = fit_gap(s, 0.1);
  EXPECT_TRUE(f.plateau);
  EXPECT_GE(f.t1 * 0.1, 0.8);  // exp(-2.5 tau) is below 1e-1 relative only after tau ~ 1
  EXPECT_LT(std::fabs(f.gap - 0.5), 3 * f.gap_error) << f.gap << " +- " << f.gap_error;
  EXPECT_LT(f.gap_error, 0.05);
  // Effective gaps approach the gap from above.
  EXPECT_GT(f.eff[0], 1.5);
  EXPECT_NEAR(f.eff[30], 0.5, 5 * f.eff_error[30] + 1e-3);
  // A window set by the user is used as given; one that holds the excited state is biased high.
  const GapFit early = fit_gap(s, 0.1, std::make_pair(0.0, 0.5));
  EXPECT_FALSE(early.window_chosen);
  EXPECT_EQ(early.t1, 0u);
  EXPECT_EQ(early.t2, 5u);
  EXPECT_GT(early.gap, 1.0);
  // Lost signal: C <= 0 ends the usable slices.
  auto neg = exponentials({{1.0, 0.5}}, 10, 8, 0.1, 0.0, rng);
  for (double& v : neg[2]) v = -1;
  EXPECT_FALSE(std::isfinite(fit_gap(neg, 0.1).gap));
}

// A window given in tau is the slices whose tau = t dtau lies in it, to rounding: 0.3 / 0.1 is
// 2.9999999999999996 and still takes slice 3. Table of (window, dtau) -> slices.
TEST(Study, GapWindowToSliceBounds) {
  struct Case {
    double lo, hi, dtau;
    std::size_t t1, t2;  // t2 < t1 + 1: fewer than two slices, no fit
  };
  const Case cases[] = {
      {0.1, 0.3, 0.1, 1, 3},         {0.0, 0.5, 0.1, 0, 5},      {0.3, 0.1, 0.1, 1, 3},
      {0.7, 0.9, 0.1, 7, 9},         {0.05, 0.3, 0.1, 1, 3},     {0.2, 0.6, 0.2, 1, 3},
      {0.3, 0.9, 0.3, 1, 3},         {0.2, 0.4, 6.0 / 90, 3, 6}, {1.0, 5.0, 0.1, 10, 20},
      {0.1, 0.15, 0.1, 1, 1},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const GapFit f = fit_gap(exponentials({{2.0, 0.7}}, 21, 8, c.dtau, 0.0, rng), c.dtau,
                             std::make_pair(c.lo, c.hi));
    const std::string what = std::to_string(c.lo) + " .. " + std::to_string(c.hi) +
                             " at dtau " + std::to_string(c.dtau);
    if (c.t2 < c.t1 + 1) {
      EXPECT_FALSE(std::isfinite(f.gap)) << what;
      EXPECT_NE(f.note.find("fewer than two slices"), std::string::npos) << what;
      continue;
    }
    EXPECT_EQ(f.t1, c.t1) << what;
    EXPECT_EQ(f.t2, c.t2) << what;
    EXPECT_NEAR(f.gap, 0.7, 1e-9) << what;
  }
}

// A reweighted window: bins of f C(tau) with f changing sign from bin to bin. Their plain means
// decay with the gap too but are negative at every slice (no gap); the ratio to the bins of f
// gives the gap exactly, with a zero error.
TEST(Study, GapFitOfAReweightedWindow) {
  std::mt19937 rng(5);
  auto s = exponentials({{2.0, 0.7}}, 21, 8, 0.1, 0.0, rng);
  const std::vector<double> f = {0.9, -1.0, 0.4, -1.0, 0.9, -1.0, 0.6, -0.2};  // sum 0.6
  for (auto& t : s)
    for (std::size_t b = 0; b < t.size(); ++b) t[b] *= f[b];
  EXPECT_FALSE(std::isfinite(fit_gap(s, 0.1).gap));
  const GapFit w = fit_gap(s, 0.1, std::nullopt, f);
  EXPECT_NEAR(w.gap, 0.7, 1e-12);
  EXPECT_NEAR(w.gap_error, 0.0, 1e-10);
  EXPECT_NEAR(w.c[0], 2.0, 1e-12);
}

}  // namespace
}  // namespace pqmc::analysis
