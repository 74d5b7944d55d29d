// The model's own weight with the option sign = 1: the phase of the one-flavour weight from the
// states against a dense product of the slices, its tracking through the updates, the exact
// projection of the model reached by the ratio estimates where |w|^N alone samples another
// ensemble, and the start-up warning of the runs that need the option.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "common/fixture.hpp"
#include "common/fock_ed.hpp"
#include "core/files.hpp"
#include "driver/bins.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "model/salph.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

// beta ltrot quench nwrap t U1 U2 J / nbin nsweep ltau ntdm / nlx nly itwist twistx N ne
struct Model {
  double beta = 1.0;
  int ltrot = 10, nwrap = 5;
  double u = 0, rj = 0;
  int nlx = 2, nly = 2, itwist = 1;
  double twistx = 0.01;
  int n_sun = 2, ne = 4;
  std::string options = "sign = 1\n";
};

std::string params(const Model& m) {
  std::ostringstream os;
  os.precision(17);
  os << m.beta << ' ' << m.ltrot << " 0 " << m.nwrap << " 1.0 " << m.u << ' ' << m.u << ' '
     << m.rj << "\n1 1 0 0\n"
     << m.nlx << ' ' << m.nly << ' ' << m.itwist << ' ' << m.twistx << ' ' << m.n_sun << ' '
     << m.ne << '\n'
     << m.options;
  return os.str();
}

// Set-up through the program's own path from a random start with one seed.
void start(RunState& run, RunLog& log, const Model& m, const char* seed) {
  write_file("confin", "0\n");
  write_file("seeds", seed);
  SetupOptions opt;
  const std::string text = params(m);
  opt.params = text;
  setup_run(run, log, opt);
}

// The phase of w = det(P^+ B(ltrot)...B(1) P) prod exp(-alpha eta c), from dense slices, with the
// fields' scalar factors around a flavour's mean occupation c = ne/ndim.
cplx dense_weight_phase(Blockc& b) {
  const double c = static_cast<double>(b.ne) / b.ndim;
  CMat R(b.ndim, b.ne);
  for (int j = 1; j <= b.ne; ++j)
    for (int i = 1; i <= b.ndim; ++i) R(i, j) = b.proj(i, j);
  const CMat L = adjoint(R);
  double theta = 0;
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    R = matmul(dense_slice(b, nt), R);
    if (std::abs(b.rhub) <= b.zero) continue;
    // dense_slice set the slice's constants: alpha from the U factor of a field value.
    const cplx alpha = std::log(b.xsigma_u(1)) / b.etal(1);
    for (int i = 1; i <= b.ndim; ++i) theta -= c * (alpha * b.etal(b.nsigl_u(i, nt))).imag();
  }
  CMat LR = matmul(L, R), inv(b.ne, b.ne);
  DetRecord det;
  inv_c1(LR, inv, det);
  return std::polar(1.0, std::arg(det[0]) + theta);
}

// Fixed fields: the phase the sweeps start from is the dense product's, for weights that are
// complex (doped; staggered trial state) and real (half filling, odd N); after sweeps in both
// visiting orders the tracked phase never left the recomputed one.
TEST(Sign, WeightPhaseFromStatesMatchesDenseProduct) {
  struct Case {
    const char* name;
    Model m;
  };
  std::vector<Case> cases(4);
  cases[0].name = "2x2, N = 2, ne = 3, U = 4";
  cases[0].m.u = 4, cases[0].m.ne = 3, cases[0].m.rj = 0.5;
  cases[1].name = "2x2, N = 2, itwist = 2, U = 4";
  cases[1].m.u = 4, cases[1].m.itwist = 2, cases[1].m.twistx = 0.3;
  cases[2].name = "2x1, N = 3, U = 3, J = 0.5, fused order";
  cases[2].m.u = 3, cases[2].m.rj = 0.5, cases[2].m.nly = 1, cases[2].m.n_sun = 3;
  cases[2].m.ne = 2, cases[2].m.options += "order = 1\n";
  cases[3].name = "2x1, N = 4, ne = 1, U = 2, J = 1";
  cases[3].m.u = 2, cases[3].m.rj = 1, cases[3].m.nly = 1, cases[3].m.n_sun = 4;
  cases[3].m.ne = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("sign_phase");
    RunState run;
    RunLog log;
    start(run, log, c.m, "4711\n");
    Blockc& b = run.b;
    for (unsigned seed : {1u, 2u, 3u}) {
      random_fields(b, seed);
      initial_propagation(b, run.p);
      const cplx want = dense_weight_phase(b);
      EXPECT_LT(std::abs(b.wphase - want), 1e-10) << "fields " << seed;
    }
    run.p.phase_max = 0;
    for (int k = 0; k < 5; ++k) sweep(b, run.o, run.p);
    EXPECT_LT(run.p.phase_max, 1e-8);
    EXPECT_LT(std::abs(b.wphase - dense_weight_phase(b)), 1e-10) << "after the sweeps";
  }
}

