// Time-slice kernels against dense matrices built from the propagator formulas, inverse round
// trips, the rotated-bond-basis identities and the coupling thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/fixture.hpp"
#include "model/hopping.hpp"
#include "model/salph.hpp"
#include "propagation/kernels.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr int ne = 5;  // columns of R / rows of L; ndim = 12 on the 2 x 3 lattice

using Kernel = void (*)(const Blockc&, CMat&, int, int, KernelStep);
using Hop = void (*)(const Blockc&, CMat&, HopWork&);

// 2 x 3 cells (non-square shapes everywhere), four slices, U and J on, random fields. The hopping
// factor is a general invertible complex matrix, so that a transposed or conjugated operand in a
// product cannot go unnoticed.
class Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    TinyParams p;
    p.nlx = 2;
    p.nly = 3;
    p.ltrot = 4;
    p.rhub1 = p.rhub2 = 4.0;
    p.rj = 0.5;
    p.ne = ne;
    make_state(b, p, /*model=*/false);
    random_fields(b, 20240611u);
    CMat E = random_cmat(b.ndim, b.ndim, 7u);
    for (std::size_t n = 0; n < E.size(); ++n) E.data()[n] *= 0.3;
    for (int i = 1; i <= b.ndim; ++i) E(i, i) += 1.0;
    b.urt_tot = E;
    DetRecord det;
    inv_c1(E, b.urtm1_tot, det);
    // The kernels hold for any bond rotation; the model's V is real symmetric and would hide a
    // swapped index, so take a complex non-symmetric unitary V instead.
    const cplx a = std::polar(0.6, 0.3), c = std::polar(0.8, -1.1), ph = std::polar(1.0, 0.7);
    b.ur_k(1, 1) = a;
    b.ur_k(1, 2) = c;
    b.ur_k(2, 1) = -ph * std::conj(c);
    b.ur_k(2, 2) = ph * std::conj(a);
    b.urt_k = adjoint(b.ur_k);
  }

  CMat R0() const { return random_cmat(b.ndim, ne, 11u); }
  CMat L0() const { return random_cmat(ne, b.ndim, 13u); }

  CMat identity() const { return identity_matrix(b.ndim); }

  // D(l) as a 2 x 2 matrix, or its inverse.
  CMat dmat(int l, bool inverse) const {
    CMat D(2, 2);
    D(1, 1) = inverse ? 1.0 / b.xsigp2(l) : b.xsigp2(l);
    D(2, 2) = inverse ? 1.0 / b.xsigm2(l) : b.xsigm2(l);
    return D;
  }

  // Dense ndim x ndim matrix acting as M(l) on the pair (I, J) of every bond of family nf, the
  // bonds multiplied one after another in the order b = 1..lfam.
  CMat dense_family(int nf, int nt, const std::function<CMat(int)>& M) const {
    CMat F = identity();
    for (int bd = 1; bd <= b.lfam; ++bd) {
      const int I = b.l_bonds(bd, 0), J = b.l_bonds(bd, nf);
      const CMat m = M(b.nsigl_k(bd, nf, nt));
      CMat f = identity();
      f(I, I) = m(1, 1);
      f(I, J) = m(1, 2);
      f(J, I) = m(2, 1);
      f(J, J) = m(2, 2);
      F = matmul(f, F);
    }
    return F;
  }

  CMat dense_hubbard(int nt, bool inverse) const {
    CMat D(b.ndim, b.ndim);
    for (int i = 1; i <= b.ndim; ++i) {
      const cplx x = b.xsigma_u(b.nsigl_u(i, nt));
      D(i, i) = inverse ? 1.0 / x : x;
    }
    return D;
  }

  // B(nt) = D_U F_3 F_2 F_1 exp(-dtau T), with f_b = V D(l) V^+ on each bond.
  CMat dense_slice(int nt) const {
    CMat B = b.urt_tot;
    for (int nf = 1; nf <= b.nfam; ++nf) {
      CMat F = dense_family(nf, nt,
                            [&](int l) { return matmul(matmul(b.ur_k, dmat(l, false)), b.urt_k); });
      B = matmul(F, B);
    }
    return matmul(dense_hubbard(nt, false), B);
  }

  void slice_r(CMat& R, int nt) {
    mmthr(b, R, w);
    for (int nf = 1; nf <= b.nfam; ++nf) {
      mmuur(b, R, nf, nt, KernelStep::bond_in);
      mmuur(b, R, nf, nt, KernelStep::bond_out);
    }
    mmuur(b, R, 0, nt, KernelStep::hubbard);
  }
  void slice_r_inv(CMat& R, int nt) {
    mmuurm1(b, R, 0, nt, KernelStep::hubbard);
    for (int nf = b.nfam; nf >= 1; --nf) {
      mmuurm1(b, R, nf, nt, KernelStep::bond_in);
      mmuurm1(b, R, nf, nt, KernelStep::bond_out);
    }
    mmthrm1(b, R, w);
  }
  void slice_l(CMat& L, int nt) {
    mmuul(b, L, 0, nt, KernelStep::hubbard);
    for (int nf = b.nfam; nf >= 1; --nf) {
      mmuul(b, L, nf, nt, KernelStep::bond_in);
      mmuul(b, L, nf, nt, KernelStep::bond_out);
    }
    mmthl(b, L, w);
  }
  void slice_l_inv(CMat& L, int nt) {
    mmthlm1(b, L, w);
    for (int nf = 1; nf <= b.nfam; ++nf) {
      mmuulm1(b, L, nf, nt, KernelStep::bond_in);
      mmuulm1(b, L, nf, nt, KernelStep::bond_out);
    }
    mmuulm1(b, L, 0, nt, KernelStep::hubbard);
  }

  Blockc b;
  HopWork w;
};

