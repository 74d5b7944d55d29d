// Whole-matrix wrappers over BLAS/LAPACK; every LAPACK failure stops the run with one line.
#include "propagation/mymats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

namespace {
// The 1-norm |Re z| + |Im z| needs no square root and is the size in which DetRecord states the
// range of its mantissa.
double cabs1(cplx z) { return std::abs(z.real()) + std::abs(z.imag()); }

// A LAPACK workspace query returns the wanted size as the real part of a complex number; the floor
// of 1 keeps the second call's lwork legal.
int query_lwork(cplx w) { return std::max(1, static_cast<int>(w.real())); }
}  // namespace

void mmult_c(CMat& C, const CMat& A, const CMat& B) {
  // C must have its shape already, since gemm writes into the storage it is given; beta = 0 makes
  // the old contents irrelevant.
  assert(C.rows() == A.rows() && C.cols() == B.cols() && A.cols() == B.rows());
  // C <- A B
  blas::gemm('N', 'N', A.rows(), B.cols(), A.cols(), 1.0, A.data(), A.ld(), B.data(), B.ld(), 0.0,
             C.data(), C.ld());
}

void inv_c1(const CMat& A, CMat& AINV, DetRecord& DET) {
  AINV = A;
  inv_c1(AINV, DET);
}

void inv_c1(CMat& AINV, DetRecord& DET) {
  const int n = AINV.rows();
  if (n == 0) {
    DET = {cplx(1, 0), cplx(0, 0)};
    return;
  }
  std::vector<int> ipiv(n);
  int info = 0;
  const int lda = AINV.ld();
  zgetrf_(&n, &n, AINV.data(), &lda, ipiv.data(), &info);
  if (info < 0) fail_numeric("INV_C1: illegal argument " + std::to_string(-info) + " to zgetrf");

  // det = prod U(i,i) * (-1)^(row interchanges), kept as mantissa * 10^exponent
  cplx m(1, 0);
  double e = 0;
  for (int i = 1; i <= n; ++i) {
    if (ipiv[i - 1] != i) m = -m;
    m *= AINV(i, i);
    if (cabs1(m) == 0) break;
    while (cabs1(m) < 1) m *= 10.0, e -= 1;
    while (cabs1(m) >= 10) m /= 10.0, e += 1;
  }
  if (cabs1(m) == 0) e = 0;
  DET = {m, cplx(e, 0)};
  if (info > 0)
    fail_numeric("INV_C1: singular matrix (zero pivot " + std::to_string(info) +
                 " in the LU factorisation)");

  cplx wq;
  int lwork = -1;
  zgetri_(&n, AINV.data(), &lda, ipiv.data(), &wq, &lwork, &info);
  lwork = query_lwork(wq);
  std::vector<cplx> work(lwork);
  zgetri_(&n, AINV.data(), &lda, ipiv.data(), work.data(), &lwork, &info);
  if (info != 0) fail_numeric("INV_C1: zgetri failed (info = " + std::to_string(info) + ")");
}

namespace {
// Householder QR of the M x N (M >= N) matrix at a (leading dimension lda) in place: R in the
// upper triangle, the reflectors below and in tau. Returns the count of negative Re R(i,i); a
// zero one stops the run.
int householder_qr(cplx* a, int M, int N, int lda, std::vector<cplx>& tau) {
  tau.assign(N, cplx(0));
  int info = 0, lwork = -1;
  cplx wq;
  zgeqrf_(&M, &N, a, &lda, tau.data(), &wq, &lwork, &info);
  lwork = query_lwork(wq);
  std::vector<cplx> work(lwork);
  zgeqrf_(&M, &N, a, &lda, tau.data(), work.data(), &lwork, &info);
  if (info != 0) fail_numeric("UDV_C: zgeqrf failed (info = " + std::to_string(info) + ")");
  int negatives = 0;
  bool zero_diag = false;
  for (int i = 0; i < N; ++i) {
    const double r = a[i + static_cast<std::ptrdiff_t>(i) * lda].real();
    if (r < 0) ++negatives;
    if (r == 0) zero_diag = true;
  }
  if (zero_diag) fail_numeric("UDV_C: rank-deficient matrix (zero diagonal entry of R)");
  return negatives;
}

// a <- the first N columns of Q from the reflectors householder_qr left in a and tau.
void form_q(cplx* a, int M, int N, int lda, const std::vector<cplx>& tau) {
  int info = 0, lwork = -1;
  cplx wq;
  zungqr_(&M, &N, &N, a, &lda, tau.data(), &wq, &lwork, &info);
  lwork = query_lwork(wq);
  std::vector<cplx> work(lwork);
  zungqr_(&M, &N, &N, a, &lda, tau.data(), work.data(), &lwork, &info);
  if (info != 0) fail_numeric("UDV_C: zungqr failed (info = " + std::to_string(info) + ")");
}
}  // namespace