struct Estimate {
  double mean = 0, err = 0;
};

// sum(f O)/sum(f) over bins of bin means, with its jackknife error.
Estimate ratio(const std::vector<double>& fo, const std::vector<double>& f) {
  const std::size_t n = f.size();
  double sfo = 0, sf = 0;
  for (std::size_t k = 0; k < n; ++k) sfo += fo[k], sf += f[k];
  std::vector<double> jk(n);
  double jm = 0;
  for (std::size_t k = 0; k < n; ++k) jm += (jk[k] = (sfo - fo[k]) / (sf - f[k])) / n;
  double var = 0;
  for (double x : jk) var += (x - jm) * (x - jm);
  return {sfo / sf, std::sqrt(var * (n - 1) / n)};
}

// The energies per site of the exact projection at the measurement boundary.
std::array<double, 4> exact_energies(const Blockc& b) {
  const EdInput in = ed_input_from_state(b);
  const EdSunObs e = ed_sun_equal_time(in, b.ltrot_me);
  const double N = b.n_sun, n = b.ndim, U = hubbard_coupling(b, b.ltrot_me);
  double eexch = 0;
  for (int k = 1; k <= e.bond2.rows(); ++k) eexch -= b.rj / (4 * N) * e.bond2(k, k).real() / n;
  const double ekin = e.ht.real() / n, ehub = U / N * e.nsq.real() / n;
  return {ekin, ehub, eexch, ekin + ehub + eexch};
}

// Where the sweeps' |w|^N is not the model's weight, the reweighted energies meet the exact
// projection: odd N, doping at U > 0 (N = 2 and N = 4), and the staggered trial state at half
// filling. Couplings and projection lengths keep the mean sign well above zero, so that the
// comparison is sharp; the same cases without the option miss by many errors. The mean signs of
// the doped cases (0.70 and 0.79) owe much to the scalar factors taken around the mean
// occupation: with exp(-alpha eta/2) they were 0.43 and 0.001(5).
TEST(Sign, ReweightedEnergiesMatchExactProjection) {
  struct Case {
    const char* name;
    Model m;
    const char* seed;
    double sign_min;  // the mean sign must be at least this (and at most 1)
  };
  std::vector<Case> cases(4);
  cases[0].name = "2x1, N = 3, U = 3, J = 0.5, beta = 2";
  cases[0].m.beta = 2, cases[0].m.ltrot = 20, cases[0].m.u = 3, cases[0].m.rj = 0.5;
  cases[0].m.nly = 1, cases[0].m.n_sun = 3, cases[0].m.ne = 2;
  cases[0].seed = "4711\n", cases[0].sign_min = 0.7;
  cases[1].name = "2x2, N = 2, ne = 3, U = 2, beta = 1";
  cases[1].m.u = 2, cases[1].m.ne = 3;
  cases[1].seed = "4713\n", cases[1].sign_min = 0.6;
  cases[2].name = "2x1, N = 4, ne = 1, U = 3, J = 0.5, beta = 2";
  cases[2].m.beta = 2, cases[2].m.ltrot = 20;
  cases[2].m.u = 3, cases[2].m.rj = 0.5, cases[2].m.nly = 1, cases[2].m.n_sun = 4;
  cases[2].m.ne = 1;
  cases[2].seed = "4717\n", cases[2].sign_min = 0.7;
  cases[3].name = "2x2, N = 2, itwist = 2, U = 4, beta = 2";
  cases[3].m.beta = 2, cases[3].m.ltrot = 20, cases[3].m.u = 4, cases[3].m.itwist = 2;
  cases[3].m.twistx = 0.3;
  cases[3].seed = "4721\n", cases[3].sign_min = 0.7;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("sign_exact");
    RunState run;
    RunLog log;
    start(run, log, c.m, c.seed);
    Blockc& b = run.b;
    BlockObs& o = run.o;
    ASSERT_TRUE(o.weighted);
    const std::array<double, 4> want = exact_energies(b);

    for (int k = 0; k < 20; ++k) sweep(b, o, run.p);
    std::vector<double> f, fo[4];
    for (int bin = 0; bin < 40; ++bin) {
      init_obs(o);
      run.p.nobs = 0;
      for (int k = 0; k < 400; ++k) sweep(b, o, run.p);
      const double n = run.p.nobs;
      f.push_back(o.fsum.real() / n);
      const double v[4] = {o.ekin, o.ehub, o.eexch, o.ekin + o.ehub + o.eexch};
      for (int q = 0; q < 4; ++q) fo[q].push_back(v[q] / n);
    }
    double fm = 0;
    for (double x : f) fm += x / f.size();
    EXPECT_GE(fm, c.sign_min);
    EXPECT_LE(fm, 1.0 + 1e-12);
    const char* names[4] = {"ekin", "ehub", "eexch", "etot"};
    for (int q = 0; q < 4; ++q) {
      const Estimate e = ratio(fo[q], f);
      EXPECT_NEAR(e.mean, want[q], 4 * e.err + 1e-12)
          << names[q] << ": QMC " << e.mean << " +- " << e.err << ", exact " << want[q];
      EXPECT_LT(e.err, 0.02) << names[q];
    }
    EXPECT_LT(run.p.phase_max, 1e-8);
  }
}

