// Re-orthonormalisation keeps the Green function and orthonormalises; the Green function from
// UL, UR and ULRINV against a dense reference and its exact limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "propagation/mymats.hpp"
#include "propagation/stabilize.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// 2 x 3 cells: ndim = 12 states, `ne` particles.
void tiny_state(Blockc& b, int ne) {
  TinyParams p;
  p.nlx = 2;
  p.nly = 3;
  p.ne = ne;
  make_state(b, p, /*model=*/false);
}

CMat inverse(const CMat& A) {
  CMat Ainv(A.rows(), A.cols());
  DetRecord det;
  inv_c1(A, Ainv, det);
  return Ainv;
}

CMat transpose(const CMat& A) {
  CMat T(A.cols(), A.rows());
  for (int j = 1; j <= A.cols(); ++j)
    for (int i = 1; i <= A.rows(); ++i) T(j, i) = A(i, j);
  return T;
}

CMat eye(int n) {
  CMat I(n, n);
  for (int i = 1; i <= n; ++i) I(i, i) = 1.0;
  return I;
}

// Garbage in the outputs, so that a partial overwrite shows.
void poison(Blockc& b) {
  b.grup.fill(cplx(7, -3));
  b.grupc.fill(cplx(-5, 2));
}

CMat green(Blockc& b, const CMat& UL, const CMat& UR) {
  poison(b);
  calcgr(b, UL, UR, inverse(matmul(UL, UR)));
  return b.grup;
}

// Orthonormal columns without the code under test: the first n columns of the m-point Fourier
// matrix.
CMat fourier_columns(int m, int n) {
  CMat A(m, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= m; ++i)
      A(i, j) = std::polar(1.0 / std::sqrt(double(m)), 2 * std::numbers::pi * (i - 1) * j / m);
  return A;
}

}  // namespace

TEST(Calcgr, MatchesTheDenseFormulaForAnyInputs) {
  Blockc b;
  tiny_state(b, 5);
  const CMat UR = random_cmat(12, 5, 1u), UL = random_cmat(5, 12, 2u), X = random_cmat(5, 5, 3u);
  poison(b);
  calcgr(b, UL, UR, X);  // the formula holds whether or not X inverts UL UR
  CMat ref = matmul(matmul(UR, X), UL);
  for (std::size_t n = 0; n < ref.size(); ++n) ref.data()[n] = -ref.data()[n];
  for (int i = 1; i <= 12; ++i) ref(i, i) += 1.0;
  EXPECT_LE(max_abs_diff(b.grup, ref), 64 * eps * max_abs(ref));
  const CMat refc = eye(12);
  for (int j = 1; j <= 12; ++j)
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(b.grupc(i, j), refc(i, j) - b.grup(j, i));
}

// calcgr keeps T = UR ULRINV in grupc while it forms G: the same bits as green_parts with a T of
// its own, from one particle to the full band (T then fills grupc).
TEST(Calcgr, SameBitsAsGreenParts) {
  for (int ne : {1, 5, 12}) {
    SCOPED_TRACE(::testing::Message() << "ne " << ne);
    Blockc b;
    tiny_state(b, ne);
    const CMat UR = random_cmat(12, ne, 31u), UL = random_cmat(ne, 12, 32u),
               X = random_cmat(ne, ne, 33u);
    CMat T(12, ne), G(12, 12), Gc(12, 12);
    green_parts(UL, UR, X, T, G, Gc);
    poison(b);
    calcgr(b, UL, UR, X);
    EXPECT_TRUE(b.grup == G);
    EXPECT_TRUE(b.grupc == Gc);
  }
}

// UR orthonormal, UL = UR^+, ULRINV = 1: grup = 1 - UR UR^+, grupc = (UR UR^+)^T, tr grupc = ne.
TEST(Calcgr, ProjectorLimit) {
  Blockc b;
  tiny_state(b, 5);
  CMat UR = random_cmat(12, 5, 4u);
  ortho(UR, 0);
  const CMat UL = adjoint(UR), P = matmul(UR, UL);
  poison(b);
  calcgr(b, UL, UR, eye(5));
  CMat one_minus_p = eye(12);
  for (std::size_t n = 0; n < P.size(); ++n) one_minus_p.data()[n] -= P.data()[n];
  EXPECT_LE(max_abs_diff(b.grup, one_minus_p), 64 * eps);
  EXPECT_LE(max_abs_diff(b.grupc, transpose(P)), 64 * eps);
  cplx tr = 0;
  for (int i = 1; i <= 12; ++i) tr += b.grupc(i, i);
  EXPECT_NEAR(tr.real(), 5.0, 64 * eps);
  EXPECT_NEAR(tr.imag(), 0.0, 64 * eps);
}

