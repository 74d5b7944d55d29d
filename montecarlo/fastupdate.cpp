// Fast updates of (UL UR)^-1: Sherman-Morrison and rank-two corrections one proposal at a time,
// and blocks whose ratios come from a small matrix g with one Woodbury product per block.
#include "montecarlo/fastupdate.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>

#include "core/error.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

namespace {

// UR(i, :) <- UR(i, :) + fac UR(i, :): the row now carries the new field's factor. A real fac
// (bonds) multiplies both parts; a complex one (sites) is a complex product.
template <class Fac>
void scale_row(CMat& UR, int i, Fac fac) {
  cplx* r = UR.data() + (i - 1);
  const std::ptrdiff_t ld = UR.ld();
  for (int n = 0; n < UR.cols(); ++n) {
    cplx& e = r[static_cast<std::ptrdiff_t>(n) * ld];
    e = e + fac * e;
  }
}

}  // namespace

void FastUpdateWork::reserve(int ne) {
  const std::array<Range, 1> r{Range{1, ne}};
  for (CVec* p : {&u, &v, &x, &y, &u2, &x2, &y2, &c})
    if (p->extent(0) != ne) p->resize(r);
}

void FastUpdateWork::reserve_block(int ne, int rows) {
  // Grows only, so that the Hubbard and J passes of a slice share the arrays without
  // reallocating; the leading dimensions are those of the largest block.
  if (t.rows() >= rows && t.cols() == ne) return;
  rows = std::max(rows, t.cols() == ne ? t.rows() : 0);
  urs = CMat(rows, ne);
  t = CMat(rows, ne);
  uls = CMat(ne, rows);
  g = CMat(rows, rows);
  g0 = CMat(rows, rows);
  ya = CMat(ne, rows);
  xa = CMat(rows, ne);
  ca = CMat(rows, rows);
  ipiv.assign(static_cast<std::size_t>(rows), 0);
  acc_row.assign(static_cast<std::size_t>(rows), 0);
  acc_site.assign(static_cast<std::size_t>(rows), 0);
  acc_fac.assign(static_cast<std::size_t>(rows), cplx(0, 0));
  h.assign(2 * static_cast<std::size_t>(rows), cplx(0, 0));
}

FastUpdate::FastUpdate(const CMat& UL, CMat& UR, CMat& ULRINV, FastUpdateWork& w, int rows)
    : UL_(UL), UR_(UR), ULRINV_(ULRINV), w_(w), blocked_(rows > 0), ne_(ULRINV.rows()) {
  if (blocked_)
    w_.reserve_block(ne_, rows);
  else
    w_.reserve(ne_);
}

// ---------------------------------------------------------------------------------------------
// Hubbard sites. With g(x, y) = UR0(x, :) ULRINV UL(:, y) over the block's sites (UR0: the rows
// as they stand at the block start, which is what every site not yet visited still has), site
// x's ratio is 1 + delta_x g(x, x), and an accepted change at site p turns the entries of the
// later sites into g - g(:, p) delta_p g(p, :) / D_p.

void FastUpdate::begin_sites(int first, int count) {
  pos_ = 0;
  na_ = 0;
  if (!blocked_) return;
  first_ = first;
  rows_ = count;
  const int ne = ne_;
  // T = UR(first:first+count-1, :) ULRINV
  blas::gemm('N', 'N', count, ne, ne, cplx(1, 0), UR_.ptr(first, 1), UR_.ld(), ULRINV_.data(),
             ULRINV_.ld(), cplx(0, 0), w_.t.data(), w_.t.ld());
  // g = T UL(:, first:first+count-1)
  blas::gemm('N', 'N', count, count, ne, cplx(1, 0), w_.t.data(), w_.t.ld(), UL_.ptr(1, first),
             UL_.ld(), cplx(0, 0), w_.g.data(), w_.g.ld());
  std::copy_n(w_.g.data(), w_.g.size(), w_.g0.data());
}