double tol(const CMat& ref, double units = 64) { return units * eps * std::max(1.0, max_abs(ref)); }

}  // namespace

// Every single piece against its dense matrix from the table of factors: R <- M R, L <- L M;
// with the complex bond rotation and then with the model's real one (a code path of its own).
TEST_F(Kernels, EachPieceIsItsDenseFactor) {
  const auto V = [&](int) { return b.ur_k; };
  const auto Vt = [&](int) { return b.urt_k; };
  const auto DVt = [&](int l) { return matmul(dmat(l, false), b.urt_k); };
  const auto VDi = [&](int l) { return matmul(b.ur_k, dmat(l, true)); };
  constexpr KernelStep in = KernelStep::bond_in, out = KernelStep::bond_out,
                       hub = KernelStep::hubbard;
  struct Case {
    std::string name;
    Kernel k;
    bool right;  // acts on R from the left
    KernelStep step;
    std::function<CMat(int)> M;  // bond factor; empty for the Hubbard step
    bool inverse;                // Hubbard step: divide
  };
  const Case cases[] = {
      {"mmuur bond_in", mmuur, true, in, DVt, false},
      {"mmuur bond_out", mmuur, true, out, V, false},
      {"mmuurm1 bond_in", mmuurm1, true, in, Vt, false},
      {"mmuurm1 bond_out", mmuurm1, true, out, VDi, false},
      {"mmuul bond_in", mmuul, false, in, V, false},
      {"mmuul bond_out", mmuul, false, out, DVt, false},
      {"mmuulm1 bond_in", mmuulm1, false, in, VDi, false},
      {"mmuulm1 bond_out", mmuulm1, false, out, Vt, false},
      {"mmuur hubbard", mmuur, true, hub, {}, false},
      {"mmuurm1 hubbard", mmuurm1, true, hub, {}, true},
      {"mmuul hubbard", mmuul, false, hub, {}, false},
      {"mmuulm1 hubbard", mmuulm1, false, hub, {}, true},
  };
  for (const char* rotation : {"complex V", "model V"}) {
    if (rotation[0] == 'm') salph(b);  // the real V = (1 1; 1 -1) / sqrt 2
    for (const Case& c : cases)
      for (int nt = 1; nt <= b.ltrot; ++nt)
        for (int nf = 1; nf <= b.nfam; ++nf) {
          SCOPED_TRACE(c.name + " nt=" + std::to_string(nt) + " nf=" + std::to_string(nf) + " " +
                       rotation);
          const CMat M = c.M ? dense_family(nf, nt, c.M) : dense_hubbard(nt, c.inverse);
          CMat A = c.right ? R0() : L0();
          const CMat ref = c.right ? matmul(M, A) : matmul(A, M);
          c.k(b, A, nf, nt, c.step);
          EXPECT_LE(max_abs_diff(A, ref), tol(ref));
        }
  }
}

