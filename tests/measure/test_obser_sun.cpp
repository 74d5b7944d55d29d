// Tests of the estimators over all N flavours: fixed Slater states against Fock space, the free
// limit of the energy, exact relations to the two-flavour estimators, and Monte Carlo against
// the exact Trotterised projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "common/fock_ed.hpp"
#include "driver/bins.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "measure/obser_sun.hpp"
#include "model/hopping.hpp"
#include "model/salph.hpp"
#include "propagation/mymats.hpp"
#include "propagation/stabilize.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

// The accumulators of one sample (or of a bin mean).
struct SunValues {
  double ekin = 0, ehub = 0, eexch = 0;
  double bond[3] = {0, 0, 0};
  Array<cplx, 3> bondcorr, sunspin;
};

// Cell index of the displacement (x1 - x2, y1 - y2), found from the cell coordinates list(r, .)
// modulo the lattice, not from invlist.
int displacement(const Blockc& b, int x1, int y1, int x2, int y2) {
  const auto same = [](int d, int n) { return ((d % n) + n) % n == 0; };
  for (int r = 1; r <= b.lq; ++r)
    if (same(b.list(r, 1) - x1 + x2, b.nlx) && same(b.list(r, 2) - y1 + y2, b.nly)) return r;
  return 0;
}

// The accumulators from the Fock-space expectations, with U the coupling of the measurement
// slice. Bond (f, R) is ED bond (f - 1) lq + R (ed_input_from_state's order).
SunValues from_fock(const Blockc& b, const EdSunObs& e, double U) {
  const int lq = b.lq;
  const double N = b.n_sun, n = b.ndim;
  SunValues v;
  v.bondcorr = Array<cplx, 3>(lq, 3, 3);
  v.sunspin = Array<cplx, 3>(lq, b.norb, b.norb);
  v.ekin = e.ht.real() / n;
  v.ehub = U / N * e.nsq.real() / n;
  const auto bond = [lq](int f, int R) { return (f - 1) * lq + R; };
  for (int f = 1; f <= 3; ++f)
    for (int R = 1; R <= lq; ++R) {
      v.bond[f - 1] += e.bond(bond(f, R)).real() / lq;
      v.eexch -= b.rj / (4 * N) * e.bond2(bond(f, R), bond(f, R)).real() / n;
    }
  for (int R1 = 1; R1 <= lq; ++R1)
    for (int R2 = 1; R2 <= lq; ++R2) {
      const int r = displacement(b, b.list(R1, 1), b.list(R1, 2), b.list(R2, 1), b.list(R2, 2));
      for (int f = 1; f <= 3; ++f)
        for (int g = 1; g <= 3; ++g)
          v.bondcorr(r, f, g) += e.bond2(bond(f, R1), bond(g, R2)) / double(lq);
    }
  for (int i = 1; i <= b.ndim; ++i)
    for (int j = 1; j <= b.ndim; ++j) {
      const int r = displacement(b, b.nlist(i, 1), b.nlist(i, 2), b.nlist(j, 1), b.nlist(j, 2));
      v.sunspin(r, b.nlist(i, 3), b.nlist(j, 3)) += e.spin(i, j) / double(lq);
    }
  return v;
}

SunValues from_obs(const BlockObs& o, double nobs) {
  SunValues v;
  v.ekin = o.ekin / nobs;
  v.ehub = o.ehub / nobs;
  v.eexch = o.eexch / nobs;
  for (int f = 1; f <= 3; ++f) v.bond[f - 1] = o.bond(f) / nobs;
  v.bondcorr = o.bondcorr;
  v.sunspin = o.sunspin;
  for (std::size_t k = 0; k < v.bondcorr.size(); ++k) v.bondcorr.data()[k] /= nobs;
  for (std::size_t k = 0; k < v.sunspin.size(); ++k) v.sunspin.data()[k] /= nobs;
  return v;
}

