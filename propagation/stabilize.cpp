// Re-orthonormalisation of the projector states through the UDV decomposition, and the equal-time
// Green function from UL, UR and (UL UR)^-1.
#include "propagation/stabilize.hpp"

#include <cassert>
#include <utility>

#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

void ortho(CMat& A, int check, cplx* work) {
  const int r = A.rows(), c = A.cols();
  if (check == 1) {
    // A = U diag(D) V; keeping U drops the scales (diag(D) V)^-1 but not the column space. The
    // full decomposition, for its printed reconstruction error.
    CMat U, V;
    CVec D;
    if (r > c) {
      udv_c(A, U, D, V, check);
      A = std::move(U);
      return;
    }
    CMat T(c, r);
    transpose(r, c, A.data(), A.ld(), T.data(), T.ld());
    udv_c(T, U, D, V, check);
    transpose(c, r, U.data(), U.ld(), A.data(), A.ld());
    return;
  }
  // The U of the decomposition alone, in place: the same numbers without copies of the state.
  if (r > c) {
    udv_u_c(A.data(), r, c, A.ld());
    return;
  }
  // Rows: decompose the plain transpose, A^T = U diag(D) V, so A = (V^T diag(D)) U^T.
  CMat own;
  if (work == nullptr) work = (own = CMat(c, r)).data();
  transpose(r, c, A.data(), A.ld(), work, c);
  udv_u_c(work, c, r, c);
  transpose(c, r, work, c, A.data(), A.ld());
}

namespace {

// G = 1 - T UL and Gc(i,j) = delta_ij - G(j,i) with T = UR ULRINV (ndim x ne, leading dimension
// ldt) in storage of the caller's choosing: it may be Gc's own, which the transpose overwrites
// only once G is complete.
void green_from(const CMat& UL, const CMat& UR, const CMat& ULRINV, cplx* T, int ldt, CMat& G,
                CMat& Gc) {
  const int ndim = UR.rows(), ne = UR.cols();
  assert(G.rows() == ndim && G.cols() == ndim && Gc.rows() == ndim && Gc.cols() == ndim);
  // T = UR ULRINV
  blas::gemm('N', 'N', ndim, ne, ne, 1.0, UR.data(), UR.ld(), ULRINV.data(), ULRINV.ld(), 0.0, T,
             ldt);
  // G = 1 - T UL, on an identity built in place (the same numbers as a copy of one)
  G.fill(cplx(0, 0));
  for (int i = 1; i <= ndim; ++i) G(i, i) = cplx(1, 0);
  blas::gemm('N', 'N', ndim, ndim, ne, -1.0, T, ldt, UL.data(), UL.ld(), 1.0, G.data(), G.ld());
  // Gc(i,j) = delta_ij - G(j,i): the tiled plain transpose, then the subtraction element-wise as
  // (delta - re, 0 - im), so that signed zeros come out as in the complex difference.
  transpose(ndim, ndim, G.data(), G.ld(), Gc.data(), Gc.ld());
  cplx* c = Gc.data();
  const std::ptrdiff_t ld = Gc.ld();
  for (int j = 0; j < ndim; ++j)
    for (int i = 0; i < ndim; ++i) {
      cplx& z = c[i + j * ld];
      z = cplx((i == j ? 1.0 : 0.0) - z.real(), 0.0 - z.imag());
    }
}

}  // namespace

void green_parts(const CMat& UL, const CMat& UR, const CMat& ULRINV, CMat& T, CMat& G, CMat& Gc) {
  assert(T.rows() == UR.rows() && T.cols() == UR.cols());
  green_from(UL, UR, ULRINV, T.data(), T.ld(), G, Gc);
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
  // T = UR ULRINV lives in the first ne columns of grupc until G is complete: no ndim x ne
  // matrix of its own.
  green_from(UL, UR, ULRINV, b.grupc.data(), b.grupc.ld(), b.grup, b.grupc);
}

}  // namespace pqmc