// The numbers of a text file in order ("(re,im)" as two), for comparisons with a tolerance.
std::vector<double> numbers(const std::filesystem::path& p) {
  std::vector<double> v;
  const std::string text = read_file(p);
  static const std::regex num(R"([-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), num); it != std::sregex_iterator();
       ++it)
    v.push_back(std::stod(it->str()));
  return v;
}

// Where w is real and w^N positive (N = 2, half filling, itwist = 1) the factors are 1: the
// reweighted run follows the same chain and writes the same numbers into every result file, the
// time-displaced ones included, so no estimator misses its factor; reweight holds 1 per bin.
TEST(Sign, UnitFactorsReproduceThePlainRun) {
  const std::string plain = "1.0 10 2 5 1.0 2.0 3.0 0.5\n2 3 1 5\n2 2 1 0.01 2 4\nnwin = 1\n";
  std::filesystem::path dirs[2];
  std::vector<std::unique_ptr<ScratchDir>> keep;
  for (int k = 0; k < 2; ++k) {
    keep.push_back(std::make_unique<ScratchDir>(k == 0 ? "sign_plain" : "sign_unit"));
    dirs[k] = keep.back()->path();
    write_file("paramC_sets", plain + (k == 1 ? "sign = 1\n" : ""));
    write_file("confin", "0\n");
    write_file("seeds", "4711\n");
    RunLog log;
    run_program(log);
  }
  for (const std::string& name : result_files(1)) {
    SCOPED_TRACE(name);
    const std::vector<double> a = numbers(dirs[0] / name), b = numbers(dirs[1] / name);
    if (name == "samples") {
      // Two more values per record, f = (1, 0): the others are the plain ones.
      const std::size_t plain_width = 2 + 11, width = plain_width + 2;
      std::size_t i = 0, j = 0;
      while (i < a.size()) {
        const std::size_t n = static_cast<std::size_t>(a[i]);
        ASSERT_EQ(b[j], a[i]);
        ++i, ++j;
        for (std::size_t r = 0; r < n; ++r, i += plain_width, j += width) {
          for (std::size_t q = 0; q < plain_width; ++q)
            EXPECT_NEAR(b[j + q], a[i + q], 1e-9 * (1 + std::abs(a[i + q])));
          EXPECT_NEAR(b[j + plain_width], 1.0, 1e-12);
          EXPECT_NEAR(b[j + plain_width + 1], 0.0, 1e-12);
        }
      }
      EXPECT_EQ(j, b.size());
      continue;
    }
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t q = 0; q < a.size(); ++q)
      EXPECT_NEAR(b[q], a[q], 1e-9 * (1 + std::abs(a[q]))) << "number " << q;
  }
  for (const char* name : {"reweight", "reweight_tau"}) {
    const std::vector<double> f = numbers(dirs[1] / name);
    ASSERT_EQ(f.size(), 4u) << name;  // two bins, "(re,im)" each
    for (std::size_t q = 0; q < f.size(); ++q) EXPECT_NEAR(f[q], q % 2 == 0 ? 1 : 0, 1e-12);
    EXPECT_FALSE(std::filesystem::exists(dirs[0] / name));
  }
}

