// Energies, bond correlations and SU(N) spin correlations from one flavour's Green function.
#include "measure/obser_sun.hpp"

#include <string>

#include "core/error.hpp"
#include "model/lattice.hpp"
#include "model/salph.hpp"

namespace pqmc {

void obser_sun(const Blockc& b, BlockObs& o, int nt) {
  const CMat& G = b.grup;
  const CMat& C = b.grupc;
  const int lq = b.lq, norb = b.norb;
  const double N = b.n_sun, dn = b.ndim, dlq = lq;
  if (o.kb.rows() != lq || o.sunspin.extent(0) != lq)
    fail("obser_sun: work arrays sized for " + std::to_string(o.kb.rows()) + " cells, lattice has " +
         std::to_string(lq));

  // Kinetic energy: N sum_ij T_ij C(i,j) over the stored elements i <= j of T.
  cplx ekin = 0;
  for (int k = 1; k <= b.tval.extent(0); ++k) {
    const int i = b.tpair(k, 1), j = b.tpair(k, 2);
    ekin += b.tval(k) * (i == j ? C(i, i) : C(i, j) + C(j, i));
  }
  o.ekin += N * ekin.real() / dn;
  if (o.weighted) o.im.ekin += N * ekin.imag() / dn;

  // Hubbard energy with the coupling of the slice the sample belongs to.
  cplx q = 0;
  for (int i = 1; i <= b.ndim; ++i) {
    const cplx d = C(i, i) - 0.5;
    q += N / 4.0 + N * (N - 1.0) * d * d;
  }
  o.ehub += hubbard_coupling(b, nt) / N * q.real() / dn;
  if (o.weighted) o.im.ehub += hubbard_coupling(b, nt) / N * q.imag() / dn;

  // Bonds (f, R) = (l_bonds(R, 0), l_bonds(R, f)): one-flavour means, then the exchange energy
  // from <A_b^2> and the correlations of every ordered pair of bonds.
  for (int f = 1; f <= 3; ++f)
    for (int r = 1; r <= lq; ++r) {
      const int a = b.l_bonds(r, 0), c = b.l_bonds(r, f);
      o.kb(r, f) = C(a, c) + C(c, a);
    }
  for (int f = 1; f <= 3; ++f) {
    cplx s = 0;
    for (int r = 1; r <= lq; ++r) s += o.kb(r, f);
    o.bond(f) += N * s.real() / dlq;
    if (o.weighted) o.im.bond[f - 1] += N * s.imag() / dlq;
  }
  cplx a2 = 0;
  for (int x1 = 1; x1 <= b.nlx; ++x1)
    for (int y1 = 1; y1 <= b.nly; ++y1) {
      const int r1 = b.invlist(x1, y1);
      for (int f = 1; f <= 3; ++f) {
        const int a = b.l_bonds(r1, 0), c = b.l_bonds(r1, f);
        const cplx k1 = o.kb(r1, f);
        for (int x2 = 1; x2 <= b.nlx; ++x2) {
          const int dx = npbcx(b, x1 - x2);
          for (int y2 = 1; y2 <= b.nly; ++y2) {
            const int r2 = b.invlist(x2, y2);
            const int d = b.invlist(dx, npbcy(b, y1 - y2));
            for (int fp = 1; fp <= 3; ++fp) {
              const int ap = b.l_bonds(r2, 0), cp = b.l_bonds(r2, fp);
              const cplx x = C(a, cp) * G(c, ap) + C(a, ap) * G(c, cp) + C(c, cp) * G(a, ap) +
                             C(c, ap) * G(a, cp);
              const cplx aa = N * N * k1 * o.kb(r2, fp) + N * x;
              o.bondcorr(d, f, fp) += aa / dlq;
              if (r1 == r2 && f == fp) a2 += aa;
            }
          }
        }
      }
    }
  o.eexch += -b.rj / (4.0 * N) * a2.real() / dn;
  if (o.weighted) o.im.eexch += -b.rj / (4.0 * N) * a2.imag() / dn;

  // SU(N) spin correlations of every ordered pair of sites, summed into displacements.
  const double casimir = N * N - 1.0;
  for (int x1 = 1; x1 <= b.nlx; ++x1)
    for (int y1 = 1; y1 <= b.nly; ++y1)
      for (int a = 1; a <= norb; ++a) {
        const int i = b.invnlist(x1, y1, a, 1);
        for (int x2 = 1; x2 <= b.nlx; ++x2) {
          const int dx = npbcx(b, x1 - x2);
          for (int y2 = 1; y2 <= b.nly; ++y2) {
            const int d = b.invlist(dx, npbcy(b, y1 - y2));
            for (int bb = 1; bb <= norb; ++bb) {
              const int j = b.invnlist(x2, y2, bb, 1);
              o.sunspin(d, a, bb) += casimir * C(i, j) * G(i, j) / dlq;
            }
          }
        }
      }
}

}  // namespace pqmc