void udv_c(const CMat& A, CMat& U, CVec& D, CMat& V, int check) {
  const int M = A.rows(), N = A.cols();
  assert(M >= N);
  U = CMat(M, N);
  D = CVec(N);
  V = CMat(N, N);
  if (N == 0) return;
  CMat T = A;
  std::vector<cplx> tau;
  const int negatives = householder_qr(T.data(), M, N, T.ld(), tau);
  // V = upper triangle of R
  for (int j = 1; j <= N; ++j)
    for (int i = 1; i <= j; ++i) V(i, j) = T(i, j);
  // U = first N columns of Q
  form_q(T.data(), M, N, T.ld(), tau);
  U = std::move(T);

  // The sign of prod Re R(i,i) goes into the first column of U and row of V.
  if (negatives % 2 == 1) {
    for (int i = 1; i <= M; ++i) U(i, 1) = -U(i, 1);
    for (int j = 1; j <= N; ++j) V(1, j) = -V(1, j);
  }
  for (int i = 1; i <= N; ++i) {
    D(i) = cplx(std::abs(V(i, i).real()), 0.0);
    for (int j = i; j <= N; ++j) V(i, j) /= D(i);
  }

  if (check == 1) {
    double dmax = 0;
    for (int i = 1; i <= M; ++i)
      for (int j = 1; j <= N; ++j) {
        cplx p = 0;
        for (int k = 1; k <= j; ++k) p += U(i, k) * D(k) * V(k, j);
        dmax = std::max(dmax, std::abs(p - A(i, j)));
      }
    std::printf(" Accuracy, ortho: %.17g\n", dmax);
  }
}

void udv_u_c(cplx* a, int M, int N, int lda) {
  assert(M >= N);
  if (N == 0) return;
  std::vector<cplx> tau;
  const int negatives = householder_qr(a, M, N, lda, tau);
  form_q(a, M, N, lda, tau);
  if (negatives % 2 == 1)
    for (int i = 0; i < M; ++i) a[i] = -a[i];
}

void diag_i(const CMat& A, CMat& U, DVec& W) {
  const int n = A.rows();
  if (A.cols() != n) fail_numeric("Error in matrix dimension DIAG_I");
  if (static_cast<int>(W.size()) != n) fail_numeric("Error 1 in matrix dimension DIAG_I");
  if (U.rows() != n) fail_numeric("Error 2 in matrix dimension DIAG_I");
  if (U.cols() != n) fail_numeric("Error 3 in matrix dimension DIAG_I");
  if (n == 0) return;
  // zheev overwrites its input with the eigenvectors: work in U.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) U(i, j) = A(i, j);
  diag_i(U, W);
}

void diag_i(CMat& A, DVec& W) {
  const int n = A.rows();
  if (A.cols() != n) fail_numeric("Error in matrix dimension DIAG_I");
  if (static_cast<int>(W.size()) != n) fail_numeric("Error 1 in matrix dimension DIAG_I");
  if (n == 0) return;
  const int lda = A.ld();
  int info = 0, lwork = -1;
  cplx wq;
  std::vector<double> rwork(std::max(1, 3 * n - 2));
  zheev_("V", "L", &n, A.data(), &lda, W.data(), &wq, &lwork, rwork.data(), &info, 1, 1);
  lwork = query_lwork(wq);
  std::vector<cplx> work(lwork);
  zheev_("V", "L", &n, A.data(), &lda, W.data(), work.data(), &lwork, rwork.data(), &info, 1, 1);
  if (info != 0)
    fail_numeric("DIAG_I: eigen-solver zheev failed (info = " + std::to_string(info) + ")");
}

void transpose(int r, int c, const cplx* from, std::ptrdiff_t ldf, cplx* to, std::ptrdiff_t ldt) {
  // 16 x 16 complex values are 4 KiB: a tile of each side fits in L1 with room to spare.
  constexpr int tile = 16;
  for (int j0 = 0; j0 < c; j0 += tile) {
    const int j1 = std::min(j0 + tile, c);
    for (int i0 = 0; i0 < r; i0 += tile) {
      const int i1 = std::min(i0 + tile, r);
      for (int j = j0; j < j1; ++j) {
        const cplx* f = from + static_cast<std::ptrdiff_t>(j) * ldf;
        cplx* t = to + j;
        for (int i = i0; i < i1; ++i) t[static_cast<std::ptrdiff_t>(i) * ldt] = f[i];
      }
    }
  }
}

}  // namespace pqmc