// The kernels may group and vectorise the states of R (columns) and of L (rows), but each state
// is transformed on its own: the whole matrix and one state at a time agree bit for bit. The
// lattice has more sites than a block of Hubbard rows and the state count leaves a partial
// group; both bond rotations. L = R^T, so the Hubbard step on R's rows and on L's columns (the
// same products) must agree bit for bit as well.
TEST_F(Kernels, EachStateIsTransformedOnItsOwnBitForBit) {
  TinyParams p;
  p.nlx = 9;
  p.nly = 8;
  p.ltrot = 1;
  p.ne = 19;
  const cplx V[2][2] = {{b.ur_k(1, 1), b.ur_k(1, 2)}, {b.ur_k(2, 1), b.ur_k(2, 2)}};
  make_state(b, p, /*model=*/false);
  random_fields(b, 20240612u);
  const CMat R_0 = random_cmat(b.ndim, p.ne, 21u);
  CMat L_0(p.ne, b.ndim);
  for (int i = 1; i <= b.ndim; ++i)
    for (int s = 1; s <= p.ne; ++s) L_0(s, i) = R_0(i, s);
  const auto same = [](cplx x, cplx y) { return x.real() == y.real() && x.imag() == y.imag(); };
  const Kernel kernels[] = {mmuur, mmuurm1, mmuul, mmuulm1};
  for (const char* rotation : {"model V", "complex V"}) {
    if (rotation[0] == 'c') {
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) b.ur_k(i, j) = V[i - 1][j - 1];
      b.urt_k = adjoint(b.ur_k);
    }
    for (KernelStep step : {KernelStep::bond_in, KernelStep::bond_out, KernelStep::hubbard})
      for (int nf = 1; nf <= (step == KernelStep::hubbard ? 1 : b.nfam); ++nf) {
        CMat whole[4];
        for (int k = 0; k < 4; ++k) {
          SCOPED_TRACE("kernel " + std::to_string(k) + " step " +
                       std::to_string(static_cast<int>(step)) + " nf=" + std::to_string(nf) + " " +
                       rotation);
          const bool on_r = k < 2;
          whole[k] = on_r ? R_0 : L_0;
          kernels[k](b, whole[k], nf, 1, step);
          int differ = 0;
          for (int s = 1; s <= p.ne; ++s) {
            CMat one = on_r ? CMat(b.ndim, 1) : CMat(1, b.ndim);
            for (int i = 1; i <= b.ndim; ++i) one.data()[i - 1] = R_0(i, s);
            kernels[k](b, one, nf, 1, step);
            for (int i = 1; i <= b.ndim; ++i)
              differ += !same(one.data()[i - 1], on_r ? whole[k](i, s) : whole[k](s, i));
          }
          EXPECT_EQ(differ, 0);
        }
        if (step != KernelStep::hubbard) continue;
        int differ = 0;
        for (int i = 1; i <= b.ndim; ++i)
          for (int s = 1; s <= p.ne; ++s)
            differ += !same(whole[0](i, s), whole[2](s, i)) + !same(whole[1](i, s), whole[3](s, i));
        EXPECT_EQ(differ, 0) << "Hubbard step on R and on L = R^T";
      }
  }
}

// The whole slice, composed from the pieces in the driver's order, against D_U F_3 F_2 F_1 E;
// the inverse compositions against the inverse of that dense matrix.
TEST_F(Kernels, SliceEqualsDenseProductOnBothSides) {
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    SCOPED_TRACE("nt=" + std::to_string(nt));
    const CMat B = dense_slice(nt);
    CMat Binv(b.ndim, b.ndim);
    DetRecord det;
    inv_c1(B, Binv, det);

    CMat R = R0(), L = L0();
    const CMat BR = matmul(B, R), LB = matmul(L, B);
    slice_r(R, nt);
    slice_l(L, nt);
    EXPECT_LE(max_abs_diff(R, BR), tol(BR, 256));
    EXPECT_LE(max_abs_diff(L, LB), tol(LB, 256));

    R = R0();
    L = L0();
    const CMat BiR = matmul(Binv, R), LBi = matmul(L, Binv);
    slice_r_inv(R, nt);
    slice_l_inv(L, nt);
    EXPECT_LE(max_abs_diff(R, BiR), tol(BiR, 256));
    EXPECT_LE(max_abs_diff(L, LBi), tol(LBi, 256));
  }
}

TEST_F(Kernels, SliceThenInverseReturnsTheStateAndProductsAssociate) {
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    SCOPED_TRACE("nt=" + std::to_string(nt));
    const CMat R_0 = R0(), L_0 = L0();
    CMat R = R_0, L = L_0;
    slice_r(R, nt);
    slice_r_inv(R, nt);
    EXPECT_LE(max_abs_diff(R, R_0), tol(R_0, 256));
    slice_l(L, nt);
    slice_l_inv(L, nt);
    EXPECT_LE(max_abs_diff(L, L_0), tol(L_0, 256));

    // (L B) R = L (B R)
    R = R_0;
    L = L_0;
    slice_l(L, nt);
    const CMat LB_R = matmul(L, R_0);
    slice_r(R, nt);
    const CMat L_BR = matmul(L_0, R);
    EXPECT_LE(max_abs_diff(LB_R, L_BR), tol(LB_R, 256));
  }
}

