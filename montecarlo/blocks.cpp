// Block workspace, block sizes and the end-of-block Woodbury corrections of the folded updates.
#include <algorithm>
#include <string>

#include "driver/error.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

void UpdateWork::reserve_block(int ne, int ndim, int rows) {
  // Grows only, so that the Hubbard and J passes of a slice share the arrays without
  // reallocating; the leading dimensions are those of the largest block.
  if (g.rows() >= rows && rs.cols() == ne && wide.size() >= static_cast<std::size_t>(rows) * ndim)
    return;
  rows = std::max(rows, rs.cols() == ne ? g.rows() : 0);
  rs = CMat(rows, ne);
  ls = CMat(ne, rows);
  g = CMat(rows, rows);
  g0 = CMat(rows, rows);
  xa = CMat(rows, ne);
  ca = CMat(rows, rows);
  la = CMat(ne, rows);
  wide.assign(static_cast<std::size_t>(rows) * ndim, cplx(0, 0));
  ipiv.assign(static_cast<std::size_t>(rows), 0);
  acc_row.assign(static_cast<std::size_t>(rows), 0);
  acc_site.assign(static_cast<std::size_t>(rows), 0);
  acc_fac.assign(static_cast<std::size_t>(rows), cplx(0, 0));
  h.assign(2 * static_cast<std::size_t>(rows), cplx(0, 0));
}

int update_block(int ne, int block, bool bonds) {
  if (block > 0) return block;
  // Measured on one core (bench/): the ratios of a block cost k^2 ne for the block's g, the
  // flush two products of inner size ~ acceptance x k; blocks of 32-64 rows keep both near the
  // speed of large products.
  if (bonds) return ne < 64 ? 8 : ne < 256 ? 12 : 32;
  return ne < 64 ? 16 : ne < 256 ? 32 : 64;
}

bool folded_updates(int ne, int block) {
  if (block > 0) return block > 1;
  return ne >= 24;
}

namespace detail {

void flush_block(Fold fold, CMat& R, CMat& L, UpdateWork& w, int na) {
  if (na == 0) return;
  const int ne = R.cols(), ndim = R.rows();
  const int ldr = R.ld(), ldl = L.ld();
  const int ldg0 = w.g0.ld(), ldc = w.ca.ld(), ldx = w.xa.ld(), ldla = w.la.ld();
  const cplx* g0 = w.g0.data();
  cplx* ca = w.ca.data();
  cplx* xa = w.xa.data();
  cplx* la = w.la.data();
  for (int a = 0; a < na; ++a) {
    const int ra = w.acc_row[a], site = w.acc_site[a];
    const cplx fa = w.acc_fac[a];
    for (int c = 0; c < na; ++c)
      ca[a + static_cast<std::ptrdiff_t>(c) * ldc] =
          (a == c ? cplx(1, 0) : cplx(0, 0)) +
          fa * g0[ra + static_cast<std::ptrdiff_t>(w.acc_row[c]) * ldg0];
    const cplx* row = R.data() + (site - 1);
    for (int n = 0; n < ne; ++n)
      xa[a + static_cast<std::ptrdiff_t>(n) * ldx] = fa * row[static_cast<std::ptrdiff_t>(n) * ldr];
    std::copy_n(L.data() + static_cast<std::ptrdiff_t>(site - 1) * ldl, ne,
                la + static_cast<std::ptrdiff_t>(a) * ldla);
  }
  // X <- C^-1 X by LU with partial pivoting (det C is the product of the accepted ratios)
  int info = 0;
  zgetrf_(&na, &na, ca, &ldc, w.ipiv.data(), &info);
  if (info == 0) {
    const char trans = 'N';
    zgetrs_(&trans, &na, &ne, ca, &ldc, w.ipiv.data(), xa, &ldx, &info, 1);
  }
  if (info != 0)
    fail_numeric(
        "UPGRADE: singular block matrix of accepted changes (info = " + std::to_string(info) + ")");

  cplx* wide = w.wide.data();
  if (fold == Fold::left) {
    // B = X W  (na x ndim)
    const int ldb = w.g.rows();
    blas::gemm('N', 'N', na, ndim, ne, cplx(1, 0), xa, ldx, L.data(), ldl, cplx(0, 0), wide, ldb);
    // W <- W - W(:, A) B
    blas::gemm('N', 'N', ne, ndim, na, cplx(-1, 0), la, ldla, wide, ldb, cplx(1, 0), L.data(), ldl);
  } else {
    // Q = V UL(:, A)  (ndim x na)
    blas::gemm('N', 'N', ndim, na, ne, cplx(1, 0), R.data(), ldr, la, ldla, cplx(0, 0), wide,
               ndim);
    // V <- V - Q X
    blas::gemm('N', 'N', ndim, ne, na, cplx(-1, 0), wide, ndim, xa, ldx, cplx(1, 0), R.data(), ldr);
  }
  // The accepted rows now carry their new factors: R(A, :) <- (1 + F) R(A, :), for UR the
  // arithmetic of the one-at-a-time path.
  for (int a = 0; a < na; ++a) {
    cplx* row = R.data() + (w.acc_site[a] - 1);
    const cplx fa = w.acc_fac[a];
    for (int n = 0; n < ne; ++n) {
      cplx& e = row[static_cast<std::ptrdiff_t>(n) * ldr];
      e = e + fa * e;
    }
  }
}

}  // namespace detail

}  // namespace pqmc