cplx FastUpdate::try_site(int i, cplx delta) {
  i1_ = i;
  delta_ = delta;
  if (blocked_) {
    p_ = pos_++;
    assert(first_ + p_ == i && p_ < rows_);
    // D = 1 + delta g(i, i), with the block's earlier changes in g
    d_ = cplx(1, 0) + delta * w_.g.data()[p_ + static_cast<std::ptrdiff_t>(p_) * w_.g.ld()];
    return d_;
  }
  const int ne = ne_;
  cplx* u = w_.u.data();
  cplx* v = w_.v.data();
  cplx* x = w_.x.data();
  // u = UL(:, i), v = delta UR(i, :)
  const cplx* ul_i = UL_.data() + static_cast<std::ptrdiff_t>(i - 1) * UL_.ld();
  const cplx* ur_i = UR_.data() + (i - 1);
  const std::ptrdiff_t ldr = UR_.ld();
  for (int m = 0; m < ne; ++m) u[m] = ul_i[m];
  for (int n = 0; n < ne; ++n) v[n] = delta * ur_i[static_cast<std::ptrdiff_t>(n) * ldr];
  // x = ULRINV^T v, i.e. x(m) = sum_n v(n) ULRINV(n, m)
  blas::gemv('T', ne, ne, cplx(1, 0), ULRINV_.data(), ULRINV_.ld(), v, 1, cplx(0, 0), x, 1);
  // D = 1 + x.u = 1 + delta (1 - G(i,i)): determinant ratio of one flavour
  cplx d(1, 0);
  for (int m = 0; m < ne; ++m) d += x[m] * u[m];
  d_ = d;
  return d_;
}

void FastUpdate::accept_site() {
  const int ne = ne_;
  const cplx delta = delta_, d = d_;
  if (blocked_) {
    const int p = p_;
    w_.acc_row[na_] = p;
    w_.acc_site[na_] = i1_;
    w_.acc_fac[na_] = delta;
    ++na_;
    // g(x, y) <- g(x, y) - g(x, p) (delta / D) g(p, y) for the later sites x, y > p
    const int rest = rows_ - p - 1, ldgs = w_.g.ld();
    cplx* g = w_.g.data();
    cplx* gp = g + static_cast<std::ptrdiff_t>(p) * ldgs;  // column p
    blas::geru(rest, rest, -delta / d, gp + p + 1, 1,
               g + p + static_cast<std::ptrdiff_t>(p + 1) * ldgs, ldgs,
               g + p + 1 + static_cast<std::ptrdiff_t>(p + 1) * ldgs, ldgs);
  } else {
    cplx* x = w_.x.data();
    cplx* y = w_.y.data();
    // y = ULRINV u
    blas::gemv('N', ne, ne, cplx(1, 0), ULRINV_.data(), ULRINV_.ld(), w_.u.data(), 1, cplx(0, 0), y,
               1);
    for (int m = 0; m < ne; ++m) x[m] /= d;
    // ULRINV <- ULRINV - y x^T / D  (Sherman-Morrison for UL UR + u v^T)
    blas::geru(ne, ne, cplx(-1, 0), y, 1, x, 1, ULRINV_.data(), ULRINV_.ld());
  }
  // row i of UR now carries xsigma_u(sigma_new): UR(i, :) <- UR(i, :) + delta UR(i, :)
  scale_row(UR_, i1_, delta);
}

// ---------------------------------------------------------------------------------------------
// Bonds. The block's rows S = (i1, i2 of its first bond, i1, i2 of the second, ...) are
// distinct; with g(x, y) = UR0(x, :) ULRINV UL(:, y) over S, bond q's matrix is
// A = 1 + diag(E, F) g(q, q) on its pair, and an accepted change turns the entries of the later
// pairs into g - g(:, q) A^-1 diag(E, F) g(q, :).