double max_abs(const Array<cplx, 3>& X) {
  double d = 0;
  for (std::size_t k = 0; k < X.size(); ++k) d = std::max(d, std::abs(X.data()[k]));
  return d;
}

// Parameter text: beta ltrot quench nwrap t U1 U2 J / nbin nsweep ltau ntdm / nlx nly itwist
// twistx N ne.
struct RunSpec {
  double beta = 1.0;
  int ltrot = 10, quench = 0, nwrap = 5;
  double u1 = 0, u2 = 0, rj = 0;
  int nbin = 2, nsweep = 2;
  int nlx = 2, nly = 2;
  double twistx = 0.1;
  int n_sun = 2, ne = 4;
  int order = 0;  // the option line order = 1 (fused visiting order) when 1
};

std::string params(const RunSpec& r) {
  std::ostringstream os;
  os.precision(17);
  os << r.beta << ' ' << r.ltrot << ' ' << r.quench << ' ' << r.nwrap << " 1.0 " << r.u1 << ' '
     << r.u2 << ' ' << r.rj << '\n'
     << r.nbin << ' ' << r.nsweep << " 0 0\n"
     << r.nlx << ' ' << r.nly << " 1 " << r.twistx << ' ' << r.n_sun << ' ' << r.ne << '\n';
  if (r.order != 0) os << "order = " << r.order << '\n';
  return os.str();
}

// The whole program in the scratch directory, from random fields.
void run_in_scratch(const RunSpec& r) {
  write_file("paramC_sets", params(r));
  write_file("confin", "0\n");
  write_file("seeds", "24680\n13579\n");
  RunLog log;
  run_program(log);
}

std::vector<double> scalar_file(const std::string& name) {
  std::vector<double> v;
  for (const std::string& l : read_lines(name)) v.push_back(std::stod(l));
  return v;
}

// realspace files: per bin and displacement one "ix iy" line, then the (re,im) records.
std::vector<cplx> realspace_values(const std::string& name) {
  std::vector<cplx> v;
  for (const std::string& l : read_lines(name)) {
    double re = 0, im = 0;
    if (std::sscanf(l.c_str(), "(%lf,%lf)", &re, &im) == 2) v.emplace_back(re, im);
  }
  return v;
}

}  // namespace