// The start-up warning names the runs whose |w|^N is not the model's weight, and only those.
TEST(Sign, WarningForComplexWeightsOnly) {
  struct Case {
    const char* name;
    Model m;
    bool warned;
  };
  std::vector<Case> cases(7);
  for (Case& c : cases) c.m.options.clear();
  cases[0] = {"doped, U = 4", cases[0].m, true};
  cases[0].m.u = 4, cases[0].m.ne = 3;
  cases[1] = {"itwist = 2, half filling, U = 4", cases[1].m, true};
  cases[1].m.u = 4, cases[1].m.itwist = 2;
  cases[2] = {"N = 4, doped, U = 3", cases[2].m, true};
  cases[2].m.u = 3, cases[2].m.n_sun = 4, cases[2].m.ne = 2;
  cases[3] = {"half filling, itwist = 1, U = 4", cases[3].m, false};
  cases[3].m.u = 4;
  cases[4] = {"doped, U = -4", cases[4].m, false};
  cases[4].m.u = -4, cases[4].m.ne = 3;
  cases[5] = {"doped, U = 0, J = 1", cases[5].m, false};
  cases[5].m.rj = 1, cases[5].m.ne = 3;
  cases[6] = {"doped, U = 4, sign = 1", cases[6].m, false};
  cases[6].m.u = 4, cases[6].m.ne = 3, cases[6].m.options = "sign = 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("sign_warning");
    RunState run;
    RunLog log;
    ::testing::internal::CaptureStderr();
    start(run, log, c.m, "4711\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("the weight w of one flavour is then complex") != std::string::npos,
              c.warned)
        << err;
    if (c.warned) {
      EXPECT_NE(err.find("sign = 1"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// The trial-state warning: a Fermi level the projection cannot resolve (L = 6 with itwist = 1,
// the Dirac points on the grid) is named with the bond means and the advice that fits the
// couplings; the staggered trial state with a clear gap and a lattice without K on the grid are
// not.
TEST(Trial, WarningForANearlyDegenerateTrialState) {
  struct Case {
    const char* name;
    int l, itwist;
    double twistx, u;
    bool warned;
    const char* advice;
  };
  const std::vector<Case> cases = {
      {"L = 6, itwist = 1, J only", 6, 1, 0.01, 0, true, "without a positive Hubbard coupling"},
      {"L = 6, itwist = 1, U = 4", 6, 1, 0.01, 4, true, "'sign = 1'"},
      {"L = 6, itwist = 2, twistx = 0.3", 6, 2, 0.3, 0, false, ""},
      {"L = 6, itwist = 2, twistx = 0.01", 6, 2, 0.01, 0, true, "Raise twistx"},
      {"L = 4, itwist = 1", 4, 1, 0.01, 4, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("trial_warning");
    Model m;
    m.beta = 2.0 * c.l, m.ltrot = 10 * c.l, m.nwrap = 10, m.u = c.u, m.rj = 1.0;
    m.nlx = m.nly = c.l, m.ne = c.l * c.l, m.itwist = c.itwist, m.twistx = c.twistx;
    m.n_sun = 6, m.options = "sign = 1\n";
    RunState run;
    RunLog log;
    ::testing::internal::CaptureStderr();
    start(run, log, m, "4711\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool warned = err.find("the trial state is a choice") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << err;
    if (c.warned) {
      EXPECT_NE(err.find("bond means of the three families"), std::string::npos) << err;
      EXPECT_NE(err.find(c.advice), std::string::npos) << err;
    }
  }
}

}  // namespace