void FastUpdate::begin_bonds(const int* site1, const int* site2, int count) {
  pos_ = 0;
  na_ = 0;
  if (!blocked_) return;
  const int ne = ne_, nr = 2 * count;
  rows_ = nr;
  cplx* urs = w_.urs.data();
  cplx* uls = w_.uls.data();
  const int ldu = w_.urs.ld(), ldc = w_.uls.ld();
  // URS = UR(S, :), ULS = UL(:, S)
  for (int q = 0; q < count; ++q) {
    const int i1 = site1[q], i2 = site2[q];
    for (int n = 0; n < ne; ++n) {
      urs[2 * q + static_cast<std::ptrdiff_t>(n) * ldu] = UR_(i1, n + 1);
      urs[2 * q + 1 + static_cast<std::ptrdiff_t>(n) * ldu] = UR_(i2, n + 1);
    }
    std::copy_n(UL_.ptr(1, i1), ne, uls + static_cast<std::ptrdiff_t>(2 * q) * ldc);
    std::copy_n(UL_.ptr(1, i2), ne, uls + static_cast<std::ptrdiff_t>(2 * q + 1) * ldc);
  }
  // T = URS ULRINV
  blas::gemm('N', 'N', nr, ne, ne, cplx(1, 0), urs, ldu, ULRINV_.data(), ULRINV_.ld(), cplx(0, 0),
             w_.t.data(), w_.t.ld());
  // g = T ULS
  blas::gemm('N', 'N', nr, nr, ne, cplx(1, 0), w_.t.data(), w_.t.ld(), uls, ldc, cplx(0, 0),
             w_.g.data(), w_.g.ld());
  std::copy_n(w_.g.data(), w_.g.size(), w_.g0.data());
}

cplx FastUpdate::try_bond(int i1, int i2, double e, double f) {
  i1_ = i1;
  i2_ = i2;
  e_ = e;
  f_ = f;
  if (blocked_) {
    p_ = pos_++;
    const int r1 = 2 * p_, r2 = 2 * p_ + 1, ldgs = w_.g.ld();
    assert(r2 < rows_);
    const cplx* g = w_.g.data();
    const auto at = [ldgs](int x, int y) { return x + static_cast<std::ptrdiff_t>(y) * ldgs; };
    // A = 1 + diag(E, F) g(pair, pair), with the block's earlier changes in g
    A_ = {cplx(1, 0) + e * g[at(r1, r1)], e * g[at(r1, r2)], f * g[at(r2, r1)],
          cplx(1, 0) + f * g[at(r2, r2)]};
    det_ = det2(A_);
    return det_;
  }
  const int ne = ne_;
  // u1, u2: columns i1, i2 of UL; a, c: scaled rows i1, i2 of UR; x1, x2 = a, c times ULRINV
  cplx* u1 = w_.u.data();
  cplx* u2 = w_.u2.data();
  cplx* a = w_.v.data();
  cplx* c = w_.c.data();
  cplx* x1 = w_.x.data();
  cplx* x2 = w_.x2.data();
  const cplx* ul_1 = UL_.data() + static_cast<std::ptrdiff_t>(i1 - 1) * UL_.ld();
  const cplx* ul_2 = UL_.data() + static_cast<std::ptrdiff_t>(i2 - 1) * UL_.ld();
  const cplx* ur_1 = UR_.data() + (i1 - 1);
  const cplx* ur_2 = UR_.data() + (i2 - 1);
  const std::ptrdiff_t ldr = UR_.ld();
  for (int n = 0; n < ne; ++n) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(n) * ldr;
    a[n] = e * ur_1[off];
    c[n] = f * ur_2[off];
  }
  for (int m = 0; m < ne; ++m) {
    u1[m] = ul_1[m];
    u2[m] = ul_2[m];
  }
  const cplx* G = ULRINV_.data();
  const int ldg = ULRINV_.ld();
  // x1 = ULRINV^T a, x2 = ULRINV^T c
  blas::gemv('T', ne, ne, cplx(1, 0), G, ldg, a, 1, cplx(0, 0), x1, 1);
  blas::gemv('T', ne, ne, cplx(1, 0), G, ldg, c, 1, cplx(0, 0), x2, 1);
  // A = 1 + [x1; x2] [u1 u2]; det A is the determinant ratio of one flavour
  cplx a11(1, 0), a12(0, 0), a21(0, 0), a22(1, 0);
  for (int m = 0; m < ne; ++m) {
    a11 += x1[m] * u1[m];
    a12 += x1[m] * u2[m];
    a21 += x2[m] * u1[m];
    a22 += x2[m] * u2[m];
  }
  A_ = {a11, a12, a21, a22};
  det_ = det2(A_);
  return det_;
}