// Full band: G = 0 and grupc = 1 for any invertible UL, UR; no particles: G = 1, grupc = 0.
TEST(Calcgr, FullAndEmptyBand) {
  Blockc b;
  tiny_state(b, 12);
  const CMat G = green(b, random_cmat(12, 12, 5u), random_cmat(12, 12, 6u));
  EXPECT_LE(max_abs(G), 1e4 * eps);
  EXPECT_LE(max_abs_diff(b.grupc, eye(12)), 1e4 * eps);

  Blockc e;
  tiny_state(e, 0);
  poison(e);
  calcgr(e, CMat(0, 12), CMat(12, 0), CMat(0, 0));
  EXPECT_TRUE(e.grup == eye(12));
  EXPECT_TRUE(e.grupc == CMat(12, 12));
}

// Orthonormalising UR (columns), UL (rows), or a square matrix leaves G as it was and gives
// orthonormal columns or rows.
TEST(Ortho, KeepsTheGreenFunctionAndOrthonormalises) {
  Blockc b;
  tiny_state(b, 5);
  const CMat UR0 = random_cmat(12, 5, 8u), UL0 = random_cmat(5, 12, 9u);
  const CMat G0 = green(b, UL0, UR0);
  const double tol = 1e3 * eps * std::max(1.0, max_abs(G0));

  CMat UR = UR0;
  ortho(UR, 0);
  EXPECT_LE(max_abs_diff(matmul(adjoint(UR), UR), eye(5)), 64 * eps);
  EXPECT_LE(max_abs_diff(green(b, UL0, UR), G0), tol);

  CMat UL = UL0;
  ortho(UL, 0);
  EXPECT_LE(max_abs_diff(matmul(UL, adjoint(UL)), eye(5)), 64 * eps);
  EXPECT_LE(max_abs_diff(green(b, UL, UR0), G0), tol);

  // Square (the row branch): unitary.
  CMat S = random_cmat(5, 5, 10u);
  ortho(S, 0);
  EXPECT_LE(max_abs_diff(matmul(S, adjoint(S)), eye(5)), 64 * eps);
  EXPECT_LE(max_abs_diff(matmul(adjoint(S), S), eye(5)), 64 * eps);

  // Same row space: with orthonormal new rows, old = (old new^+) new exactly when every old row
  // lies in the span of the new ones; likewise for the columns of UR.
  EXPECT_LE(max_abs_diff(matmul(matmul(UL0, adjoint(UL)), UL), UL0), 1e3 * eps * max_abs(UL0));
  EXPECT_LE(max_abs_diff(matmul(UR, matmul(adjoint(UR), UR0)), UR0), 1e3 * eps * max_abs(UR0));
}

// The driver's ortho works in place (the left state in a caller's work area): it must give the
// bits of the U of the full decomposition, for columns, rows and square inputs and for either
// parity of the signs of R's diagonal (negating the first column flips the sign of R(1,1)).
TEST(Ortho, InPlaceGivesTheBitsOfTheFullDecomposition) {
  struct Case {
    int rows, cols;
    bool negate;
  };
  for (const Case c : {Case{12, 5, false}, Case{12, 5, true}, Case{5, 12, false},
                       Case{5, 12, true}, Case{5, 5, false}, Case{5, 5, true}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << (c.negate ? " negated" : ""));
    CMat A0 = random_cmat(c.rows, c.cols, 21u);
    const bool by_rows = c.rows <= c.cols;
    for (int k = 1; k <= (by_rows ? c.cols : c.rows); ++k) {
      cplx& x = by_rows ? A0(1, k) : A0(k, 1);  // the first column of what is decomposed
      if (c.negate) x = -x;
    }
    CMat U, V;
    CVec D;
    udv_c(by_rows ? transpose(A0) : A0, U, D, V, 0);
    const CMat want = by_rows ? transpose(U) : U;

    CMat A = A0;
    ortho(A, 0);
    EXPECT_TRUE(A == want);
    std::vector<cplx> work(A0.size(), cplx(9, -9));
    A = A0;
    ortho(A, 0, work.data());
    EXPECT_TRUE(A == want);
  }
}

// An orthonormal input comes back up to the signs of its columns (of its rows for UL).
TEST(Ortho, OrthonormalInputChangesAtMostSigns) {
  const CMat Q = fourier_columns(12, 5);
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "rows" : "columns");
    const CMat A0 = rows ? transpose(Q) : Q;
    CMat A = A0;
    ortho(A, 0);
    for (int k = 1; k <= 5; ++k) {
      double dplus = 0, dminus = 0;
      for (int n = 1; n <= 12; ++n) {
        const cplx x = rows ? A(k, n) : A(n, k), x0 = rows ? A0(k, n) : A0(n, k);
        dplus = std::max(dplus, std::abs(x - x0));
        dminus = std::max(dminus, std::abs(x + x0));
      }
      EXPECT_LE(std::min(dplus, dminus), 64 * eps) << "vector " << k;
    }
  }
}