// Random non-orthogonal complex Slater states, the same for every flavour, give G and C as the
// Green-function stage forms them; one call of obser_sun on cleared accumulators must add
// exactly <L|O|R>/<L|R> of the N-flavour product states. T has distinct shifted bonds, U is
// the ramp's value at the sample's boundary nt (not rhub1; the centre ltrot_me but in one case),
// J != 0.
TEST(ObserSun, FixedSlaterStatesMatchFockSpace) {
  struct Case {
    const char* name;
    int nlx, nly, n_sun, ne;
    int nt;  // boundary of the sample; the ramp gives U(4) = -2.5, U(3) = -0.5
  };
  const Case cases[] = {
      {"2x2, N = 2, half filling", 2, 2, 2, 4, 4},
      {"2x2, N = 2, three particles per flavour", 2, 2, 2, 3, 4},
      {"2x2, N = 2, half filling, off-centre boundary", 2, 2, 2, 4, 3},
      {"2x1, N = 3, half filling", 2, 1, 3, 2, 4},
      {"2x1, N = 4, half filling", 2, 1, 4, 2, 4},
      {"2x1, N = 4, one particle per flavour", 2, 1, 4, 1, 4},
      // Three cells along a direction: displacements r and -r differ.
      {"3x1, N = 2, two particles per flavour", 3, 1, 2, 2, 4},
      {"1x3, N = 3, half filling", 1, 3, 3, 3, 4},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyParams p;
    p.nlx = c.nlx, p.nly = c.nly, p.n_sun = c.n_sun, p.ne = c.ne;
    p.ltrot = 8, p.ltrot_quench = 2, p.rhub1 = 1.5, p.rhub2 = -2.5, p.rj = 1.3, p.twistx = 0.6;
    Blockc b;
    make_state(b, p);
    ASSERT_EQ(b.ltrot_me, 4);
    const double U = c.nt == 4 ? -2.5 : -0.5;
    ASSERT_EQ(hubbard_coupling(b, c.nt), U);
    BlockObs o;
    allocate_obs(o, b.lq, b.norb, b.ltrot);
    init_obs(o);

    const CMat UL = random_cmat(b.ne, b.ndim, seed += 2), UR = random_cmat(b.ndim, b.ne, seed + 1);
    CMat ULRINV(b.ne, b.ne);
    DetRecord det;
    inv_c1(matmul(UL, UR), ULRINV, det);
    calcgr(b, UL, UR, ULRINV);
    obser_sun(b, o, c.nt);

    const SunValues want = from_fock(b, ed_sun_slater(ed_input_from_state(b), UL, UR), U);
    const SunValues got = from_obs(o, 1.0);
    const double tol = 1e-10 * std::max({1.0, max_abs(want.bondcorr), max_abs(want.sunspin)});
    EXPECT_NEAR(got.ekin, want.ekin, tol);
    EXPECT_NEAR(got.ehub, want.ehub, tol);
    EXPECT_NEAR(got.eexch, want.eexch, tol);
    for (int f = 0; f < 3; ++f) EXPECT_NEAR(got.bond[f], want.bond[f], tol) << "family " << f + 1;
    for (int r = 1; r <= b.lq; ++r)
      for (int f = 1; f <= 3; ++f)
        for (int g = 1; g <= 3; ++g)
          EXPECT_LT(std::abs(got.bondcorr(r, f, g) - want.bondcorr(r, f, g)), tol)
              << "bondcorr " << r << " " << f << " " << g;
    for (int r = 1; r <= b.lq; ++r)
      for (int a = 1; a <= b.norb; ++a)
        for (int c2 = 1; c2 <= b.norb; ++c2)
          EXPECT_LT(std::abs(got.sunspin(r, a, c2) - want.sunspin(r, a, c2)), tol)
              << "sunspin " << r << " " << a << " " << c2;
    // Complex states: the correlations carry imaginary parts, so a dropped one would show.
    EXPECT_GT(std::abs(want.bondcorr(b.lq, 1, 2).imag()), 1e-3);
    EXPECT_GT(std::abs(want.ehub), 1e-2);
  }
}

