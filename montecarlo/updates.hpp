// Metropolis updates of the Hubbard-U fields of a slice and of the J fields of a bond family.
#pragma once

#include "driver/blockc.hpp"

namespace pqmc {

// Scratch of the updates, held by the caller and reused, so that the per-site and per-bond
// loops never allocate. `reject_all` is a test hook: every proposal is rejected after its two
// draws, which holds the fields fixed without changing the random stream.
struct UpdateWork {
  CVec u, v, x, y, u2, x2, y2, c;
  bool reject_all = false;
  void reserve(int ne);  // sizes the vectors for ne particles (no-op when already sized)
};

// One pass over the Hubbard fields of slice nt: proposal, ratio from ne-vectors, Metropolis
// test (two draws per site), Sherman-Morrison correction of ULRINV and rescaling of row i of UR
// on acceptance; obs(27) += accepted fraction, obs(28) += 1.
void upgradeu(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w);
// One pass over the J fields of family nf on slice nt, with UL and UR in the family's rotated
// bond basis: 2x2 determinant ratio, Woodbury correction of ULRINV, rescaling of the bond's two
// rows of UR; obs(29) += accepted fraction, obs(30) += 1.
void upgradej(Blockc& b, int nt, int nf, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w);

}  // namespace pqmc