// Each kernel followed by its inverse on the same family and slice.
TEST_F(Kernels, EachPieceThenItsInverseReturnsTheMatrix) {
  for (int nt = 1; nt <= b.ltrot; ++nt)
    for (int nf = 1; nf <= b.nfam; ++nf) {
      SCOPED_TRACE("nt=" + std::to_string(nt) + " nf=" + std::to_string(nf));
      const CMat R_0 = R0(), L_0 = L0();
      CMat R = R_0, L = L_0;
      mmuur(b, R, nf, nt, KernelStep::hubbard);
      mmuurm1(b, R, nf, nt, KernelStep::hubbard);
      mmuul(b, L, nf, nt, KernelStep::hubbard);
      mmuulm1(b, L, nf, nt, KernelStep::hubbard);
      EXPECT_LE(max_abs_diff(R, R_0), tol(R_0));
      EXPECT_LE(max_abs_diff(L, L_0), tol(L_0));

      mmuur(b, R, nf, nt, KernelStep::bond_in);
      mmuur(b, R, nf, nt, KernelStep::bond_out);
      mmuurm1(b, R, nf, nt, KernelStep::bond_in);
      mmuurm1(b, R, nf, nt, KernelStep::bond_out);
      mmuul(b, L, nf, nt, KernelStep::bond_in);
      mmuul(b, L, nf, nt, KernelStep::bond_out);
      mmuulm1(b, L, nf, nt, KernelStep::bond_in);
      mmuulm1(b, L, nf, nt, KernelStep::bond_out);
      EXPECT_LE(max_abs_diff(R, R_0), tol(R_0));
      EXPECT_LE(max_abs_diff(L, L_0), tol(L_0));
    }
  const CMat R_0 = R0(), L_0 = L0();
  CMat R = R_0, L = L_0;
  mmthr(b, R, w);
  mmthrm1(b, R, w);
  mmthl(b, L, w);
  mmthlm1(b, L, w);
  EXPECT_LE(max_abs_diff(R, R_0), tol(R_0, 256));
  EXPECT_LE(max_abs_diff(L, L_0), tol(L_0, 256));
}

// Between the two halves of a family the overlap L R is unchanged in both directions of motion.
TEST_F(Kernels, RotatedBondBasisKeepsTheOverlap) {
  for (int nf = 1; nf <= b.nfam; ++nf) {
    SCOPED_TRACE("nf=" + std::to_string(nf));
    const CMat R_0 = R0(), L_0 = L0();
    const CMat LR = matmul(L_0, R_0);
    CMat R = R_0, L = L_0;
    mmuur(b, R, nf, 2, KernelStep::bond_in);  // forward: D V^+ on R, V D^-1 on L
    mmuulm1(b, L, nf, 2, KernelStep::bond_in);
    EXPECT_LE(max_abs_diff(matmul(L, R), LR), tol(LR, 256));
    R = R_0;
    L = L_0;
    mmuurm1(b, R, nf, 2, KernelStep::bond_in);  // backward: V^+ on R, V on L
    mmuul(b, L, nf, 2, KernelStep::bond_in);
    EXPECT_LE(max_abs_diff(matmul(L, R), LR), tol(LR, 256));
  }
}

// The hopping products with a non-square state, and a buffer that is reused, not reallocated,
// when a smaller state follows a larger one.
TEST_F(Kernels, HoppingPiecesAreProductsWithThePropagators) {
  const CMat Rbig = random_cmat(b.ndim, ne + 3, 17u);
  CMat A = Rbig;
  mmthr(b, A, w);
  const CMat ref_big = matmul(b.urt_tot, Rbig);
  EXPECT_LE(max_abs_diff(A, ref_big), tol(ref_big));
  const cplx* storage = w.buf.data();

  struct Case {
    const char* name;
    Hop k;
    bool right;
    const CMat* E;
  };
  const Case cases[] = {{"mmthr", mmthr, true, &b.urt_tot},
                        {"mmthrm1", mmthrm1, true, &b.urtm1_tot},
                        {"mmthl", mmthl, false, &b.urt_tot},
                        {"mmthlm1", mmthlm1, false, &b.urtm1_tot}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMat X = c.right ? R0() : L0();
    const CMat ref = c.right ? matmul(*c.E, X) : matmul(X, *c.E);
    c.k(b, X, w);
    EXPECT_LE(max_abs_diff(X, ref), tol(ref));
  }
  EXPECT_EQ(w.buf.data(), storage);
}

