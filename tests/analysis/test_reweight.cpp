// A reweighted run (sign = 1): every estimate is sum(f O)/sum(f) over the bins, with the
// jackknife error of the ratio; the mean sign and its warning; missing or short weight files.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>

#include "analysis/analyze.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using cplx = std::complex<double>;

constexpr int nbins = 4;  // below 16 bins: a single rebinning level, the jackknife over bins

std::size_t scalar_index(const std::string& name) {
  for (std::size_t i = 0; i < scalar_names.size(); ++i)
    if (scalar_names[i] == name) return i;
  return scalar_names.size();
}

// The fixture's value of scalar file `name` in bin b, before the factor f.
double plain(const std::string& name, int b) {
  return scalar_base(static_cast<int>(scalar_index(name))) + step * deviation(b, nbins);
}

// By hand: sum_b Re f_b g(b) / sum_b Re f_b and the jackknife error of the leave-one-out
// ratios of sums, (n - 1)/n sum_i (r_i - mean r)^2.
struct Hand {
  double value, error;
};
Hand ratio(const std::function<double(int)>& num,
           const std::function<double(int)>& den) {
  double A = 0, W = 0;
  for (int b = 0; b < nbins; ++b) A += num(b), W += den(b);
  std::vector<double> loo;
  double m = 0;
  for (int i = 0; i < nbins; ++i) {
    loo.push_back((A - num(i)) / (W - den(i)));
    m += loo.back() / nbins;
  }
  double s = 0;
  for (double r : loo) s += (r - m) * (r - m);
  return {A / W, std::sqrt((nbins - 1.0) / nbins * s)};
}

const ScalarResult& scalar(const Report& r, const std::string& name) {
  for (const auto& s : r.scalars)
    if (s.name == name) return s;
  throw std::runtime_error("no scalar " + name);
}
const DerivedResult& derived(const Report& r, const std::string& name) {
  for (const auto& d : r.derived)
    if (d.name == name) return d;
  throw std::runtime_error("no derived " + name);
}
bool has(const std::vector<std::string>& msgs, const std::string& what) {
  for (const auto& m : msgs)
    if (m.find(what) != std::string::npos) return true;
  return false;
}

struct Case {
  const char* what;
  std::vector<cplx> f;
  double etot;         // the exact ratio of etot by the closed form
  const char* warning;  // a text the warnings must hold, or "" for none about the sign
};

