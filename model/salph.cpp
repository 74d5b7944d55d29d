// Field values, weights, propagator factors, flip table and ratio tables of the four-valued
// Hubbard-Stratonovich decoupling exp(lambda A^2) = 1/4 sum_l gamma(l) exp(sqrt(lambda) eta(l) A).
#include "model/salph.hpp"

#include <cmath>

namespace pqmc {

void salph(Blockc& b) {
  // J term: lambda = a_J^2 with a_J = sqrt(rj dtau / (4 N))
  const double a_j = std::sqrt(b.rj * b.dtau / (4.0 * b.n_sun));

  const double s6 = std::sqrt(6.0);
  const double eta2 = std::sqrt(2.0 * (3.0 + s6));
  const double eta1 = std::sqrt(2.0 * (3.0 - s6));
  const double g2 = 1.0 - s6 / 3.0;
  const double g1 = 1.0 + s6 / 3.0;
  b.etal(-2) = -eta2;
  b.etal(-1) = -eta1;
  b.etal(1) = eta1;
  b.etal(2) = eta2;
  b.gaml(-2) = g2;
  b.gaml(-1) = g1;
  b.gaml(1) = g1;
  b.gaml(2) = g2;

  static constexpr int values[4] = {-2, -1, 1, 2};
  for (int l : values) b.xsigp2(l) = std::exp(a_j * b.etal(l));
  for (int l : values) b.xsigm2(l) = b.xsigp2(-l);

  static constexpr int flips[4][3] = {{-1, 1, 2}, {1, 2, -2}, {2, -2, -1}, {-2, -1, 1}};
  for (int n = 0; n < 4; ++n)
    for (int k = 1; k <= 3; ++k) b.nflipl(values[n], k) = flips[n][k - 1];

  for (int l : values)
    for (int k = 1; k <= 3; ++k) {
      const int lp = b.nflipl(l, k);
      b.dellp2(l, k) = b.xsigp2(lp) / b.xsigp2(l) - 1.0;
      b.dellm2(l, k) = b.xsigm2(lp) / b.xsigm2(l) - 1.0;
      b.dgaml(l, k) = b.gaml(lp) / b.gaml(l);
    }

  // Bond rotation diagonalising [[0, 1], [1, 0]] = ur_k diag(1, -1) urt_k
  const double r2 = 1.0 / std::sqrt(2.0);
  b.ur_k(1, 1) = r2;
  b.ur_k(1, 2) = r2;
  b.ur_k(2, 1) = r2;
  b.ur_k(2, 2) = -r2;
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) b.urt_k(i, j) = std::conj(b.ur_k(j, i));

  // U term: alpha purely imaginary for rhub >= 0 (pure phases), real for rhub < 0
  const cplx alpha = b.rhub >= 0 ? cplx(0.0, std::sqrt(b.dtau * b.rhub / b.n_sun))
                                 : cplx(std::sqrt(b.dtau * std::abs(b.rhub) / b.n_sun), 0.0);
  for (int l : values) b.xsigma_u(l) = std::exp(alpha * b.etal(l));
  for (int l : values)
    for (int k = 1; k <= 3; ++k) {
      const int lp = b.nflipl(l, k);
      b.delta_u(l, k) = b.xsigma_u(lp) / b.xsigma_u(l) - 1.0;
      b.deta_u(l, k) = std::exp(-alpha * b.etal(lp) / 2.0) / std::exp(-alpha * b.etal(l) / 2.0);
    }
}

double hubbard_coupling(const Blockc& b, int nt) {
  if (nt <= b.ltrot_me) {
    if (nt <= b.ltrot_st) return b.rhub1;
    return b.rhub1 + ((b.rhub2 - b.rhub1) * static_cast<double>(nt - b.ltrot_st)) /
                         static_cast<double>(b.ltrot_quench);
  }
  if (nt >= b.ltrot_en) return b.rhub1;
  return b.rhub1 + ((b.rhub2 - b.rhub1) * static_cast<double>(b.ltrot_en - nt)) /
                       static_cast<double>(b.ltrot_quench);
}

}  // namespace pqmc