void FastUpdate::accept_bond() {
  const int ne = ne_;
  const double e_fac = e_, f_fac = f_;
  const cplx a11 = A_.a11, a12 = A_.a12, a21 = A_.a21, a22 = A_.a22;
  if (blocked_) {
    const int r1 = 2 * p_, r2 = 2 * p_ + 1;
    w_.acc_row[na_] = r1;
    w_.acc_site[na_] = i1_;
    w_.acc_fac[na_] = e_fac;
    w_.acc_row[na_ + 1] = r2;
    w_.acc_site[na_ + 1] = i2_;
    w_.acc_fac[na_ + 1] = f_fac;
    na_ += 2;
    const int rest = rows_ - r2 - 1;
    if (rest > 0) {
      cplx* g = w_.g.data();
      cplx* h = w_.h.data();
      const int ldgs = w_.g.ld();
      const auto at = [ldgs](int x, int y) { return x + static_cast<std::ptrdiff_t>(y) * ldgs; };
      // H = A^-1 diag(E, F) g(pair, later)
      const Mat2 q = inverse2(A_, det_, e_fac, f_fac);
      for (int y = 0; y < rest; ++y) {
        const cplx g1 = g[at(r1, r2 + 1 + y)], g2 = g[at(r2, r2 + 1 + y)];
        h[2 * y] = q.a11 * g1 + q.a12 * g2;
        h[2 * y + 1] = q.a21 * g1 + q.a22 * g2;
      }
      // g(later, later) <- g(later, later) - g(later, pair) H
      blas::gemm('N', 'N', rest, rest, 2, cplx(-1, 0), g + at(r2 + 1, r1), ldgs, h, 2, cplx(1, 0),
                 g + at(r2 + 1, r2 + 1), ldgs);
    }
  } else {
    cplx* g = ULRINV_.data();
    const int ldg = ULRINV_.ld();
    cplx* u1 = w_.u.data();
    cplx* u2 = w_.u2.data();
    cplx* x1 = w_.x.data();
    cplx* x2 = w_.x2.data();
    cplx* y1 = w_.y.data();
    cplx* y2 = w_.y2.data();
    // y1 = ULRINV u1, y2 = ULRINV u2
    blas::gemv('N', ne, ne, cplx(1, 0), g, ldg, u1, 1, cplx(0, 0), y1, 1);
    blas::gemv('N', ne, ne, cplx(1, 0), g, ldg, u2, 1, cplx(0, 0), y2, 1);
    // ULRINV <- ULRINV - Y A^-1 X with Y = [y1 y2], X = [x1; x2]
    if (a22 != cplx(0, 0)) {
      // Pivoted on A22: A^-1 = e2 e2^T / A22 + [1; -A21/A22] S^-1 [1, -A12/A22] with the Schur
      // complement S = A11 - A12 A21 / A22, i.e. two rank-one corrections without the inverse
      const cplx gi = cplx(1, 0) / a22;
      const cplx s = cplx(1, 0) / (a11 - a12 * a21 * gi);
      const cplx a21g = a21 * gi;
      const cplx a12g = a12 * gi;
      // ULRINV <- ULRINV - y2 (x2^T / A22)
      blas::geru(ne, ne, -gi, y2, 1, x2, 1, g, ldg);
      for (int n = 0; n < ne; ++n) y1[n] = (y1[n] - y2[n] * a21g) * s;
      for (int m = 0; m < ne; ++m) x1[m] = x1[m] - x2[m] * a12g;
      // ULRINV <- ULRINV - [(y1 - y2 A21/A22) / S] [x1 - x2 A12/A22]^T
      blas::geru(ne, ne, cplx(-1, 0), y1, 1, x1, 1, g, ldg);
    } else {
      // A22 = 0 (then det = -A12 A21 is non-zero): the explicit inverse, and
      // Y A^-1 X = y1 (A^-1 X)_1^T + y2 (A^-1 X)_2^T
      const Mat2 ai = inverse2(A_, det_);
      for (int m = 0; m < ne; ++m) {
        const cplx t1 = x1[m], t2 = x2[m];
        x1[m] = ai.a11 * t1 + ai.a12 * t2;
        x2[m] = ai.a21 * t1 + ai.a22 * t2;
      }
      // ULRINV <- ULRINV - y1 (A^-1 X)_1^T - y2 (A^-1 X)_2^T
      blas::geru(ne, ne, cplx(-1, 0), y1, 1, x1, 1, g, ldg);
      blas::geru(ne, ne, cplx(-1, 0), y2, 1, x2, 1, g, ldg);
    }
  }
  // the bond's rows now carry xsigp2(sigma_new) and xsigm2(sigma_new)
  scale_row(UR_, i1_, e_fac);
  scale_row(UR_, i2_, f_fac);
}