TEST(Reweight, EstimatesAreRatiosOfBinSumsWithJackknifeErrors) {
  const double etot = scalar_base(static_cast<int>(scalar_index("etot")));
  // d_b = -1.5, -0.5, 0.5, 1.5: weights symmetric in b make sum f d = 0, so the ratio is the
  // base exactly while the plain mean of the file, base mean(f), is not.
  const std::vector<Case> cases = {
      {"f = 1", {1, 1, 1, 1}, etot, ""},
      {"symmetric real f", {1, 0.8, 0.8, 1}, etot, ""},
      {"complex f, real sum", {{1, 0.3}, {0.8, -0.3}, {0.8, 0.3}, {1, -0.3}}, etot, ""},
      {"rising f", {0.2, 0.4, 0.6, 0.8}, etot + step * 1.0 / 2.0, ""},  // sum f d = 1, sum f = 2
      {"small sign", {0.06, 0.04, 0.04, 0.06}, etot, "times more samples than without one"},
      {"sign at zero", {0.5, -0.5, 0.4, -0.3}, std::nan(""), "not distinguishable from zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("reweight");
    write_fake_run(dir.path(), {.nlx = 3, .nly = 3, .bins = nbins, .tau = true, .weights = c.f});
    Options o;
    o.rundir = dir.path();
    o.pictures = false;
    const Report r = build_report(o);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    ASSERT_TRUE(r.sign && r.sign_tau);
    auto re_f = [&](int b) { return c.f[static_cast<std::size_t>(b)].real(); };

    // A scalar: its value and the jackknife error of the ratio.
    const Hand e = ratio([&](int b) { return re_f(b) * plain("etot", b); }, re_f);
    if (std::isfinite(c.etot)) {
      EXPECT_NEAR(e.value, c.etot, 1e-14);
    }
    const ScalarResult& s = scalar(r, "etot");
    EXPECT_NEAR(s.summary.mean, e.value, 1e-12 * (1 + std::fabs(e.value)));
    EXPECT_NEAR(s.summary.rebin.error, e.error, 1e-12 * (1 + e.error));
    EXPECT_NEAR(s.summary.jackknife, e.error, 1e-12 * (1 + e.error));

    // A derived ratio: R = 1 - cdw3/cdw2, the ratio to f inside every replicate (it cancels in
    // R = 1 - sum f cdw3 / sum f cdw2, which makes the hand computation short).
    const Hand R = ratio([&](int b) { return re_f(b) * plain("cdw3", b); },
                         [&](int b) { return re_f(b) * plain("cdw2", b); });
    const DerivedResult& d = derived(r, "R_cdw_11");
    EXPECT_NEAR(d.jackknife.value, 1 - R.value, 1e-6);  // structure factors in single precision
    EXPECT_NEAR(d.rebin.error, R.error, 1e-6 * (1 + R.error));

    // One point of a complex file, time-displaced too: the complex ratio sum(f X)/sum(f).
    for (const char* name : {"spin_tot", "spintau_tot"}) {
      int fi = 0;
      while (labelled_names[static_cast<std::size_t>(fi)] != name) ++fi;
      const int pairs = pairs_of(name), c0 = pairs - 1;  // point 1, the last pair
      cplx A = 0, W = 0;
      for (int b = 0; b < nbins; ++b) {
        const cplx fb = c.f[static_cast<std::size_t>(b)];
        A += fb * cplx(labelled_base(fi, 1, c0) + step * deviation(b, nbins), labelled_im(fi, 1, c0));
        W += fb;
      }
      const auto it = std::find_if(r.labelled.begin(), r.labelled.end(),
                                   [&](const LabelledResult& l) { return l.name == name; });
      ASSERT_NE(it, r.labelled.end());
      EXPECT_NEAR(it->re[static_cast<std::size_t>(pairs + c0)].mean, (A / W).real(), 1e-12 * (1 + std::abs(A / W))) << name;
      EXPECT_NEAR(it->im[static_cast<std::size_t>(pairs + c0)].mean, (A / W).imag(), 1e-12 * (1 + std::abs(A / W))) << name;
    }

    // The mean sign and its warning.
    double mf = 0;
    for (const cplx& z : c.f) mf += z.real() / nbins;
    EXPECT_NEAR(r.sign->re.mean, mf, 1e-15);
    if (*c.warning) {
      EXPECT_TRUE(r.sign->problem);
      EXPECT_TRUE(has(r.warnings, c.warning)) << c.warning;
    } else {
      EXPECT_FALSE(r.sign->problem);
      EXPECT_FALSE(has(r.warnings, "mean sign"));
    }
    // The trace: 7-value records read, Re f diagnosed next to f O.
    EXPECT_TRUE(std::any_of(r.tails.begin(), r.tails.end(),
                            [](const TailResult& t) { return t.name == "Re f"; }));
  }
}

TEST(Reweight, SignLineInTheTableAndTheJson) {
  TempDir dir("reweight-tool");
  write_fake_run(dir.path(), {.bins = nbins, .weights = {0.06, 0.04, 0.06, 0.04}});
  const Outcome r = invoke({"--no-svg", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mean sign <f> (reweight): Re 0.0500(58)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("needs about 400 times more samples"), std::string::npos) << r.out;
  const std::string json = slurp(dir.path() / "analysis.json");
  EXPECT_EQ(json_problem(json), "");
  EXPECT_NE(json.find("\"sign_problem\": true"), std::string::npos);
  EXPECT_NE(json.find("\"sign_tau\": null"), std::string::npos);
}

// A weight file missing from a run whose trace carries f, or shorter than the other files.
TEST(Reweight, MissingOrShortWeightFileIsNamed) {
  const std::vector<cplx> f = {1, 0.2, 0.2, 1, 0.5};
  {
    TempDir dir("reweight-missing");
    write_fake_run(dir.path(), {.bins = 5, .weights = f});
    fs::remove(dir.path() / "reweight");
    Options o;
    o.rundir = dir.path();
    const Report r = build_report(o);
    EXPECT_TRUE(has(r.errors, (dir.path() / "reweight").string() + ": missing"));
    EXPECT_TRUE(r.scalars.empty());  // bin means of f O are not estimates of <O>
    EXPECT_TRUE(r.derived.empty());
  }
  {
    TempDir dir("reweight-short");
    write_fake_run(dir.path(), {.bins = 5, .weights = f});
    auto lines = file_lines(dir.path() / "reweight");
    lines.pop_back();
    write_lines(dir.path() / "reweight", lines);
    Options o;
    o.rundir = dir.path();
    const Report r = build_report(o);
    EXPECT_TRUE(has(r.warnings, (dir.path() / "reweight").string() + " holds 4 bins of f"));
    EXPECT_EQ(r.used_equal_time, 4u);
    // The first four bins of five: d = -2, -1, 0, 1, sum f d / sum f = -1.2 / 2.4.
    EXPECT_NEAR(scalar(r, "etot").summary.mean,
                scalar_base(static_cast<int>(scalar_index("etot"))) - 0.5 * step, 1e-14);
  }
}

}  // namespace
}  // namespace pqmc::analysis
