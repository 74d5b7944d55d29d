// Metropolis pass over the Hubbard-U fields of one slice with Sherman-Morrison updates of
// (UL UR)^-1, and the scratch shared by both field updates.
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

void upgradeu(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  const int ne = b.ne;
  const int ndim = b.ndim;
  const double n_sun = static_cast<double>(b.n_sun);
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
    const cplx r = d * b.deta_u(sigma, k);
    const double abs_r = std::sqrt(r.real() * r.real() + r.imag() * r.imag());
    const double p = std::abs(std::pow(abs_r, n_sun) * b.dgaml(sigma, k));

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

}  // namespace pqmc
