// Hopping matrix, its exact exponentials, and the trial Hamiltonian and Slater determinant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fixture.hpp"
#include "core/runlog.hpp"
#include "model/hopping.hpp"
#include "model/trial.hpp"
#include "montecarlo/random.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

TinyParams lattice(int nlx, int nly, double rt1 = 1.0, double twistx = 0.3) {
  TinyParams p;
  p.nlx = nlx;
  p.nly = nly;
  p.rt1 = rt1;
  p.twistx = twistx;
  return p;
}

// exp(s T) by its Taylor series, summed until the terms stop contributing.
CMat taylor_exp(const CMat& T, double s) {
  const int n = T.rows();
  CMat sum(n, n), term(n, n);
  for (int i = 1; i <= n; ++i) sum(i, i) = term(i, i) = 1.0;
  for (int k = 1; k < 200 && max_abs(term) > 1e-3 * eps; ++k) {
    term = matmul(term, T);
    for (std::size_t q = 0; q < term.size(); ++q) term.data()[q] *= s / k;
    for (std::size_t q = 0; q < sum.size(); ++q) sum.data()[q] += term.data()[q];
  }
  return sum;
}

double hermiticity_defect(const CMat& A) { return max_abs_diff(A, adjoint(A)); }

double max_imag(const CMat& A) {
  double d = 0;
  for (std::size_t q = 0; q < A.size(); ++q) d = std::max(d, std::abs(A.data()[q].imag()));
  return d;
}

// Free honeycomb spectrum +-rt1 |1 + exp(2 pi i m1/nlx) + exp(2 pi i m2/nly)|, ascending; valid
// when no pair of states is joined by two bonds (nlx, nly >= 2).
std::vector<double> free_spectrum(int nlx, int nly, double rt1) {
  std::vector<double> w;
  for (int m1 = 0; m1 < nlx; ++m1)
    for (int m2 = 0; m2 < nly; ++m2) {
      const double f = std::abs(1.0 + std::polar(1.0, 2 * std::numbers::pi * m1 / nlx) +
                                std::polar(1.0, 2 * std::numbers::pi * m2 / nly));
      w.push_back(rt1 * f);
      w.push_back(-rt1 * f);
    }
  std::sort(w.begin(), w.end());
  return w;
}

}  // namespace

TEST(Seth, RealSymmetricBondShiftsWithinTheWindow) {
  Blockc b;
  const double rt1 = 1.25, twistx = 0.4;
  make_state(b, lattice(4, 3, rt1, twistx), false);
  CMat T(b.ndim, b.ndim);
  T.fill(cplx(9, 9));  // overwritten completely
  seth(b, T);
  int bonds = 0;
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) {
      EXPECT_EQ(T(i, j).imag(), 0.0);
      EXPECT_EQ(T(i, j), T(j, i));
      if (T(i, j) == 0.0) continue;
      ++bonds;
      EXPECT_NE(b.nlist(i, 3), b.nlist(j, 3)) << "bond inside a sublattice " << i << " " << j;
      EXPECT_GE(T(i, j).real(), -rt1 - twistx / 2);
      EXPECT_LT(T(i, j).real(), -rt1 + twistx / 2);
    }
  EXPECT_EQ(bonds, 2 * b.nbond * b.lq);
  // The private seed restarts: the same matrix on every call, whatever was drawn elsewhere.
  CMat T2(b.ndim, b.ndim);
  int other = 12345;
  ranf(other);
  seth(b, T2);
  EXPECT_EQ(T2, T);
}