// The real hopping products (the propagators' real copies, used by the runs) split a state into
// its real and imaginary parts and merge the products back; on 3 x 3 cells (ndim = 18) the
// widths give ndim x width counts of every residue mod 4. E is real and non-symmetric, so a
// transposed operand shows.
TEST_F(Kernels, RealHoppingProductsOnStatesOfEveryWidth) {
  TinyParams p;
  p.nlx = p.nly = 3;
  make_state(b, p, /*model=*/false);
  const int ndim = b.ndim;
  const CMat Ec = random_cmat(ndim, ndim, 31u), Fc = random_cmat(ndim, ndim, 32u);
  b.urt_re = DMat(ndim, ndim);
  b.urtm1_re = DMat(ndim, ndim);
  for (std::size_t k = 0; k < Ec.size(); ++k) {
    b.urt_tot.data()[k] = b.urt_re.data()[k] = Ec.data()[k].real();
    b.urtm1_tot.data()[k] = b.urtm1_re.data()[k] = Fc.data()[k].real();
  }
  const struct {
    const char* name;
    Hop k;
    bool right;
    const CMat* E;
  } cases[] = {{"mmthr", mmthr, true, &b.urt_tot},
               {"mmthrm1", mmthrm1, true, &b.urtm1_tot},
               {"mmthl", mmthl, false, &b.urt_tot},
               {"mmthlm1", mmthlm1, false, &b.urtm1_tot}};
  for (int width : {1, 2, 3, 4})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      CMat A = c.right ? random_cmat(ndim, width, 40u + width) : random_cmat(width, ndim, 50u);
      const CMat ref = c.right ? matmul(*c.E, A) : matmul(A, *c.E);
      c.k(b, A, w);
      EXPECT_LE(max_abs_diff(A, ref), tol(ref, 4 * ndim));
    }
}

// Couplings at the threshold switch their pieces off, each independently of the other; the
// field constants stay those of U = 4, J = 0.5, so a missing check would change A.
TEST_F(Kernels, CouplingThresholdsAndUnknownStepsLeaveTheMatrixAlone) {
  const Kernel kernels[] = {mmuur, mmuurm1, mmuul, mmuulm1};
  const bool right[] = {true, true, false, false};
  const auto unchanged = [&](KernelStep step) {
    for (int k = 0; k < 4; ++k) {
      const CMat A0 = right[k] ? R0() : L0();
      CMat A = A0;
      kernels[k](b, A, 2, 3, step);
      if (!(A == A0)) return false;
    }
    return true;
  };

  for (int step : {0, 4, -1, 5})
    EXPECT_TRUE(unchanged(static_cast<KernelStep>(step))) << "step " << step;
  EXPECT_FALSE(unchanged(KernelStep::bond_out));
  EXPECT_FALSE(unchanged(KernelStep::bond_in));
  EXPECT_FALSE(unchanged(KernelStep::hubbard));

  b.rj = b.zero;
  EXPECT_TRUE(unchanged(KernelStep::bond_out));
  EXPECT_TRUE(unchanged(KernelStep::bond_in));
  EXPECT_FALSE(unchanged(KernelStep::hubbard));
  b.rj = 0.5;

  for (double u : {b.zero, -b.zero, 0.0}) {
    b.rhub = u;
    EXPECT_TRUE(unchanged(KernelStep::hubbard)) << "rhub " << u;
    EXPECT_FALSE(unchanged(KernelStep::bond_out));
  }
  b.rhub = -2 * b.zero;
  EXPECT_FALSE(unchanged(KernelStep::hubbard));
}

