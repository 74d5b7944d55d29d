// Lattice tables of the honeycomb lattice.
#include "model/lattice.hpp"

namespace pqmc {

void sli(Blockc& b) {
  for (int ix = 1; ix <= b.nlx; ++ix)
    for (int iy = 1; iy <= b.nly; ++iy) {
      const int i = (ix - 1) * b.nly + iy;
      b.list(i, 1) = ix;
      b.list(i, 2) = iy;
      b.invlist(ix, iy) = i;
    }

  int n = 0;
  for (int ix = 1; ix <= b.nlx; ++ix)
    for (int iy = 1; iy <= b.nly; ++iy)
      for (int orb = 1; orb <= b.norb; ++orb)
        for (int spin = 1; spin <= b.nspin; ++spin) {
          ++n;
          b.nlist(n, 1) = ix;
          b.nlist(n, 2) = iy;
          b.nlist(n, 3) = orb;
          b.nlist(n, 4) = spin;
          b.invnlist(ix, iy, orb, spin) = n;
        }

  // Family 1 joins the two orbitals of a cell, family 2 reaches along a1_p, family 3 along a2_p.
  for (int ix = 1; ix <= b.nlx; ++ix)
    for (int iy = 1; iy <= b.nly; ++iy) {
      const int i = b.invlist(ix, iy);
      const int ix1 = ix + 1 > b.nlx ? 1 : ix + 1;
      const int iy1 = iy + 1 > b.nly ? 1 : iy + 1;
      b.l_bonds(i, 0) = b.invnlist(ix, iy, 1, 1);
      b.l_bonds(i, 1) = b.invnlist(ix, iy, 2, 1);
      b.l_bonds(i, 2) = b.invnlist(ix1, iy, 2, 1);
      b.l_bonds(i, 3) = b.invnlist(ix, iy1, 2, 1);
    }
}

}  // namespace pqmc
