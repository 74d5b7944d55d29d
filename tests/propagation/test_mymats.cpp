// Matrix toolkit: products, the tiled transpose, inverse with determinant record, UDV
// decomposition (normalisation and sign rule) and Hermitian eigen-decomposition with its
// dimension checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "core/error.hpp"
#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

CMat eye(int n) {
  CMat I(n, n);
  for (int i = 1; i <= n; ++i) I(i, i) = 1.0;
  return I;
}

CMat udv_product(const CMat& U, const CVec& D, const CMat& V) {
  CMat DV = V;
  for (int j = 1; j <= V.cols(); ++j)
    for (int i = 1; i <= V.rows(); ++i) DV(i, j) *= D(i);
  return matmul(U, DV);
}

// The plain Householder QR of A, straight from LAPACK: Q (m x n) and R (n x n).
void plain_qr(const CMat& A, CMat& Q, CMat& R) {
  const int m = A.rows(), n = A.cols(), lda = A.ld();
  CMat T = A;
  std::vector<cplx> tau(n), work(64 * n);
  int lwork = static_cast<int>(work.size()), info = 0;
  zgeqrf_(&m, &n, T.data(), &lda, tau.data(), work.data(), &lwork, &info);
  ASSERT_EQ(info, 0);
  R = CMat(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) R(i, j) = T(i, j);
  zungqr_(&m, &n, &n, T.data(), &lda, tau.data(), work.data(), &lwork, &info);
  ASSERT_EQ(info, 0);
  Q = T;
}

int negative_diagonals(const CMat& R) {
  int count = 0;
  for (int i = 1; i <= R.rows(); ++i) count += R(i, i).real() < 0;
  return count;
}