// Bond k of the cell-major, direction-inner loop uses the k-th draw of the stream from 3958195.
// On lattices where the bond table repeats a pair, the pair keeps the later bond's draw, and the
// stream is not shifted for the bonds after it.
TEST(Seth, RepeatedPairKeepsTheLaterDrawWithoutShiftingTheStream) {
  struct Pair {
    int a, c, draw;
  };
  struct Case {
    int nlx, nly;
    std::vector<Pair> pairs;  // every nonzero pair of the upper/lower triangle
  };
  const Case cases[] = {
      {1, 1, {{1, 2, 3}}},
      {1, 3, {{1, 2, 2}, {1, 4, 3}, {3, 4, 5}, {3, 6, 6}, {5, 6, 8}, {5, 2, 9}}},
      {2, 1, {{1, 2, 3}, {1, 4, 2}, {3, 4, 6}, {3, 2, 5}}},
  };
  const double rt1 = 0.7, twistx = 0.5;
  std::vector<double> r(1, 0.0);
  int seed = 3958195;
  for (int k = 1; k <= 9; ++k) r.push_back(ranf(seed));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nlx << "x" << c.nly);
    Blockc b;
    make_state(b, lattice(c.nlx, c.nly, rt1, twistx), false);
    CMat T(b.ndim, b.ndim), want(b.ndim, b.ndim);
    seth(b, T);
    for (const Pair& p : c.pairs) {
      const double t = -rt1 + (r[p.draw] - 0.5) * twistx;
      want(p.a, p.c) = want(p.c, p.a) = cplx(t, 0);
    }
    EXPECT_EQ(T, want);
  }
}

TEST(Sthop, PropagatorsAreHermitianRealAndMutuallyInverse) {
  Blockc b;
  TinyParams p = lattice(3, 2, 1.0, 0.2);
  p.beta = 4.0;  // dtau = 0.5: far from the identity
  make_state(b, p, false);
  sthop(b);
  const double tol = 64 * eps;
  EXPECT_LT(max_abs_diff(matmul(b.urtm1_tot, b.urt_tot), identity_matrix(b.ndim)), tol * 8);
  EXPECT_LT(max_abs_diff(matmul(b.urt_tot, b.urtm1_tot), identity_matrix(b.ndim)), tol * 8);
  for (const CMat* A : {&b.urt_tot, &b.urtm1_tot}) {
    EXPECT_LT(hermiticity_defect(*A), tol);
    EXPECT_LT(max_imag(*A), tol);
  }
  ASSERT_EQ(b.urt_re.rows(), b.ndim);
  ASSERT_EQ(b.urt_re.cols(), b.ndim);
  ASSERT_EQ(b.urtm1_re.rows(), b.ndim);
  ASSERT_EQ(b.urtm1_re.cols(), b.ndim);
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) {
      EXPECT_EQ(b.urt_re(i, j), b.urt_tot(i, j).real());
      EXPECT_EQ(b.urtm1_re(i, j), b.urtm1_tot(i, j).real());
    }
}

TEST(Sthop, ExponentialsAgreeWithTaylorSeries) {
  for (auto [nlx, nly, twistx] : {std::tuple{3, 2, 0.0}, std::tuple{2, 3, 0.3}, {1, 1, 0.3}}) {
    SCOPED_TRACE(::testing::Message() << nlx << "x" << nly << " twistx " << twistx);
    Blockc b;
    TinyParams p = lattice(nlx, nly, 1.0, twistx);
    p.beta = 3.0;  // dtau = 0.375
    make_state(b, p, false);
    sthop(b);
    CMat T(b.ndim, b.ndim);
    seth(b, T);
    const CMat fwd = taylor_exp(T, -b.dtau), bwd = taylor_exp(T, b.dtau);
    EXPECT_LT(max_abs_diff(b.urt_tot, fwd), 64 * eps * max_abs(fwd));
    EXPECT_LT(max_abs_diff(b.urtm1_tot, bwd), 64 * eps * max_abs(bwd));
  }
}

TEST(Sthop, NoHoppingGivesIdentity) {
  Blockc b;
  make_state(b, lattice(2, 3, 0.0, 0.0), false);
  sthop(b);
  EXPECT_LT(max_abs_diff(b.urt_tot, identity_matrix(b.ndim)), 8 * eps);
  EXPECT_LT(max_abs_diff(b.urtm1_tot, identity_matrix(b.ndim)), 8 * eps);
}

TEST(Sethproj, Itwist1IsTheHoppingMatrixBitForBit) {
  Blockc b;
  TinyParams p = lattice(3, 2, 1.1, 0.35);
  p.itwist = 1;
  make_state(b, p, false);
  CMat H(b.ndim, b.ndim), T(b.ndim, b.ndim);
  seth(b, T);
  H.fill(cplx(3, 3));
  sethproj(b, H);
  EXPECT_EQ(H, T);
}

