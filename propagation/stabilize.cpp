// Re-orthonormalisation of the projector states through the UDV decomposition, and the equal-time
// Green function from UL, UR and (UL UR)^-1.
#include "propagation/stabilize.hpp"

#include <cassert>
#include <utility>

#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

void ortho(CMat& A, int check) {
  const int r = A.rows(), c = A.cols();
  CMat U, V;
  CVec D;
  if (r > c) {
    // A = U diag(D) V; keeping U drops the scales (diag(D) V)^-1 but not the column space.
    udv_c(A, U, D, V, check);
    A = std::move(U);
    return;
  }
  // Rows: decompose the plain transpose, A^T = U diag(D) V, so A = (V^T diag(D)) U^T.
  CMat T(c, r);
  transpose(r, c, A.data(), A.ld(), T.data(), T.ld());
  udv_c(T, U, D, V, check);
  transpose(c, r, U.data(), U.ld(), A.data(), A.ld());
}

void green_parts(const CMat& one, const CMat& UL, const CMat& UR, const CMat& ULRINV, CMat& T,
                 CMat& G, CMat& Gc) {
  const int ndim = UR.rows(), ne = UR.cols();
  assert(T.rows() == ndim && T.cols() == ne && Gc.rows() == ndim && Gc.cols() == ndim);
  // T = UR ULRINV
  blas::gemm('N', 'N', ndim, ne, ne, 1.0, UR.data(), UR.ld(), ULRINV.data(), ULRINV.ld(), 0.0,
             T.data(), T.ld());
  // G = one - T UL
  G = one;
  blas::gemm('N', 'N', ndim, ndim, ne, -1.0, T.data(), T.ld(), UL.data(), UL.ld(), 1.0, G.data(),
             G.ld());
  // Gc(i,j) = one(i,j) - G(j,i), plain transpose
  for (int j = 1; j <= ndim; ++j)
    for (int i = 1; i <= ndim; ++i) Gc(i, j) = one(i, j) - G(j, i);
}

void green_rows(const CMat& UL, const CMat& UR, const CMat& ULRINV, const std::vector<int>& rows,
                CMat& urs, CMat& t, CMat& g) {
  const int k = static_cast<int>(rows.size()), ne = UR.cols(), ndim = UR.rows();
  assert(urs.rows() == k && t.rows() == k && g.rows() == k && g.cols() == ndim);
  for (int c = 1; c <= ne; ++c)
    for (int m = 0; m < k; ++m) urs(m + 1, c) = UR(rows[static_cast<std::size_t>(m)], c);
  // t = UR(S, :) ULRINV
  blas::gemm('N', 'N', k, ne, ne, 1.0, urs.data(), urs.ld(), ULRINV.data(), ULRINV.ld(), 0.0,
             t.data(), t.ld());
  // g = delta(S, :) - t UL
  g.fill(cplx(0, 0));
  for (int m = 0; m < k; ++m) g(m + 1, rows[static_cast<std::size_t>(m)]) = 1.0;
  blas::gemm('N', 'N', k, ndim, ne, -1.0, t.data(), t.ld(), UL.data(), UL.ld(), 1.0, g.data(),
             g.ld());
}

void calcgr(Blockc& b, const CMat& UL, const CMat& UR, const CMat& ULRINV) {
  CMat T(b.ndim, b.ne);
  green_parts(b.zkron, UL, UR, ULRINV, T, b.grup, b.grupc);
}

}  // namespace pqmc
