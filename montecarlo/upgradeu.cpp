// Metropolis pass over the Hubbard-U fields of one slice with Sherman-Morrison updates of
// (UL UR)^-1, one site at a time or in blocks, and the block machinery shared with the J update.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/error.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

void UpdateWork::reserve(int ne) {
  const std::array<Range, 1> r{Range{1, ne}};
  for (CVec* p : {&u, &v, &x, &y, &u2, &x2, &y2, &c})
    if (p->extent(0) != ne) p->resize(r);
}

void UpdateWork::reserve_block(int ne, int rows) {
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

int update_block(int ne, int block, bool bonds) {
  if (block > 0) return block;
  // Measured on one core (bench/): with few particles the vector updates win; above, blocks of
  // 16-32 sites or 4-16 bonds balance the O(k^2) corrections inside a block and the k x k
  // ratio matrix against the speed of the matrix-matrix products.
  if (ne < 24) return 1;
  if (bonds) return ne < 64 ? 4 : ne < 256 ? 12 : 16;
  return ne < 64 ? 16 : 32;
}

namespace detail {

void flush_block(const CMat& UL, CMat& ULRINV, UpdateWork& w, int na) {
  if (na == 0) return;
  const int ne = ULRINV.rows();
  const int ldg = ULRINV.ld(), ldl = UL.ld();
  const int ldt = w.t.ld(), ldg0 = w.g0.ld(), ldc = w.ca.ld(), ldx = w.xa.ld(), ldu = w.uls.ld();
  const cplx* t = w.t.data();
  const cplx* g0 = w.g0.data();
  cplx* ca = w.ca.data();
  cplx* xa = w.xa.data();
  cplx* uls = w.uls.data();
  for (int a = 0; a < na; ++a) {
    const int ra = w.acc_row[a];
    const cplx fa = w.acc_fac[a];
    for (int c = 0; c < na; ++c)
      ca[a + static_cast<std::ptrdiff_t>(c) * ldc] =
          (a == c ? cplx(1, 0) : cplx(0, 0)) +
          fa * g0[ra + static_cast<std::ptrdiff_t>(w.acc_row[c]) * ldg0];
    for (int n = 0; n < ne; ++n)
      xa[a + static_cast<std::ptrdiff_t>(n) * ldx] =
          fa * t[ra + static_cast<std::ptrdiff_t>(n) * ldt];
    const cplx* col = UL.data() + static_cast<std::ptrdiff_t>(w.acc_site[a] - 1) * ldl;
    std::copy_n(col, ne, uls + static_cast<std::ptrdiff_t>(a) * ldu);
  }
  // Y = ULRINV UL(:, accepted)
  blas::gemm('N', 'N', ne, na, ne, cplx(1, 0), ULRINV.data(), ldg, uls, ldu, cplx(0, 0),
             w.ya.data(), w.ya.ld());
  // C^-1 by LU with partial pivoting (det C is the product of the accepted ratios); the work
  // array of the inversion is g, free at the end of the block.
  int info = 0;
  zgetrf_(&na, &na, ca, &ldc, w.ipiv.data(), &info);
  if (info == 0) {
    const int lwork = static_cast<int>(w.g.size());
    zgetri_(&na, ca, &ldc, w.ipiv.data(), w.g.data(), &lwork, &info);
  }
  if (info != 0)
    fail_numeric(
        "UPGRADE: singular block matrix of accepted changes (info = " + std::to_string(info) + ")");
  // Z = C^-1 X  (into t, free as well)
  blas::gemm('N', 'N', na, ne, na, cplx(1, 0), ca, ldc, xa, ldx, cplx(0, 0), w.t.data(), ldt);
  // ULRINV <- ULRINV - Y Z  (Woodbury for the block's accepted changes)
  blas::gemm('N', 'N', ne, ne, na, cplx(-1, 0), w.ya.data(), w.ya.ld(), w.t.data(), ldt, cplx(1, 0),
             ULRINV.data(), ldg);
}

}  // namespace detail

namespace {

// Weight ratio of a Hubbard proposal with one-flavour determinant ratio d: | |d deta|^N dgaml |.
double weight_u(const Blockc& b, cplx d, int sigma, int k) {
  const cplx r = d * b.deta_u(sigma, k);
  const double abs_r = std::sqrt(r.real() * r.real() + r.imag() * r.imag());
  return std::abs(std::pow(abs_r, static_cast<double>(b.n_sun)) * b.dgaml(sigma, k));
}

void upgradeu_plain(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
                    UpdateWork& w) {
  const int ne = b.ne;
  const int ndim = b.ndim;
  w.reserve(ne);
  cplx* u = w.u.data();
  cplx* v = w.v.data();
  cplx* x = w.x.data();
  cplx* y = w.y.data();
  cplx* ur = UR.data();
  const int ldr = UR.ld();
  cplx* g = ULRINV.data();
  const int ldg = ULRINV.ld();
  const cplx* ul = UL.data();
  const int ldl = UL.ld();

  int count = 0;
  for (int i = 1; i <= ndim; ++i) {
    const int k = nranf(iseed, 3);
    const int sigma = b.nsigl_u(i, nt);
    const int sigma_new = b.nflipl(sigma, k);
    const cplx delta = b.delta_u(sigma, k);

    // u = UL(:, i), v = delta UR(i, :)
    const cplx* ul_i = ul + static_cast<std::ptrdiff_t>(i - 1) * ldl;
    cplx* ur_i = ur + (i - 1);
    for (int m = 0; m < ne; ++m) u[m] = ul_i[m];
    for (int n = 0; n < ne; ++n) v[n] = delta * ur_i[static_cast<std::ptrdiff_t>(n) * ldr];

    // x = ULRINV^T v, i.e. x(m) = sum_n v(n) ULRINV(n, m)
    blas::gemv('T', ne, ne, cplx(1, 0), g, ldg, v, 1, cplx(0, 0), x, 1);

    // D = 1 + x.u = 1 + delta (1 - G(i,i)): determinant ratio of one flavour
    cplx d(1, 0);
    for (int m = 0; m < ne; ++m) d += x[m] * u[m];
    const double p = weight_u(b, d, sigma, k);

    const double draw = ranf(iseed);
    if (!(draw < p) || w.reject_all) continue;
    ++count;

    // y = ULRINV u
    blas::gemv('N', ne, ne, cplx(1, 0), g, ldg, u, 1, cplx(0, 0), y, 1);
    for (int m = 0; m < ne; ++m) x[m] /= d;
    // ULRINV <- ULRINV - y x^T / D  (Sherman-Morrison for UL UR + u v^T)
    blas::geru(ne, ne, cplx(-1, 0), y, 1, x, 1, g, ldg);

    // row i of UR now carries xsigma_u(sigma_new): UR(i, :) <- UR(i, :) + delta UR(i, :)
    for (int n = 0; n < ne; ++n) {
      cplx& e = ur_i[static_cast<std::ptrdiff_t>(n) * ldr];
      e = e + delta * e;
    }
    b.nsigl_u(i, nt) = sigma_new;
  }

  b.obs(27) += cplx(static_cast<double>(count) / ndim, 0);
  b.obs(28) += cplx(1, 0);
}

// The same pass in blocks of kb consecutive sites. With g(x, y) = UR0(x, :) ULRINV UL(:, y) over
// the block's sites (UR0: the rows as they stand at the block start, which is what every site
// not yet visited still has), site x's ratio is 1 + delta_x g(x, x), and an accepted change at
// site p turns the entries of the later sites into g - g(:, p) delta_p g(p, :) / D_p.
void upgradeu_blocked(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
                      UpdateWork& w, int kb) {
  const int ne = b.ne;
  const int ndim = b.ndim;
  w.reserve_block(ne, kb);
  const int ldr = UR.ld(), ldl = UL.ld(), ldg = ULRINV.ld();
  cplx* t = w.t.data();
  cplx* g = w.g.data();
  const int ldt = w.t.ld(), ldgs = w.g.ld();

  int count = 0;
  for (int s = 1; s <= ndim; s += kb) {
    const int k = std::min(kb, ndim - s + 1);
    // T = UR(s:s+k-1, :) ULRINV
    blas::gemm('N', 'N', k, ne, ne, cplx(1, 0), UR.ptr(s, 1), ldr, ULRINV.data(), ldg, cplx(0, 0),
               t, ldt);
    // g = T UL(:, s:s+k-1)
    blas::gemm('N', 'N', k, k, ne, cplx(1, 0), t, ldt, UL.ptr(1, s), ldl, cplx(0, 0), g, ldgs);
    std::copy_n(g, w.g.size(), w.g0.data());

    int na = 0;
    for (int p = 0; p < k; ++p) {
      const int i = s + p;
      const int kp = nranf(iseed, 3);
      const int sigma = b.nsigl_u(i, nt);
      const int sigma_new = b.nflipl(sigma, kp);
      const cplx delta = b.delta_u(sigma, kp);

      // D = 1 + delta g(i, i), with the block's earlier changes in g
      const cplx d = cplx(1, 0) + delta * g[p + static_cast<std::ptrdiff_t>(p) * ldgs];
      const double prob = weight_u(b, d, sigma, kp);

      const double draw = ranf(iseed);
      if (!(draw < prob) || w.reject_all) continue;
      ++count;
      w.acc_row[na] = p;
      w.acc_site[na] = i;
      w.acc_fac[na] = delta;
      ++na;

      // g(x, y) <- g(x, y) - g(x, p) (delta / D) g(p, y) for the later sites x, y > p
      const int rest = k - p - 1;
      cplx* gp = g + static_cast<std::ptrdiff_t>(p) * ldgs;  // column p
      blas::geru(rest, rest, -delta / d, gp + p + 1, 1,
                 g + p + static_cast<std::ptrdiff_t>(p + 1) * ldgs, ldgs,
                 g + p + 1 + static_cast<std::ptrdiff_t>(p + 1) * ldgs, ldgs);

      // row i of UR now carries xsigma_u(sigma_new): UR(i, :) <- UR(i, :) + delta UR(i, :)
      cplx* ur_i = UR.data() + (i - 1);
      for (int n = 0; n < ne; ++n) {
        cplx& e = ur_i[static_cast<std::ptrdiff_t>(n) * ldr];
        e = e + delta * e;
      }
      b.nsigl_u(i, nt) = sigma_new;
    }
    detail::flush_block(UL, ULRINV, w, na);
  }

  b.obs(27) += cplx(static_cast<double>(count) / ndim, 0);
  b.obs(28) += cplx(1, 0);
}

}  // namespace

void upgradeu(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  const int kb = update_block(b.ne, w.block, /*bonds=*/false);
  if (kb <= 1 || b.ne == 0)
    upgradeu_plain(b, nt, iseed, UL, UR, ULRINV, w);
  else
    upgradeu_blocked(b, nt, iseed, UL, UR, ULRINV, w, kb);
}

}  // namespace pqmc
