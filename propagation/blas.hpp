// The only declarations of the Fortran BLAS/LAPACK routines used (gfortran calling convention:
// every argument by pointer, hidden string lengths appended).
#pragma once

#include <complex>
#include <cstddef>

extern "C" {
using pqmc_fstrlen = std::size_t;

void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc, pqmc_fstrlen, pqmc_fstrlen);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, pqmc_fstrlen, pqmc_fstrlen);
void zgemv_(const char* trans, const int* m, const int* n, const std::complex<double>* alpha,
            const std::complex<double>* a, const int* lda, const std::complex<double>* x,
            const int* incx, const std::complex<double>* beta, std::complex<double>* y,
            const int* incy, pqmc_fstrlen);
void zgeru_(const int* m, const int* n, const std::complex<double>* alpha,
            const std::complex<double>* x, const int* incx, const std::complex<double>* y,
            const int* incy, std::complex<double>* a, const int* lda);
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
             int* info);
void zgetrs_(const char* trans, const int* n, const int* nrhs, const std::complex<double>* a,
             const int* lda, const int* ipiv, std::complex<double>* b, const int* ldb, int* info,
             pqmc_fstrlen);
void zgetri_(const int* n, std::complex<double>* a, const int* lda, const int* ipiv,
             std::complex<double>* work, const int* lwork, int* info);
void zgeqrf_(const int* m, const int* n, std::complex<double>* a, const int* lda,
             std::complex<double>* tau, std::complex<double>* work, const int* lwork, int* info);
void zungqr_(const int* m, const int* n, const int* k, std::complex<double>* a, const int* lda,
             const std::complex<double>* tau, std::complex<double>* work, const int* lwork,
             int* info);
// OpenBLAS's own queries: its threads, and how it runs them (0 serial, 1 its own pthreads, 2 on
// OpenMP's threads).
int openblas_get_num_threads(void);
int openblas_get_parallel(void);
void zheev_(const char* jobz, const char* uplo, const int* n, std::complex<double>* a,
            const int* lda, double* w, std::complex<double>* work, const int* lwork, double* rwork,
            int* info, pqmc_fstrlen, pqmc_fstrlen);
}

namespace pqmc::blas {

using cplx = std::complex<double>;

// C <- alpha op(A) op(B) + beta C on raw column-major blocks; op is 'N', 'T' or 'C'.
inline void gemm(char ta, char tb, int m, int n, int k, cplx alpha, const cplx* a, int lda,
                 const cplx* b, int ldb, cplx beta, cplx* c, int ldc) {
  // An empty C needs no work, and its leading dimension of 0 would be an illegal argument to BLAS.
  // k = 0 still goes through, because C must then be scaled by beta.
  if (m == 0 || n == 0) return;
  zgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void dgemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda,
                  const double* b, int ldb, double beta, double* c, int ldc) {
  if (m == 0 || n == 0) return;
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemv(char t, int m, int n, cplx alpha, const cplx* a, int lda, const cplx* x, int incx,
                 cplx beta, cplx* y, int incy) {
  // m and n are the shape of A before op, so y has m entries for 'N' but n for 'T' and 'C'.
  if (m == 0 || n == 0) return;
  zgemv_(&t, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1);
}
inline void geru(int m, int n, cplx alpha, const cplx* x, int incx, const cplx* y, int incy,
                 cplx* a, int lda) {
  if (m == 0 || n == 0) return;
  zgeru_(&m, &n, &alpha, x, &incx, y, &incy, a, &lda);
}

// Threads of the BLAS's own pool: more than one only when OpenBLAS runs pthreads of its own
// (Debian's default build), whose workers keep spinning between calls.
inline int own_pool_threads() {
  return openblas_get_parallel() == 1 ? openblas_get_num_threads() : 1;
}

}  // namespace pqmc::blas
