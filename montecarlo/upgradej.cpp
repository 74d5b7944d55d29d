// Metropolis pass over the J fields of one bond family on one slice, in the family's rotated
// bond basis, with rank-two (Woodbury) updates of (UL UR)^-1, one bond at a time or in blocks.
#include <algorithm>
#include <cmath>

#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

namespace {

// Weight ratio of a bond proposal with one-flavour 2x2 determinant ratio det:
// |det|^N gamma'/gamma of the N flavours, with |det|^N = (|det|^2)^(N/2).
double weight_j(const Blockc& b, cplx det, int sigma, int k) {
  const double wdet = det.real() * det.real() + det.imag() * det.imag();
  return std::abs(std::pow(wdet, 0.5 * static_cast<double>(b.n_sun)) * b.dgaml(sigma, k));
}

void upgradej_plain(Blockc& b, int nt, int nf, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
                    UpdateWork& w) {
  const int ne = b.ne;
  const int lfam = b.lfam;
  w.reserve(ne);
  // u1, u2: columns i1, i2 of UL; a, c: scaled rows i1, i2 of UR; x1, x2 = a, c times ULRINV;
  // y1, y2 = ULRINV u1, ULRINV u2.
  cplx* u1 = w.u.data();
  cplx* u2 = w.u2.data();
  cplx* a = w.v.data();
  cplx* c = w.c.data();
  cplx* x1 = w.x.data();
  cplx* x2 = w.x2.data();
  cplx* y1 = w.y.data();
  cplx* y2 = w.y2.data();
  cplx* ur = UR.data();
  const int ldr = UR.ld();
  cplx* g = ULRINV.data();
  const int ldg = ULRINV.ld();
  const cplx* ul = UL.data();
  const int ldl = UL.ld();

  int count = 0;
  for (int bond = 1; bond <= lfam; ++bond) {
    const int i1 = b.l_bonds(bond, 0);
    const int i2 = b.l_bonds(bond, nf);
    const int k = nranf(iseed, 3);
    const int sigma = b.nsigl_k(bond, nf, nt);
    const int sigma_new = b.nflipl(sigma, k);
    const double e_fac = b.dellp2(sigma, k);
    const double f_fac = b.dellm2(sigma, k);

    const cplx* ul_1 = ul + static_cast<std::ptrdiff_t>(i1 - 1) * ldl;
    const cplx* ul_2 = ul + static_cast<std::ptrdiff_t>(i2 - 1) * ldl;
    cplx* ur_1 = ur + (i1 - 1);
    cplx* ur_2 = ur + (i2 - 1);
    for (int n = 0; n < ne; ++n) {
      const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(n) * ldr;
      a[n] = e_fac * ur_1[off];
      c[n] = f_fac * ur_2[off];
    }
    for (int m = 0; m < ne; ++m) {
      u1[m] = ul_1[m];
      u2[m] = ul_2[m];
    }

    // x1 = ULRINV^T a, x2 = ULRINV^T c
    blas::gemv('T', ne, ne, cplx(1, 0), g, ldg, a, 1, cplx(0, 0), x1, 1);
    blas::gemv('T', ne, ne, cplx(1, 0), g, ldg, c, 1, cplx(0, 0), x2, 1);

    // A = 1 + [x1; x2] [u1 u2]; det A is the determinant ratio of one flavour
    cplx a11(1, 0), a12(0, 0), a21(0, 0), a22(1, 0);
    for (int m = 0; m < ne; ++m) {
      a11 += x1[m] * u1[m];
      a12 += x1[m] * u2[m];
      a21 += x2[m] * u1[m];
      a22 += x2[m] * u2[m];
    }
    const cplx det = a11 * a22 - a12 * a21;
    const double p = weight_j(b, det, sigma, k);

    const double draw = ranf(iseed);
    if (!(draw < p) || w.reject_all) continue;
    ++count;

    // y1 = ULRINV u1, y2 = ULRINV u2
    blas::gemv('N', ne, ne, cplx(1, 0), g, ldg, u1, 1, cplx(0, 0), y1, 1);
    blas::gemv('N', ne, ne, cplx(1, 0), g, ldg, u2, 1, cplx(0, 0), y2, 1);

    if (a22 != cplx(0, 0)) {
      // A^-1 through the Schur complement S = A11 - A12 A21 / A22 of A22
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
      // A22 = 0 (then det = -A12 A21 is non-zero): A^-1 = [[A22, -A12], [-A21, A11]] / det,
      // so Y A^-1 X = y1 (x1 A22 - x2 A12)^T / det + y2 (x2 A11 - x1 A21)^T / det
      const cplx di = cplx(1, 0) / det;
      const cplx b11 = a22 * di, b12 = -a12 * di, b21 = -a21 * di, b22 = a11 * di;
      for (int m = 0; m < ne; ++m) {
        const cplx t1 = x1[m], t2 = x2[m];
        x1[m] = b11 * t1 + b12 * t2;
        x2[m] = b21 * t1 + b22 * t2;
      }
      // ULRINV <- ULRINV - y1 (A^-1 X)_1^T - y2 (A^-1 X)_2^T
      blas::geru(ne, ne, cplx(-1, 0), y1, 1, x1, 1, g, ldg);
      blas::geru(ne, ne, cplx(-1, 0), y2, 1, x2, 1, g, ldg);
    }

    // the bond's rows now carry xsigp2(sigma_new) and xsigm2(sigma_new)
    for (int n = 0; n < ne; ++n) {
      const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(n) * ldr;
      ur_1[off] = ur_1[off] + e_fac * ur_1[off];
      ur_2[off] = ur_2[off] + f_fac * ur_2[off];
    }
    b.nsigl_k(bond, nf, nt) = sigma_new;
  }

  b.obs(29) += cplx(static_cast<double>(count) / lfam, 0);
  b.obs(30) += cplx(1, 0);
}

// The same pass in blocks of kb bonds. The block's rows S = (i1, i2 of its first bond, i1, i2 of
// the second, ...) are distinct (the bonds of a family share no site); with
// g(x, y) = UR0(x, :) ULRINV UL(:, y) over S, bond q's matrix is A = 1 + diag(E, F) g(q, q) on its
// pair, and an accepted change turns the entries of the later pairs into
// g - g(:, q) A^-1 diag(E, F) g(q, :).
void upgradej_blocked(Blockc& b, int nt, int nf, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
                      UpdateWork& w, int kb) {
  const int ne = b.ne;
  const int lfam = b.lfam;
  w.reserve_block(ne, 2 * kb);
  const int ldr = UR.ld(), ldg = ULRINV.ld();
  cplx* urs = w.urs.data();
  cplx* uls = w.uls.data();
  cplx* t = w.t.data();
  cplx* g = w.g.data();
  cplx* h = w.h.data();
  const int ldu = w.urs.ld(), ldc = w.uls.ld(), ldt = w.t.ld(), ldgs = w.g.ld();
  const auto at = [ldgs](int x, int y) { return x + static_cast<std::ptrdiff_t>(y) * ldgs; };

  int count = 0;
  for (int b0 = 1; b0 <= lfam; b0 += kb) {
    const int nb = std::min(kb, lfam - b0 + 1), nr = 2 * nb;
    // URS = UR(S, :), ULS = UL(:, S)
    for (int q = 0; q < nb; ++q) {
      const int i1 = b.l_bonds(b0 + q, 0), i2 = b.l_bonds(b0 + q, nf);
      for (int n = 0; n < ne; ++n) {
        urs[2 * q + static_cast<std::ptrdiff_t>(n) * ldu] = UR(i1, n + 1);
        urs[2 * q + 1 + static_cast<std::ptrdiff_t>(n) * ldu] = UR(i2, n + 1);
      }
      std::copy_n(UL.ptr(1, i1), ne, uls + static_cast<std::ptrdiff_t>(2 * q) * ldc);
      std::copy_n(UL.ptr(1, i2), ne, uls + static_cast<std::ptrdiff_t>(2 * q + 1) * ldc);
    }
    // T = URS ULRINV
    blas::gemm('N', 'N', nr, ne, ne, cplx(1, 0), urs, ldu, ULRINV.data(), ldg, cplx(0, 0), t, ldt);
    // g = T ULS
    blas::gemm('N', 'N', nr, nr, ne, cplx(1, 0), t, ldt, uls, ldc, cplx(0, 0), g, ldgs);
    std::copy_n(g, w.g.size(), w.g0.data());

    int na = 0;
    for (int q = 0; q < nb; ++q) {
      const int bond = b0 + q;
      const int i1 = b.l_bonds(bond, 0), i2 = b.l_bonds(bond, nf);
      const int k = nranf(iseed, 3);
      const int sigma = b.nsigl_k(bond, nf, nt);
      const int sigma_new = b.nflipl(sigma, k);
      const double e_fac = b.dellp2(sigma, k);
      const double f_fac = b.dellm2(sigma, k);
      const int r1 = 2 * q, r2 = 2 * q + 1;

      // A = 1 + diag(E, F) g(pair, pair), with the block's earlier changes in g
      const cplx a11 = cplx(1, 0) + e_fac * g[at(r1, r1)], a12 = e_fac * g[at(r1, r2)];
      const cplx a21 = f_fac * g[at(r2, r1)], a22 = cplx(1, 0) + f_fac * g[at(r2, r2)];
      const cplx det = a11 * a22 - a12 * a21;
      const double p = weight_j(b, det, sigma, k);

      const double draw = ranf(iseed);
      if (!(draw < p) || w.reject_all) continue;
      ++count;
      w.acc_row[na] = r1;
      w.acc_site[na] = i1;
      w.acc_fac[na] = e_fac;
      w.acc_row[na + 1] = r2;
      w.acc_site[na + 1] = i2;
      w.acc_fac[na + 1] = f_fac;
      na += 2;

      const int rest = nr - r2 - 1;
      if (rest > 0) {
        // H = A^-1 diag(E, F) g(pair, later), with A^-1 = [[A22, -A12], [-A21, A11]] / det
        const cplx di = cplx(1, 0) / det;
        const cplx q11 = a22 * e_fac * di, q12 = -a12 * f_fac * di;
        const cplx q21 = -a21 * e_fac * di, q22 = a11 * f_fac * di;
        for (int y = 0; y < rest; ++y) {
          const cplx g1 = g[at(r1, r2 + 1 + y)], g2 = g[at(r2, r2 + 1 + y)];
          h[2 * y] = q11 * g1 + q12 * g2;
          h[2 * y + 1] = q21 * g1 + q22 * g2;
        }
        // g(later, later) <- g(later, later) - g(later, pair) H
        blas::gemm('N', 'N', rest, rest, 2, cplx(-1, 0), g + at(r2 + 1, r1), ldgs, h, 2, cplx(1, 0),
                   g + at(r2 + 1, r2 + 1), ldgs);
      }

      // the bond's rows now carry xsigp2(sigma_new) and xsigm2(sigma_new)
      for (int n = 0; n < ne; ++n) {
        const std::ptrdiff_t off = (i1 - 1) + static_cast<std::ptrdiff_t>(n) * ldr;
        const std::ptrdiff_t off2 = (i2 - 1) + static_cast<std::ptrdiff_t>(n) * ldr;
        UR.data()[off] = UR.data()[off] + e_fac * UR.data()[off];
        UR.data()[off2] = UR.data()[off2] + f_fac * UR.data()[off2];
      }
      b.nsigl_k(bond, nf, nt) = sigma_new;
    }
    detail::flush_block(UL, ULRINV, w, na);
  }

  b.obs(29) += cplx(static_cast<double>(count) / lfam, 0);
  b.obs(30) += cplx(1, 0);
}

}  // namespace

void upgradej(Blockc& b, int nt, int nf, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  const int kb = update_block(b.ne, w.block, /*bonds=*/true);
  if (kb <= 1 || b.ne == 0)
    upgradej_plain(b, nt, nf, iseed, UL, UR, ULRINV, w);
  else
    upgradej_blocked(b, nt, nf, iseed, UL, UR, ULRINV, w, kb);
}

}  // namespace pqmc