// U = J = 0 with the trial state the free ground state of the propagated T: the energy of
// every bin is N (sum of the ne lowest eigenvalues of T) / ndim, the others vanish.
TEST(ObserSun, FreeEnergyIsTheFilledLevels) {
  struct Case {
    int nlx, nly, n_sun, ne;
  };
  for (const Case& c : {Case{3, 2, 2, 6}, Case{2, 2, 3, 3}, Case{2, 1, 4, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.nlx << "x" << c.nly << ", N = " << c.n_sun);
    ScratchDir dir("obser_sun_free");
    RunSpec r;
    r.nlx = c.nlx, r.nly = c.nly, r.n_sun = c.n_sun, r.ne = c.ne, r.twistx = 0.3;
    run_in_scratch(r);

    Blockc b;
    TinyParams p;
    p.nlx = c.nlx, p.nly = c.nly, p.twistx = r.twistx, p.n_sun = c.n_sun, p.ne = c.ne;
    make_state(b, p, /*model=*/false);
    CMat T(b.ndim, b.ndim), V(b.ndim, b.ndim);
    DVec w(b.ndim);
    seth(b, T);
    diag_i(T, V, w);
    ASSERT_GT(w(c.ne + 1) - w(c.ne), 1e-3);  // non-degenerate free ground state
    double e = 0;
    for (int m = 1; m <= c.ne; ++m) e += w(m);
    e *= double(c.n_sun) / b.ndim;

    const std::vector<double> ekin = scalar_file("ekin"), etot = scalar_file("etot");
    ASSERT_EQ(ekin.size(), 2u);
    ASSERT_EQ(etot.size(), 2u);
    for (int bin = 0; bin < 2; ++bin) {
      EXPECT_NEAR(ekin[bin], e, 1e-10) << "bin " << bin;
      EXPECT_NEAR(etot[bin], e, 1e-10) << "bin " << bin;
    }
    for (const char* f : {"ehub", "eexch"})
      for (double x : scalar_file(f)) EXPECT_EQ(x, 0.0) << f;
  }
}

// N = 2 at half filling with U >= 0: the trial state and every slice are particle-hole
// symmetric per flavour, so per sample Re C(i,i) = 1/2 and the two-flavour estimators are those
// of two identical flavours. Then ehub = U(ltrot_me) <n_up n_dn> and sum_ab S^a_b S^b_a =
// (3/2) (n_up - n_dn)(n_up - n_dn) hold sample by sample, hence bin by bin.
TEST(ObserSun, TwoFlavourRelationsHoldBinByBin) {
  struct Case {
    const char* name;
    double u1, u2, rj;
    int quench;
  };
  const Case cases[] = {{"ramp U 1 -> 4, J 0.8", 1.0, 4.0, 0.8, 2}, {"U = 0, J 1.5", 0, 0, 1.5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("obser_sun_rel");
    RunSpec r;
    r.ltrot = 12, r.nwrap = 3, r.quench = c.quench, r.u1 = c.u1, r.u2 = c.u2, r.rj = c.rj;
    r.nbin = 3, r.nsweep = 2, r.twistx = 0.2;
    run_in_scratch(r);

    const std::vector<double> ehub = scalar_file("ehub"), dbl = scalar_file("double");
    ASSERT_EQ(ehub.size(), 3u);
    ASSERT_EQ(dbl.size(), 3u);
    for (int bin = 0; bin < 3; ++bin)
      EXPECT_NEAR(ehub[bin], c.u2 * dbl[bin], 1e-10 * std::abs(c.u2 * dbl[bin])) << "bin " << bin;

    const std::vector<cplx> sun = realspace_values("sunspinreal"),
                            zz = realspace_values("afmzzreal");
    const std::size_t block = 4 * 4;  // lq displacements, 4 orbital pairs
    ASSERT_EQ(sun.size(), 3 * block);
    ASSERT_EQ(zz.size(), 3 * block);
    for (std::size_t bin = 0; bin < 3; ++bin) {
      double scale = 0;
      for (std::size_t k = 0; k < block; ++k)
        scale = std::max(scale, std::abs(zz[bin * block + k]));
      ASSERT_GT(scale, 0.1);
      for (std::size_t k = 0; k < block; ++k)
        EXPECT_LT(std::abs(sun[bin * block + k] - 1.5 * zz[bin * block + k]), 1e-10 * scale)
            << "bin " << bin << " value " << k;
    }
  }
}

// Monte Carlo against the exact Trotterised projection at the measurement boundary: the bin
// means of the energies, the bond means and every dimer correlation within four standard errors
// of the bin means. The exact values are those of the interacting projection, far from the free
// ones at the size of these errors.
//
// Heavy tails: for N = 2 the estimators quadratic in G have infinite variance. On 2 x 2 cells
// (beta 2, 20 slices, 100 bins of 200 sweeps) typical runs put the Hubbard energy one to three
// naive errors above the exact value, and some seeds miss four errors: 2 of 42 at U = 4, J = 1
// (Hubbard energy 4.9 errors off) and 2 of 30 at U = 2, J = 1 (5.1 and 5.3). At U = 1, J = 0.5
// the largest deviation over 30 seeds was 3.6 errors, so N = 2 is tested there. N = 4 (tail
// exponent 5/2, finite variance) is reliable at U = 3, J = 0.5: at most 2.2 errors in 20 seeds.
TEST(ObserSun, BinMeansMatchExactProjection) {
  struct Case {
    const char* name;
    RunSpec r;
    const char* seed;
    int nbins, nsweep;
  };
  std::vector<Case> cases(4);
  cases[0].name = "2x2, N = 2, U = 1, J = 0.5";
  cases[0].r.u1 = cases[0].r.u2 = 1.0, cases[0].r.rj = 0.5;
  cases[0].seed = "4711\n";
  cases[1].name = "2x1, N = 4, U = 3, J = 0.5";
  cases[1].r.u1 = cases[1].r.u2 = 3.0, cases[1].r.rj = 0.5;
  cases[1].r.nly = 1, cases[1].r.n_sun = 4, cases[1].r.ne = 2;
  cases[1].seed = "4713\n";
  // The fused visiting order samples the same distribution: the N = 2 case, and N = 4 with a
  // ramp of the Hubbard coupling.
  cases[2] = cases[0];
  cases[2].name = "2x2, N = 2, U = 1, J = 0.5, fused order";
  cases[2].r.order = 1;
  cases[2].seed = "11\n";
  cases[3].name = "2x1, N = 4, U = 1 -> 3, J = 0.5, fused order";
  cases[3].r.u1 = 1.0, cases[3].r.u2 = 3.0, cases[3].r.rj = 0.5, cases[3].r.quench = 5;
  cases[3].r.nly = 1, cases[3].r.n_sun = 4, cases[3].r.ne = 2, cases[3].r.order = 1;
  cases[3].seed = "23\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.r.beta = 2.0, c.r.ltrot = 20, c.r.nwrap = 5, c.r.twistx = 0.01;
    c.nbins = 100, c.nsweep = 200;
    ScratchDir dir("obser_sun_mc");
    write_file("confin", "0\n");
    write_file("seeds", c.seed);
    RunState run;
    RunLog log;
    SetupOptions opt;
    opt.params = params(c.r);
    setup_run(run, log, opt);
    Blockc& b = run.b;

    const EdInput in = ed_input_from_state(b);
    const double U = hubbard_coupling(b, b.ltrot_me);
    const SunValues exact = from_fock(b, ed_sun_equal_time(in, b.ltrot_me), U);
    EdInput free_in = in;
    std::fill(free_in.U.begin(), free_in.U.end(), 0.0);
    free_in.rj = 0;
    const SunValues free = from_fock(b, ed_sun_equal_time(free_in, b.ltrot_me), U);

    // Flattened: ekin, ehub, eexch, bond(1..3), Re bondcorr(r, f, f') in storage order.
    const auto flat = [](const SunValues& v) {
      std::vector<double> x = {v.ekin, v.ehub, v.eexch, v.bond[0], v.bond[1], v.bond[2]};
      for (std::size_t k = 0; k < v.bondcorr.size(); ++k) x.push_back(v.bondcorr.data()[k].real());
      return x;
    };
    const std::vector<double> want = flat(exact), want_free = flat(free);
    std::vector<std::vector<double>> bins;
    for (int k = 0; k < 20; ++k) sweep(b, run.o, run.p);  // warm-up from random fields
    for (int bin = 0; bin < c.nbins; ++bin) {
      init_obs(run.o);
      run.p.nobs = 0;
      for (int k = 0; k < c.nsweep; ++k) sweep(b, run.o, run.p);
      ASSERT_EQ(run.p.nobs, 2 * c.nsweep);  // one sample per pass
      bins.push_back(flat(from_obs(run.o, run.p.nobs)));
    }
    for (std::size_t m = 0; m < want.size(); ++m) {
      double mean = 0, var = 0;
      for (const auto& x : bins) mean += x[m] / c.nbins;
      for (const auto& x : bins) var += (x[m] - mean) * (x[m] - mean) / (c.nbins - 1);
      const double err = std::sqrt(var / c.nbins);
      EXPECT_NEAR(mean, want[m], 4 * err)
          << "quantity " << m << ": QMC " << mean << " +- " << err << ", exact " << want[m];
      if (m < 3) {
        EXPECT_GT(std::abs(want[m] - want_free[m]), 10 * err) << "quantity " << m;
      }
    }
  }
}
