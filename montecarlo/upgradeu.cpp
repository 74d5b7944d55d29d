// Metropolis pass over the Hubbard-U fields of one slice: one site at a time with
// Sherman-Morrison updates of (UL UR)^-1, or in blocks on the folded pair.
#include <algorithm>
#include <cmath>

#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

void UpdateWork::reserve(int ne) {
  const std::array<Range, 1> r{Range{1, ne}};
  for (CVec* p : {&u, &v, &x, &y, &u2, &x2, &y2, &c})
    if (p->extent(0) != ne) p->resize(r);
}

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

// The same pass on the folded pair in blocks of kb consecutive sites. With
// g(x, y) = R(x, :) L(:, y) over the block's sites as they stand at the block start (what every
// site not yet visited still has), site x's ratio is 1 + delta_x g(x, x), and an accepted change
// at site p turns the entries of the later sites into g - g(:, p) delta_p g(p, :) / D_p.
void upgradeu_blocked(Blockc& b, int nt, int& iseed, Fold fold, CMat& R, CMat& L, UpdateWork& w,
                      int kb) {
  const int ne = b.ne;
  const int ndim = b.ndim;
  w.reserve_block(ne, ndim, kb);
  cplx* g = w.g.data();
  const int ldgs = w.g.ld();

  int count = 0;
  for (int s = 1; s <= ndim; s += kb) {
    const int k = std::min(kb, ndim - s + 1);
    // g = R(s:s+k-1, :) L(:, s:s+k-1)
    blas::gemm('N', 'N', k, k, ne, cplx(1, 0), R.ptr(s, 1), R.ld(), L.ptr(1, s), L.ld(),
               cplx(0, 0), g, ldgs);
    std::copy_n(g, static_cast<std::size_t>(ldgs) * k, w.g0.data());  // start values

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
      b.nsigl_u(i, nt) = sigma_new;
    }
    // the folded matrix and the accepted rows of R
    detail::flush_block(fold, R, L, w, na);
  }

  b.obs(27) += cplx(static_cast<double>(count) / ndim, 0);
  b.obs(28) += cplx(1, 0);
}

}  // namespace

void upgradeu(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  upgradeu_plain(b, nt, iseed, UL, UR, ULRINV, w);
}

void upgradeu_fold(Blockc& b, int nt, int& iseed, Fold fold, CMat& R, CMat& L, UpdateWork& w) {
  upgradeu_blocked(b, nt, iseed, fold, R, L, w, std::max(1, update_block(b.ne, w.block, false)));
}

}  // namespace pqmc