// Other itwist values put the plain -rt1 on every bond; itwist = 2 adds the staggered potential
// -twistx on orbital 1, +twistx on orbital 2.
TEST(Sethproj, PlainBondsAndStaggeredPotential) {
  for (int itwist : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << "itwist " << itwist);
    Blockc b;
    TinyParams p = lattice(2, 3, 0.9, 0.25);
    p.itwist = itwist;
    make_state(b, p, false);
    CMat H(b.ndim, b.ndim), T(b.ndim, b.ndim);
    sethproj(b, H);
    b.twistx = 0;
    seth(b, T);  // plain hopping: -rt1 on every bond
    for (int j = 1; j <= b.ndim; ++j)
      for (int i = 1; i <= b.ndim; ++i) {
        if (i != j) {
          EXPECT_EQ(H(i, j), T(i, j)) << i << " " << j;
          continue;
        }
        const double want = itwist == 2 ? (b.nlist(i, 3) == 1 ? -0.25 : 0.25) : 0.0;
        EXPECT_EQ(H(i, i), cplx(want, 0)) << i;
      }
  }
}

// The trial spectrum with twistx = 0 is the free honeycomb band structure; the energy counts all
// n_sun flavours and the gap is the distance between the highest filled and lowest empty level.
TEST(Sproj, SpectrumEnergyAndGapOfTheFreeLattice) {
  struct Case {
    int nlx, nly, ne, n_sun;
  };
  const Case cases[] = {{3, 2, 6, 2}, {3, 2, 4, 3}, {2, 2, 3, 1}, {3, 3, 9, 2}, {2, 3, 12, 2}};
  const double rt1 = 1.3;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nlx << "x" << c.nly << " ne " << c.ne << " N "
                                      << c.n_sun);
    Blockc b;
    TinyParams p = lattice(c.nlx, c.nly, rt1, 0.0);
    p.ne = c.ne;
    p.n_sun = c.n_sun;
    make_state(b, p, false);
    const std::vector<double> w = free_spectrum(c.nlx, c.nly, rt1);
    double degen = -1, en = 0;
    RunLog quiet;
    sproj(b, degen, en, quiet);

    const double tol = 32 * eps * 3 * rt1 * b.ndim;
    double sum = 0;
    for (int m = 0; m < c.ne; ++m) sum += w[m];
    EXPECT_NEAR(en, c.n_sun * sum, tol * c.n_sun);
    const double gap = c.ne < b.ndim ? w[c.ne] - w[c.ne - 1] : 0.0;
    EXPECT_NEAR(degen, gap, tol);

    // proj holds orthonormal eigenvectors in ascending order: proj^+ H proj = diag(w).
    CMat H(b.ndim, b.ndim);
    sethproj(b, H);
    const CMat d = matmul(adjoint(b.proj), matmul(H, b.proj));
    CMat want(b.ndim, b.ndim);
    for (int m = 1; m <= b.ndim; ++m) want(m, m) = w[m - 1];
    EXPECT_LT(max_abs_diff(d, want), tol);
    EXPECT_LT(max_abs_diff(matmul(adjoint(b.proj), b.proj), identity_matrix(b.ndim)), 32 * eps * b.ndim);
  }
}

// On a 3x3 lattice the Dirac points lie on the momentum grid: the half-filled Fermi level is
// degenerate; the random bond shifts of itwist = 1 lift the degeneracy.
TEST(Sproj, BondShiftsLiftTheDiracDegeneracy) {
  for (double twistx : {0.0, 0.05}) {
    Blockc b;
    TinyParams p = lattice(3, 3, 1.0, twistx);
    p.itwist = 1;
    make_state(b, p, false);
    double degen = -1, en = 0;
    RunLog quiet;
    sproj(b, degen, en, quiet);
    if (twistx == 0) {
      EXPECT_LT(std::abs(degen), 64 * eps);
    } else {
      EXPECT_GT(degen, 1e-4);
    }
  }
}