std::string diag_i_message(int ar, int ac, int nw, int ur, int uc) {
  CMat A(ar, ac), U(ur, uc);
  DVec W(nw);
  try {
    diag_i(A, U, W);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::numeric);
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(MmultC, NonSquareProductOverwritesC) {
  const CMat A = random_cmat(2, 3, 1u), B = random_cmat(3, 4, 2u);
  CMat C(2, 4);
  C.fill(cplx(9, 9));
  mmult_c(C, A, B);
  const CMat ref = matmul(A, B);
  EXPECT_LE(max_abs_diff(C, ref), 16 * eps);
}

// The tiled transpose on shapes across its tile edges (1, a tile less one, a tile and a part, a
// row or a column) and on sub-blocks of larger matrices: every entry exactly in place, and the
// destination's rows beyond the block untouched.
TEST(Transpose, ExactOnTileEdgesAndSubBlocks) {
  const int shapes[][2] = {{1, 1}, {1, 40}, {40, 1}, {15, 17}, {16, 16}, {37, 50}, {72, 36}};
  for (const auto& sh : shapes) {
    const int r = sh[0], c = sh[1];
    const CMat A = random_cmat(r + 3, c, 7u);  // the block is rows 1..r: ldf = r + 3
    CMat B(c + 5, r);                          // to rows 1..c: ldt = c + 5
    B.fill(cplx(9, 9));
    transpose(r, c, A.data(), A.ld(), B.data(), B.ld());
    for (int j = 1; j <= r; ++j)
      for (int i = 1; i <= c + 5; ++i) {
        const cplx want = i <= c ? A(j, i) : cplx(9, 9);
        ASSERT_EQ(B(i, j), want) << r << " x " << c << " at (" << i << ", " << j << ")";
      }
  }
}

// Normalisation of the triple on tall and square shapes: orthonormal U, real non-negative D,
// upper triangular V with a +-1 diagonal of product +1, U D V = A.
TEST(UdvC, TripleIsNormalisedAndReproducesA) {
  const int shapes[][2] = {{7, 4}, {9, 2}, {6, 1}, {5, 5}, {3, 3}};
  unsigned seed = 20;
  for (const auto& s : shapes) {
    const int m = s[0], n = s[1];
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const CMat A = random_cmat(m, n, ++seed);
    CMat U, V;
    CVec D;
    udv_c(A, U, D, V, 0);
    ASSERT_EQ(U.rows(), m);
    ASSERT_EQ(U.cols(), n);
    ASSERT_EQ(D.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(V.rows(), n);
    ASSERT_EQ(V.cols(), n);
    EXPECT_LE(max_abs_diff(matmul(adjoint(U), U), eye(n)), 32 * eps);
    if (m == n) {
      EXPECT_LE(max_abs_diff(matmul(U, adjoint(U)), eye(n)), 32 * eps);
    }
    double sign = 1;
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(D(i).imag(), 0.0);
      EXPECT_GE(D(i).real(), 0.0);
      EXPECT_EQ(std::abs(V(i, i).real()), 1.0);
      EXPECT_EQ(V(i, i).imag(), 0.0);
      sign *= V(i, i).real();
      for (int k = i + 1; k <= n; ++k) EXPECT_EQ(V(k, i), cplx(0, 0));
    }
    EXPECT_EQ(sign, 1.0);
    EXPECT_LE(max_abs_diff(udv_product(U, D, V), A), 64 * eps * max_abs(A));
  }
}

// An odd number of negative R diagonal entries: U's first column and V's first row are negated
// relative to the plain QR factors; everything else is Q and R scaled row by row.
TEST(UdvC, SignRuleAgainstThePlainQr) {
  for (bool want_odd : {true, false}) {
    SCOPED_TRACE(want_odd ? "odd" : "even");
    CMat A = random_cmat(8, 5, 31u), Q, R;
    plain_qr(A, Q, R);
    if ((negative_diagonals(R) % 2 == 1) != want_odd) {
      // Negating column 1 of A flips the sign of R(1,1) only (same reflector).
      for (int i = 1; i <= 8; ++i) A(i, 1) = -A(i, 1);
      plain_qr(A, Q, R);
    }
    ASSERT_EQ(negative_diagonals(R) % 2 == 1, want_odd);
    CMat U, V;
    CVec D;
    udv_c(A, U, D, V, 0);
    const double s1 = want_odd ? -1.0 : 1.0;
    for (int j = 1; j <= 5; ++j) {
      const double sj = j == 1 ? s1 : 1.0;
      for (int i = 1; i <= 8; ++i) EXPECT_NEAR(std::abs(U(i, j) - sj * Q(i, j)), 0.0, 4 * eps);
      EXPECT_NEAR(D(j).real(), std::abs(R(j, j).real()), 4 * eps * D(j).real());
      for (int k = j; k <= 5; ++k) {
        const double si = j == 1 ? s1 : 1.0;
        const cplx ref = si * R(j, k) / std::abs(R(j, j).real());
        EXPECT_NEAR(std::abs(V(j, k) - ref), 0.0, 4 * eps * std::abs(ref) + 4 * eps);
      }
    }
    EXPECT_LE(max_abs_diff(udv_product(U, D, V), A), 64 * eps * max_abs(A));
  }
}

// Orthonormal columns (Fourier vectors, built without the code under test): D = 1 and U = A up
// to the sign of each column.
TEST(UdvC, OrthonormalInputGivesUnitD) {
  const int m = 10, n = 4;
  CMat A(m, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= m; ++i)
      A(i, j) = std::polar(1.0 / std::sqrt(double(m)), 2 * std::numbers::pi * (i - 1) * j / m);
  CMat U, V;
  CVec D;
  udv_c(A, U, D, V, 0);
  for (int j = 1; j <= n; ++j) {
    EXPECT_NEAR(D(j).real(), 1.0, 16 * eps);
    double dp = 0, dm = 0;
    for (int i = 1; i <= m; ++i) {
      dp = std::max(dp, std::abs(U(i, j) - A(i, j)));
      dm = std::max(dm, std::abs(U(i, j) + A(i, j)));
    }
    EXPECT_LE(std::min(dp, dm), 16 * eps) << "column " << j;
  }
}

TEST(UdvC, CheckFlagPrintsTheReconstructionError) {
  const CMat A = random_cmat(6, 3, 41u);
  CMat U, V;
  CVec D;
  ::testing::internal::CaptureStdout();
  udv_c(A, U, D, V, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  udv_c(A, U, D, V, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto at = out.find("Accuracy, ortho: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line
  const double err = std::stod(out.substr(at + 17));
  EXPECT_GE(err, 0.0);
  EXPECT_LE(err, 64 * eps);
}

// Diagonal input: eigenvalues ascending, eigenvectors unit vectors up to a phase.
TEST(DiagI, DiagonalInputSortedAscending) {
  const double d[] = {3.0, -1.0, 2.0, 0.5};
  const int where[] = {2, 4, 3, 1};  // row of the unit vector of the m-th eigenvalue
  CMat A(4, 4), U(4, 4);
  for (int i = 1; i <= 4; ++i) A(i, i) = d[i - 1];
  DVec W(4);
  diag_i(A, U, W);
  const double sorted[] = {-1.0, 0.5, 2.0, 3.0};
  for (int m = 1; m <= 4; ++m) {
    EXPECT_NEAR(W(m), sorted[m - 1], 8 * eps);
    for (int i = 1; i <= 4; ++i)
      EXPECT_NEAR(std::abs(U(i, m)), i == where[m - 1] ? 1.0 : 0.0, 8 * eps) << i << "," << m;
  }
}

// A general Hermitian matrix given only by its lower triangle and the real part of its
// diagonal (garbage elsewhere): A U = U diag(W), U unitary, W ascending.
TEST(DiagI, HermitianFromTheLowerTriangle) {
  const int n = 6;
  const CMat X = random_cmat(n, n, 51u);
  CMat H(n, n), A(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      H(i, j) = i > j ? X(i, j) : (i < j ? std::conj(X(j, i)) : cplx(X(i, i).real(), 0));
      A(i, j) = i > j ? X(i, j) : (i < j ? cplx(99, -99) : cplx(X(i, i).real(), 5));
    }
  CMat U(n, n);
  DVec W(n);
  diag_i(A, U, W);
  for (int m = 2; m <= n; ++m) EXPECT_LE(W(m - 1), W(m));
  EXPECT_LE(max_abs_diff(matmul(adjoint(U), U), eye(n)), 64 * eps);
  CMat UW = U;
  for (int m = 1; m <= n; ++m)
    for (int i = 1; i <= n; ++i) UW(i, m) *= W(m);
  EXPECT_LE(max_abs_diff(matmul(H, U), UW), 64 * eps * n);
}

// Dimension checks, in their order: the first failing one names itself.
TEST(DiagI, DimensionMessages) {
  struct Case {
    int ar, ac, nw, ur, uc;
    const char* message;
  };
  const Case cases[] = {
      {3, 4, 2, 2, 2, "Error in matrix dimension DIAG_I"},  // also every other extent wrong
      {3, 4, 3, 3, 3, "Error in matrix dimension DIAG_I"},
      {3, 3, 4, 3, 3, "Error 1 in matrix dimension DIAG_I"},
      {3, 3, 2, 2, 2, "Error 1 in matrix dimension DIAG_I"},
      {3, 3, 3, 2, 3, "Error 2 in matrix dimension DIAG_I"},
      {3, 3, 3, 2, 4, "Error 2 in matrix dimension DIAG_I"},
      {3, 3, 3, 3, 4, "Error 3 in matrix dimension DIAG_I"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diag_i_message(c.ar, c.ac, c.nw, c.ur, c.uc), c.message)
        << c.ar << "x" << c.ac << " W " << c.nw << " U " << c.ur << "x" << c.uc;
  CMat A(3, 4), U(3, 3);
  DVec W(3);
  EXPECT_THROW(diag_i(A, U, W), Error);
}

// Determinant records of small matrices with exactly representable results, including the
// mantissa boundaries 1 and 10, a row interchange and a complex determinant.
TEST(InvC1, DeterminantRecordsAndInverses) {
  struct Case {
    cplx a11, a12, a21, a22;
    cplx m;
    double e;
  };
  const Case cases[] = {
      {1, 0, 0, 1, 1, 0},                // identity
      {20, 0, 0, 30, 6, 2},              // 6 * 10^2
      {2, 0, 0, 5, 1, 1},                // 10 = 1 * 10^1
      {0.5, 0, 0, 0.25, 1.25, -1},       // 0.125
      {0, 3, 4, 0, -1.2, 1},             // -12 (one interchange)
      {-4, 0, 0, {0, 0.5}, {0, -2}, 0},  // -2i
  };
  for (const Case& c : cases) {
    CMat A(2, 2), Ainv;
    A(1, 1) = c.a11;
    A(1, 2) = c.a12;
    A(2, 1) = c.a21;
    A(2, 2) = c.a22;
    DetRecord det;
    inv_c1(A, Ainv, det);
    EXPECT_EQ(det[0], c.m) << "A = " << A(1, 1) << A(1, 2) << A(2, 1) << A(2, 2);
    EXPECT_EQ(det[1], cplx(c.e, 0));
    EXPECT_LE(max_abs_diff(matmul(A, Ainv), eye(2)), 4 * eps);
  }
  CMat Ainv;
  DetRecord det;
  inv_c1(eye(4), Ainv, det);
  EXPECT_TRUE(Ainv == eye(4));
}

// A = P L U with a row swap P, unit lower L and upper U of known diagonal: det(A) = -prod U(i,i).
// The record must be normalised and the inverse must invert A.
TEST(InvC1, GeneralMatrixInverseAndDeterminant) {
  const int n = 5;
  const cplx d[] = {{0, 0.5}, {0.02, 0}, {7, -1}, {-5, 5}, {0.3, 0.1}};
  const CMat X = random_cmat(n, n, 61u);
  CMat Lo = eye(n), Up(n, n), P(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      if (i > j) Lo(i, j) = X(i, j);
      if (i < j) Up(i, j) = X(i, j);
    }
  for (int i = 1; i <= n; ++i) Up(i, i) = d[i - 1];
  const int perm[] = {3, 2, 1, 4, 5};  // one interchange
  for (int i = 1; i <= n; ++i) P(i, perm[i - 1]) = 1.0;
  const CMat A = matmul(P, matmul(Lo, Up));
  cplx det_ref = -1.0;
  for (const cplx& x : d) det_ref *= x;

  CMat Ainv;
  DetRecord det;
  inv_c1(A, Ainv, det);
  const double mag = std::abs(det[0].real()) + std::abs(det[0].imag());
  EXPECT_GE(mag, 1.0);
  EXPECT_LT(mag, 10.0);
  EXPECT_EQ(det[1].imag(), 0.0);
  EXPECT_EQ(det[1].real(), std::round(det[1].real()));
  const cplx det_val = det[0] * std::pow(10.0, det[1].real());
  EXPECT_LE(std::abs(det_val - det_ref), 1e3 * eps * std::abs(det_ref));
  EXPECT_LE(max_abs_diff(matmul(A, Ainv), eye(n)), 1e4 * eps);
  EXPECT_LE(max_abs_diff(matmul(Ainv, A), eye(n)), 1e4 * eps);
}

// An exactly singular matrix stops the run with a message instead of returning non-finite
// numbers.
TEST(InvC1, SingularMatrixStops) {
  CMat A = random_cmat(3, 3, 71u);
  for (int i = 1; i <= 3; ++i) A(i, 3) = 0.0;
  CMat Ainv;
  DetRecord det;
  EXPECT_THROW(inv_c1(A, Ainv, det), Error);
}
