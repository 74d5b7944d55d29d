// Equal-time estimators: density, double occupancy and the four pair correlations from grup, grupc.
#include "measure/obser.hpp"

#include <string>

#include "core/error.hpp"
#include "model/lattice.hpp"

namespace pqmc {

// The second flavour enters through Gt(i,j) = s_i s_j conj(G(i,j)) (and Ct likewise), the
// particle-hole partner of G with the sublattice sign s = -1 on orbital 1 and +1 on orbital 2.
void obser(const Blockc& b, BlockObs& o) {
  const int ndim = b.ndim, lq = b.lq;
  if (o.gt.rows() != ndim || o.A.extent(0) != ndim)
    fail("obser: work arrays sized for " + std::to_string(o.A.extent(0)) + " states, lattice has " +
         std::to_string(ndim));
  const CMat& G = b.grup;
  const CMat& C = b.grupc;
  CMat& Gt = o.gt;
  CMat& Ct = o.ct;
  Array<double, 1>& s = o.s;

  for (int i = 1; i <= ndim; ++i) s(i) = b.nlist(i, 3) == 1 ? -1.0 : 1.0;
  // Element-wise, so the column-major traversal gives the same values as any other order.
  for (int j = 1; j <= ndim; ++j)
    for (int i = 1; i <= ndim; ++i) {
      const double sij = s(i) * s(j);
      Gt(i, j) = sij * std::conj(G(i, j));
      Ct(i, j) = sij * std::conj(C(i, j));
    }
  for (int i = 1; i <= ndim; ++i) {
    o.A(i) = C(i, i) + Gt(i, i);
    o.B(i) = C(i, i) - Gt(i, i);
  }

  // Density and double occupancy: mean over the 2 lq sites of each cell's two orbitals.
  const double two_lq = 2.0 * lq;
  for (int x = 1; x <= b.nlx; ++x)
    for (int y = 1; y <= b.nly; ++y) {
      const int c = b.invlist(x, y);
      const int u0 = b.l_bonds(c, 0), u1 = b.l_bonds(c, 1);
      const cplx dens = C(u0, u0) + Gt(u0, u0) + C(u1, u1) + Gt(u1, u1);
      const cplx dbl = Gt(u0, u0) * C(u0, u0) + Gt(u1, u1) * C(u1, u1);
      o.density += dens.real() / two_lq;
      o.double_ocupy += dbl.real() / two_lq;
      if (o.weighted) {
        o.im.density += dens.imag() / two_lq;
        o.im.double_ocupy += dbl.imag() / two_lq;
      }
    }

  // All ordered site pairs in one pass; the loop order fixes the summation order of every
  // accumulator element (one term per reference cell x1, y1).
  const double dlq = lq;
  const int norb = b.norb;
  for (int x1 = 1; x1 <= b.nlx; ++x1)
    for (int y1 = 1; y1 <= b.nly; ++y1)
      for (int a = 1; a <= norb; ++a) {
        const int i = b.invnlist(x1, y1, a, 1);
        const cplx hi = 1.0 - o.A(i), Bi = o.B(i);
        for (int x2 = 1; x2 <= b.nlx; ++x2) {
          const int dx = npbcx(b, x1 - x2);
          for (int y2 = 1; y2 <= b.nly; ++y2) {
            const int r = b.invlist(dx, npbcy(b, y1 - y2));
            for (int bb = 1; bb <= norb; ++bb) {
              const int j = b.invnlist(x2, y2, bb, 1);
              const cplx g = G(i, j), c = C(i, j), gt = Gt(i, j), ct = Ct(i, j);
              const cplx cg = c * g, ctgt = ct * gt;
              o.den(r, a, bb) += (hi * (1.0 - o.A(j)) + cg + ctgt) / dlq;
              o.spin(r, a, bb) += (Bi * o.B(j) + cg + ctgt) / dlq;
              o.spinpm(r, a, bb) += (c * ct + g * gt) / dlq;
              o.onswave(r, a, bb) += g * ct / dlq;
            }
          }
        }
      }
}

}  // namespace pqmc
