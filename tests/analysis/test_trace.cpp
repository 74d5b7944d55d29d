// The current per-sample trace in pqmc-analyze: the two record layouts, the verdicts of the
// correlation ratios from their pseudo-values, the verdicts shared by quantities that are one
// number for N = 2, and the section of the two-flavour pair estimators for N != 2.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "analysis/render.hpp"
#include "analysis/report.hpp"
#include "analysis/tails.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using testing::TempDir;

// Record widths: 5 and 7 values (the older layout, without and with f), 11 and 13 (the current
// one); any other width is refused, and so is a record of another width than the first.
TEST(Trace, RecordLayoutsByWidth) {
  const struct {
    std::string record;
    bool ok, weighted;
    std::size_t width;
  } cases[] = {
      {"0 40 1 2 3 4 5", true, false, 5},
      {"0 40 1 2 3 4 5 0.5 0.25", true, true, 5},
      {"0 40 1 2 3 4 5 6 7 8 9 10 11", true, false, 11},
      {"0 40 1 2 3 4 5 6 7 8 9 10 11 -1 0", true, true, 11},
      {"0 40 1 2 3 4 5 6 7 8 9", false, false, 0},
      {"0 40 1 2 3 4 5 6 7 8 9 10 11 12", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string text = "1\n" + c.record + "\n1\n" + c.record + "\n";
    if (!c.ok) {
      EXPECT_THROW(parse_samples_text(text, "samples"), ParseError);
      continue;
    }
    const SampleTable t = parse_samples_text(text, "samples");
    EXPECT_EQ(t.weighted, c.weighted);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.bins, 2u);
    EXPECT_EQ(t.values[SampleTable::logdet], (std::vector<double>{5, 5}));
    if (c.width == 11) {
      EXPECT_EQ(t.values[SampleTable::re_psi], (std::vector<double>{10, 10}));
      EXPECT_EQ(t.values[SampleTable::im_psi], (std::vector<double>{11, 11}));
    }
    EXPECT_EQ(t.f_re.size(), c.weighted ? 2u : 0u);
  }
  EXPECT_THROW(parse_samples_text("1\n0 40 1 2 3 4 5 6 7 8 9 10 11\n1\n0 40 1 2 3 4 5\n", "samples"),
               ParseError);
}

// A fake 3 x 3 run with a current trace of 20 bins x 100 samples: Gaussian columns, with a
// Pareto tail (alpha = 1.2) planted in one. The ratio's pseudo-values are heavy when S(0) or
// S(dq) is, and calm otherwise (R_VBS, whose columns are calm, in every case); for N = 2
// S_AFM_SUN takes the verdict of S_AFM, for N = 6 not, and the pair estimators' tails then go to
// their own section with notes, not warnings.
struct Plant {
  const char* what;
  bool afm0, afmdq;  // Pareto in S_AFM(0) or in S_AFM(dq)
  long n_sun;
  bool r_zz, afm0_flag, sun0_flag;  // expected verdicts
};

void write_trace(const std::filesystem::path& dir, const Plant& p) {
  std::mt19937_64 g(17);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  auto pareto = [&] { return std::pow(1 - u(g), -1 / 1.2); };
  std::ostringstream s;
  s.precision(17);
  for (int b = 0; b < 20; ++b) {
    s << 100 << "\n";
    for (int k = 0; k < 100; ++k) {
      double a0 = 4 + 0.1 * z(g), aq = 1 + 0.1 * z(g);
      if (p.afm0) a0 += pareto();
      if (p.afmdq) aq += pareto();
      const double sun0 = 6 + 0.1 * z(g), sunq = 1.5 + 0.1 * z(g);
      const double v0 = 3 + 0.1 * z(g), vq = 1 + 0.1 * z(g);
      s << k % 2 << " 60 " << 0.1 + 0.01 * z(g) << " " << -1 + 0.01 * z(g) << " " << a0 << " " << v0
        << " " << -5 + z(g) << " " << aq << " " << sun0 << " " << sunq << " " << vq << " " << z(g)
        << " " << z(g) << "\n";
    }
  }
  std::ofstream(dir / "samples") << s.str();
  std::ofstream(dir / "paramC_sets") << "6.0 120 0 10 1.0 4.0 4.0 0.5\n20 10 0 0\n3 3 1 0.01 "
                                     << p.n_sun << " 9\n";
}

const TailResult* find(const std::vector<TailResult>& v, const std::string& n) {
  for (const auto& t : v)
    if (t.name == n) return &t;
  return nullptr;
}

TEST(Trace, RatioVerdictsAndSharedVerdicts) {
  const Plant plants[] = {
      {"calm", false, false, 2, false, false, false},
      {"S(dq) heavy alone", false, true, 2, true, false, false},
      {"S(0) heavy, N = 2", true, false, 2, true, true, true},
      {"S(0) heavy, N = 6", true, false, 6, true, true, false},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    TempDir dir("trace");
    testing::FakeRun run;
    run.nlx = run.nly = 3;
    run.bins = 20;
    testing::write_fake_run(dir.path(), run);
    write_trace(dir.path(), p);
    Options o;
    o.rundir = dir.path();
    o.pictures = false;
    const Report r = build_report(o);
    const auto& zz_side = p.n_sun == 2 ? r.tails : r.pair_tails;
    const TailResult *rz = find(zz_side, "R_AFM_zz"), *a0 = find(zz_side, "S_AFM(0)"),
                     *s0 = find(r.tails, "S_AFM_SUN(0)"), *rv = find(r.tails, "R_VBS");
    ASSERT_TRUE(rz && a0 && s0 && rv);
    EXPECT_EQ(rz->infinite_variance, p.r_zz);
    EXPECT_EQ(a0->infinite_variance, p.afm0_flag);
    EXPECT_EQ(s0->infinite_variance, p.sun0_flag);
    EXPECT_FALSE(rv->infinite_variance);
    EXPECT_TRUE(std::isfinite(rz->mean));
    for (const auto& d : r.derived)
      if (d.name == "R_AFM_zz" || d.name == "R_AFM_pm") {
        EXPECT_EQ(d.heavy_tail, p.r_zz) << d.name;
      }
    const std::string text = text_report(r);
    bool warned = false;
    for (const auto& w : r.warnings) warned = warned || w.starts_with("S_AFM(0): infinite variance");
    EXPECT_EQ(warned, p.afm0_flag && p.n_sun == 2);
    if (p.n_sun != 2) {
      // The N-flavour quantities first, then the pair estimators' own section with double.
      const auto pairs = text.find("== Two-flavour particle-hole pair estimators (N = 6) ==");
      ASSERT_NE(pairs, std::string::npos);
      EXPECT_LT(text.find("S_AFM_SUN(0)"), pairs);
      EXPECT_GT(text.find("\n  double "), pairs);
      EXPECT_GT(text.find("\n  S_AFM_zz(0) "), pairs);
      EXPECT_LT(text.find("\n  etot "), pairs);
      bool noted = false;
      for (const auto& n : r.notes)
        noted = noted || n.starts_with("two-flavour particle-hole pair estimator S_AFM(0): infinite");
      EXPECT_TRUE(noted);
    } else {
      EXPECT_EQ(text.find("Two-flavour particle-hole pair estimators"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pqmc::analysis
