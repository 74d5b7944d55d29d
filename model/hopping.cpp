// Hopping matrix of the honeycomb lattice and its exact exponentials exp(-+dtau T).
#include "model/hopping.hpp"

#include <cassert>
#include <algorithm>
#include <cmath>

#include "montecarlo/random.hpp"
#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

void seth(const Blockc& b, CMat& T) {
  assert(T.rows() == b.ndim && T.cols() == b.ndim);
  T.fill(cplx(0, 0));
  // Private stream: the same T on every call and every rank, whatever the Monte Carlo seed.
  int seed = 3958195;
  for (int i = 1; i <= b.lq; ++i)
    for (int nb = 1; nb <= b.nbond; ++nb) {
      const int a = b.l_bonds(i, 0), c = b.l_bonds(i, nb);
      const double r = ranf(seed);
      const double t = -b.rt1 + (r - 0.5) * b.twistx;
      // Assignment, not accumulation: on tiny lattices a pair met twice keeps the later bond.
      T(a, c) = cplx(t, 0);
      T(c, a) = cplx(t, 0);
    }
}

namespace {

// out = U diag(d) U^+, through a column-scaled copy of U (scratch) and one product.
void spectral_product(const CMat& U, const DVec& d, CMat& scratch, CMat& out) {
  const int n = U.rows();
  for (int m = 1; m <= n; ++m) {
    const cplx* src = U.ptr(1, m);
    cplx* dst = scratch.ptr(1, m);
    for (int i = 0; i < n; ++i) dst[i] = src[i] * d(m);
  }
  // out <- (U diag(d)) U^+
  blas::gemm('N', 'C', n, n, n, 1.0, scratch.data(), scratch.ld(), U.data(), U.ld(), 0.0,
             out.data(), out.ld());
}

}  // namespace

void sthop(Blockc& b) {
  CMat T(b.ndim, b.ndim), scratch(b.ndim, b.ndim);
  sthop(b, T, scratch);
}

namespace {

// T by sites, and the terms and steps of its series (Blockc::hop_nb, hop_t, hop_terms, hop_steps).
void series_table(Blockc& b) {
  const int n = b.ndim, npair = b.tpair.size() == 0 ? 0 : b.tpair.rows();
  std::vector<int> deg(static_cast<std::size_t>(n), 0);
  for (int p = 1; p <= npair; ++p) {
    ++deg[b.tpair(p, 1) - 1];
    if (b.tpair(p, 2) != b.tpair(p, 1)) ++deg[b.tpair(p, 2) - 1];
  }
  const int d = n == 0 ? 0 : *std::max_element(deg.begin(), deg.end());
  b.hop_deg = d;
  b.hop_nb.assign(static_cast<std::size_t>(n) * d, 0);
  b.hop_t.assign(static_cast<std::size_t>(n) * d, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < d; ++k) b.hop_nb[static_cast<std::size_t>(i) * d + k] = i;
  std::fill(deg.begin(), deg.end(), 0);
  const auto add = [&](int i, int j, double t) {
    const std::size_t at = static_cast<std::size_t>(i) * d + deg[i]++;
    b.hop_nb[at] = j;
    b.hop_t[at] = t;
  };
  double norm = 0;  // max_i sum_j |T(i, j)|, a bound of the spectral norm
  std::vector<double> row(static_cast<std::size_t>(n), 0.0);
  for (int p = 1; p <= npair; ++p) {
    const int i = b.tpair(p, 1) - 1, j = b.tpair(p, 2) - 1;
    add(i, j, b.tval(p));
    row[i] += std::abs(b.tval(p));
    if (i != j) {
      add(j, i, b.tval(p));
      row[j] += std::abs(b.tval(p));
    }
  }
  for (double r : row) norm = std::max(norm, r);
  // Steps whose exponent -+dtau T / steps has a norm a <= 1/2. In a step the terms after the
  // p-th sum to at most a^(p+1)/(p+1)! e^a, and the step's exponential has no singular value
  // below e^-a: the series stops where their ratio falls below the unit roundoff.
  const double a0 = b.dtau * norm;
  b.hop_steps = std::max(1, static_cast<int>(std::ceil(a0 / 0.5)));
  const double a = a0 / b.hop_steps;
  int p = 0;
  for (double term = 1; p < 60 && term * a / (p + 1) * std::exp(2 * a) > 0x1p-53; ++p)
    term *= a / (p + 1);
  b.hop_terms = p;
}

}  // namespace

void sthop(Blockc& b, CMat& T, CMat& scratch, CMat* work3) {
  const int n = b.ndim;
  assert(T.rows() == n && T.cols() == n && scratch.rows() == n && scratch.cols() == n);
  seth(b, T);
  int npair = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) npair += T(i, j) != cplx(0, 0);
  b.tpair = Array<int, 2>(npair, 2);
  b.tval = Array<double, 1>(npair);
  for (int j = 1, np = 0; j <= n; ++j)
    for (int i = 1; i <= j; ++i)
      if (T(i, j) != cplx(0, 0)) {
        ++np;
        b.tpair(np, 1) = i;
        b.tpair(np, 2) = j;
        b.tval(np) = T(i, j).real();
      }
  series_table(b);
  // The series products need no dense propagator; the complex ones, where kept, are still made.
  if (b.hop == 1 && b.urt_tot.size() == 0) {
    b.urt_re = DMat();
    b.urtm1_re = DMat();
    return;
  }
  // Without the kept complex propagators the same product goes to a work matrix, so that the
  // real copies have the same bits either way.
  CMat local;
  if (b.urt_tot.size() == 0 && !work3) local = CMat(n, n);
  CMat& fwd = b.urt_tot.size() != 0 ? b.urt_tot : work3 ? *work3 : local;
  assert(fwd.rows() == n && fwd.cols() == n);
  DVec w(n), e(n);
  diag_i(T, w);  // T <- U, its eigenvectors
  const CMat& U = T;

  // exp(-dtau T) and exp(+dtau T) from T = U diag(w) U^+
  for (int m = 1; m <= n; ++m) e(m) = std::exp(-b.dtau * w(m));
  // T is real symmetric, so both exponentials are real up to rounding.
  b.urt_re = DMat(n, n);
  b.urtm1_re = DMat(n, n);
  spectral_product(U, e, scratch, fwd);
  for (std::size_t k = 0; k < fwd.size(); ++k) b.urt_re.data()[k] = fwd.data()[k].real();
  for (int m = 1; m <= n; ++m) e(m) = std::exp(b.dtau * w(m));
  CMat& bwd = b.urtm1_tot.size() != 0 ? b.urtm1_tot : fwd;
  spectral_product(U, e, scratch, bwd);
  for (std::size_t k = 0; k < bwd.size(); ++k) b.urtm1_re.data()[k] = bwd.data()[k].real();
}

}  // namespace pqmc
