// Honeycomb lattice: cell and state numbering, index tables, bond families, periodic wrapping.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

void sli(Blockc& b);  // fills list, invlist, nlist, invnlist and l_bonds

// Periodic wrap of a cell-coordinate difference or sum into 1..nlx (1..nly): n <= 0 gets nlx
// added, n > nlx gets nlx subtracted. Valid for 1-nlx <= n <= 2*nlx.
inline int npbcx(const Blockc& b, int n) { return n <= 0 ? n + b.nlx : (n > b.nlx ? n - b.nlx : n); }
inline int npbcy(const Blockc& b, int n) { return n <= 0 ? n + b.nly : (n > b.nly ? n - b.nly : n); }

}  // namespace pqmc
