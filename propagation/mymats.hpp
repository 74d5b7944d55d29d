// Dense complex linear algebra on whole matrices: products, inverse with determinant, QR-based
// UDV decomposition and Hermitian eigen-decomposition. Dimensions come from the arguments.
#pragma once

#include <array>
#include <cstddef>

#include "core/array.hpp"

namespace pqmc {

// Determinant record (m, e): det = m * 10^Re(e), Re(e) whole, 1 <= |Re m| + |Im m| < 10 (m = 0
// for a zero determinant).
using DetRecord = std::array<cplx, 2>;

void mmult_c(CMat& C, const CMat& A, const CMat& B);  // C = A B (C must not alias A or B)
void inv_c1(const CMat& A, CMat& AINV, DetRecord& DET);  // AINV = A^-1 and det(A) by LU
void inv_c1(CMat& A, DetRecord& DET);  // the same in place: A <- A^-1
// A (M x N, M >= N) = U diag(D) V: U orthonormal columns, D real >= 0, V upper triangular with
// diagonal +-1 whose product is +1. check = 1 prints the reconstruction error.
void udv_c(const CMat& A, CMat& U, CVec& D, CMat& V, int check);
// a <- the U of udv_c(a) for the M x N matrix at a (leading dimension lda), in place: the same
// LAPACK calls on the same numbers (so the same bits) without D, V or a copy of a.
void udv_u_c(cplx* a, int M, int N, int lda);
// Hermitian A = U diag(W) U^+, W ascending; reads the lower triangle.
void diag_i(const CMat& A, CMat& U, DVec& W);
// The same in place: A <- U (no second n x n matrix).
void diag_i(CMat& A, DVec& W);
// to(j, i) = from(i, j) for an r x c block (column-major, leading dimensions ldf, ldt; no
// overlap): a plain transpose, exact, walked in square tiles that stay in the L1 cache so that
// neither side is read or written one element per cache line.
void transpose(int r, int c, const cplx* from, std::ptrdiff_t ldf, cplx* to, std::ptrdiff_t ldt);

}  // namespace pqmc