// Repulsive U: the Hubbard factors are phases, so row norms of R and column norms of L stay.
// Attractive U: every row (column) is scaled by the real exp(eta(l) sqrt(dtau |U| / N)).
TEST_F(Kernels, HubbardStepPhasesForRepulsiveRealFactorsForAttractive) {
  const int nt = 3;
  const CMat R_0 = R0(), L_0 = L0();
  const auto row_norm = [](const CMat& A, int i) {
    double s = 0;
    for (int j = 1; j <= A.cols(); ++j) s += std::norm(A(i, j));
    return std::sqrt(s);
  };
  const auto col_norm = [](const CMat& A, int j) {
    double s = 0;
    for (int i = 1; i <= A.rows(); ++i) s += std::norm(A(i, j));
    return std::sqrt(s);
  };
  CMat R = R_0, L = L_0;
  mmuur(b, R, 1, nt, KernelStep::hubbard);
  mmuul(b, L, 1, nt, KernelStep::hubbard);
  EXPECT_GT(max_abs_diff(R, R_0), 0.1);
  for (int i = 1; i <= b.ndim; ++i) {
    EXPECT_NEAR(row_norm(R, i), row_norm(R_0, i), 8 * eps * row_norm(R_0, i)) << "row " << i;
    EXPECT_NEAR(col_norm(L, i), col_norm(L_0, i), 8 * eps * col_norm(L_0, i)) << "column " << i;
  }

  b.rhub = -3.0;
  salph(b);
  const double a = std::sqrt(b.dtau * 3.0 / b.n_sun);
  Kernel kernels[] = {mmuur, mmuurm1, mmuul, mmuulm1};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("kernel " + std::to_string(k));
    const bool on_r = k < 2, inverse = k % 2 == 1;
    const CMat A0 = on_r ? R_0 : L_0;
    CMat A = A0;
    kernels[k](b, A, 1, nt, KernelStep::hubbard);
    for (int j = 1; j <= A.cols(); ++j)
      for (int i = 1; i <= A.rows(); ++i) {
        const int site = on_r ? i : j;
        const double f = std::exp((inverse ? -a : a) * b.etal(b.nsigl_u(site, nt)));
        const cplx ratio = A(i, j) / A0(i, j);
        EXPECT_NEAR(ratio.real(), f, 8 * eps * f);
        EXPECT_NEAR(ratio.imag(), 0.0, 8 * eps * f);
      }
  }
}

// The series products (hop = 1) against the dense propagators of the same T: bond shifts
// (twistx) that make every bond different, a lattice one cell long (a pair met twice: two
// distinct neighbours), a dtau whose series needs several steps, no hopping at all, and widths
// that leave a partial tile (16 values per site in a tile).
TEST(SeriesHopping, ProductsMatchTheDensePropagators) {
  const struct {
    int nlx, nly;
    double beta, rt1, twistx;
    int ltrot;
  } cases[] = {
      {3, 4, 1.0, 1.0, 0.3, 10},  // dtau t = 0.1: one step
      {3, 4, 4.0, 1.0, 0.3, 4},   // dtau t = 1: steps of dtau/7
      {2, 3, 1.0, 1.0, 0.3, 10},
      {1, 3, 1.0, 1.0, 0.3, 10},  // one cell long
      {3, 3, 1.0, 0.0, 0.0, 10},  // no hopping: exp = 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nlx " + std::to_string(c.nlx) + " nly " + std::to_string(c.nly) + " dtau " +
                 std::to_string(c.beta / c.ltrot) + " t " + std::to_string(c.rt1));
    TinyParams p;
    p.nlx = c.nlx;
    p.nly = c.nly;
    p.beta = c.beta;
    p.ltrot = c.ltrot;
    p.nwrap = 2;
    p.rt1 = c.rt1;
    p.twistx = c.twistx;
    Blockc b;
    make_state(b, p);
    b.hop = 1;
    sthop(b);  // the series table beside the kept complex propagators
    ASSERT_GE(b.hop_steps, 1);
    if (c.rt1 == 0) {
      EXPECT_EQ(b.hop_terms, 0);
    }
    const struct {
      const char* name;
      Hop k;
      bool right;
      const CMat* E;
    } hops[] = {{"mmthr", mmthr, true, &b.urt_tot},
                {"mmthrm1", mmthrm1, true, &b.urtm1_tot},
                {"mmthl", mmthl, false, &b.urt_tot},
                {"mmthlm1", mmthlm1, false, &b.urtm1_tot}};
    HopWork w;
    for (int width : {1, 7, 130}) {
      for (const auto& h : hops) {
        SCOPED_TRACE(std::string(h.name) + " width " + std::to_string(width));
        CMat A = h.right ? random_cmat(b.ndim, width, 60u + width)
                         : random_cmat(width, b.ndim, 70u + width);
        const CMat ref = h.right ? matmul(*h.E, A) : matmul(A, *h.E);
        h.k(b, A, w);
        EXPECT_LE(max_abs_diff(A, ref), 64 * eps * max_abs(ref));
      }
    }
  }
}