TEST(Sproj, LogsTheGap) {
  Blockc b;
  make_state(b, lattice(3, 2, 1.0, 0.2), false);
  std::ostringstream os;
  RunLog log;
  log.attach(os);
  double degen = 0, en = 0;
  sproj(b, degen, en, log);
  EXPECT_GT(degen, 0.0);
  EXPECT_EQ(os.str(), " Degen:  " + fmt_real(degen) + "\n");
}

// The shared fixture builds the full model set-up; the propagated hopping then has the trial
// determinant P as an invariant subspace: exp(-dtau T) P = P exp(-dtau w) for itwist = 1.
TEST(Sproj, TrialStateIsInvariantUnderTheHoppingPropagator) {
  Blockc b;
  TinyParams p = lattice(2, 3, 1.0, 0.1);
  p.itwist = 1;
  make_state(b, p, true);
  CMat H(b.ndim, b.ndim);
  sethproj(b, H);
  const CMat d = matmul(adjoint(b.proj), matmul(H, b.proj));
  const CMat moved = matmul(b.urt_tot, b.proj);
  CMat want = b.proj;
  for (int m = 1; m <= b.ndim; ++m) {
    const double f = std::exp(-b.dtau * d(m, m).real());
    for (int i = 1; i <= b.ndim; ++i) want(i, m) *= f;
  }
  EXPECT_LT(max_abs_diff(moved, want), 64 * eps);
}

// The run's set-up keeps the ne columns of P and works in two borrowed matrices (the Green
// function's, with whatever they hold): the same bits as the plain calls, for the trial states
// of itwist = 1 and 2 and a filling away from half.
TEST(ModelSetup, BorrowedWorkAndTheColumnsOfPGiveTheSameBits) {
  struct Case {
    int itwist, ne;
  };
  for (const Case c : {Case{1, 6}, Case{2, 6}, Case{1, 4}}) {
    SCOPED_TRACE(::testing::Message() << "itwist " << c.itwist << " ne " << c.ne);
    TinyParams p = lattice(3, 2, 1.0, 0.2);
    p.itwist = c.itwist;
    p.ne = c.ne;
    Blockc full, lean;
    make_state(full, p, false);
    make_state(lean, p, false);
    RunLog quiet;
    double degen = 0, en = 0, degen1 = 0, en1 = 0;
    sproj(full, degen, en, quiet);
    sthop(full);
    CMat w1 = random_cmat(lean.ndim, lean.ndim, 41u), w2 = random_cmat(lean.ndim, lean.ndim, 42u);
    sproj(lean, degen1, en1, quiet, c.ne, &w1);
    sthop(lean, w1, w2);
    EXPECT_EQ(degen1, degen);
    EXPECT_EQ(en1, en);
    ASSERT_EQ(lean.proj.cols(), c.ne);
    for (int j = 1; j <= c.ne; ++j)
      for (int i = 1; i <= lean.ndim; ++i) EXPECT_EQ(lean.proj(i, j), full.proj(i, j));
    EXPECT_TRUE(lean.urt_tot == full.urt_tot);
    EXPECT_TRUE(lean.urtm1_tot == full.urtm1_tot);
    EXPECT_TRUE(lean.urt_re == full.urt_re);
    EXPECT_TRUE(lean.urtm1_re == full.urtm1_re);
    EXPECT_TRUE(lean.tpair == full.tpair);
    // Without the complex propagators (a run's set-up), in a borrowed third matrix or in a
    // temporary: the real ones keep their bits.
    for (const bool borrowed : {true, false}) {
      Blockc bare;
      bare.complex_hop = false;
      make_state(bare, p, false);
      EXPECT_EQ(bare.urt_tot.size(), 0u);
      CMat v1 = random_cmat(bare.ndim, bare.ndim, 43u), v2 = random_cmat(bare.ndim, bare.ndim, 44u),
           v3 = random_cmat(bare.ndim, bare.ndim, 45u);
      sthop(bare, v1, v2, borrowed ? &v3 : nullptr);
      EXPECT_EQ(bare.urt_tot.size() + bare.urtm1_tot.size(), 0u);
      EXPECT_TRUE(bare.urt_re == full.urt_re) << "borrowed " << borrowed;
      EXPECT_TRUE(bare.urtm1_re == full.urtm1_re) << "borrowed " << borrowed;
    }
  }
}