// ---------------------------------------------------------------------------------------------
// End of a block with na accepted rows (acc_row, acc_site, acc_fac over t and g0):
// ULRINV <- ULRINV - Y C^-1 X, with Y = ULRINV UL(:, sites), X = diag(fac) T(rows, :) and
// C = 1 + diag(fac) g0(rows, rows) (Woodbury for the na accepted rank-one changes of UL UR).

void FastUpdate::flush() {
  if (!blocked_ || na_ == 0) return;
  int na = na_;
  na_ = 0;
  const int ne = ne_;
  const int ldg = ULRINV_.ld(), ldl = UL_.ld();
  const int ldt = w_.t.ld(), ldg0 = w_.g0.ld(), ldc = w_.ca.ld(), ldx = w_.xa.ld(),
            ldu = w_.uls.ld();
  const cplx* t = w_.t.data();
  const cplx* g0 = w_.g0.data();
  cplx* ca = w_.ca.data();
  cplx* xa = w_.xa.data();
  cplx* uls = w_.uls.data();
  for (int a = 0; a < na; ++a) {
    const int ra = w_.acc_row[a];
    const cplx fa = w_.acc_fac[a];
    for (int c = 0; c < na; ++c)
      ca[a + static_cast<std::ptrdiff_t>(c) * ldc] =
          (a == c ? cplx(1, 0) : cplx(0, 0)) +
          fa * g0[ra + static_cast<std::ptrdiff_t>(w_.acc_row[c]) * ldg0];
    for (int n = 0; n < ne; ++n)
      xa[a + static_cast<std::ptrdiff_t>(n) * ldx] =
          fa * t[ra + static_cast<std::ptrdiff_t>(n) * ldt];
    const cplx* col = UL_.data() + static_cast<std::ptrdiff_t>(w_.acc_site[a] - 1) * ldl;
    std::copy_n(col, ne, uls + static_cast<std::ptrdiff_t>(a) * ldu);
  }
  // Y = ULRINV UL(:, accepted)
  blas::gemm('N', 'N', ne, na, ne, cplx(1, 0), ULRINV_.data(), ldg, uls, ldu, cplx(0, 0),
             w_.ya.data(), w_.ya.ld());
  // C = P L U by LU with partial pivoting (det C is the product of the accepted ratios)
  int info = 0;
  zgetrf_(&na, &na, ca, &ldc, w_.ipiv.data(), &info);
  if (info == 0) {
    // C^-1 from its LU factors; the work array is g, free at the end of the block
    const int lwork = static_cast<int>(w_.g.size());
    zgetri_(&na, ca, &ldc, w_.ipiv.data(), w_.g.data(), &lwork, &info);
  }
  if (info != 0)
    fail_numeric(
        "UPGRADE: singular block matrix of accepted changes (info = " + std::to_string(info) + ")");
  // Z = C^-1 X  (into t, free as well)
  blas::gemm('N', 'N', na, ne, na, cplx(1, 0), ca, ldc, xa, ldx, cplx(0, 0), w_.t.data(), ldt);
  // ULRINV <- ULRINV - Y Z  (Woodbury for the block's accepted changes)
  blas::gemm('N', 'N', ne, ne, na, cplx(-1, 0), w_.ya.data(), w_.ya.ld(), w_.t.data(), ldt,
             cplx(1, 0), ULRINV_.data(), ldg);
}

}  // namespace pqmc
