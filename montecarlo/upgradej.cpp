// Metropolis pass over the J fields of one bond family on one slice, in the family's rotated
// bond basis, on the rank-two fast updates of (UL UR)^-1.
#include <algorithm>
#include <cmath>

#include "montecarlo/fastupdate.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"

namespace pqmc {

template <class Rng>
void upgradej(Blockc& b, int nt, int nf, Rng& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  const int lfam = b.lfam;
  const int kb = update_block(b.ne, w.block, /*bonds=*/true);
  const bool blocked = kb > 1 && b.ne > 0;
  const int per_block = blocked ? kb : 1;
  // A bond touches two rows, so a block of kb bonds needs room for 2 * kb rows; the 0 goes with
  // the one-at-a-time path.
  FastUpdate fu(UL, UR, ULRINV, w, blocked ? 2 * kb : 0);

  int count = 0;
  for (int b0 = 1; b0 <= lfam; b0 += per_block) {
    // The last block may be shorter: with lfam = 50 and kb = 12, b0 = 49 leaves nb = 2.
    const int nb = std::min(per_block, lfam - b0 + 1);
    fu.begin_bonds(b.l_bonds.ptr(b0, 0), b.l_bonds.ptr(b0, nf), nb);
    for (int bond = b0; bond < b0 + nb; ++bond) {
      const int k = nranf(iseed, 3);
      const int sigma = b.nsigl_k(bond, nf, nt);
      const int sigma_new = b.nflipl(sigma, k);
      const double e_fac = b.dellp2(sigma, k);
      const double f_fac = b.dellm2(sigma, k);
      const cplx det = fu.try_bond(b.l_bonds(bond, 0), b.l_bonds(bond, nf), e_fac, f_fac);
      const double p = weight_j(b, det, sigma, k);

      const double draw = ranf(iseed);
      // Both draws are already spent here, so a rejection leaves the random stream in step; the
      // negated test also rejects a NaN weight.
      if (!(draw < p) || w.reject_all) continue;
      ++count;
      fu.accept_bond();
      track_phase(b, det);
      b.nsigl_k(bond, nf, nt) = sigma_new;
    }
    // Must run before the next block begins, whose ratios rely on ULRINV containing the changes
    // accepted so far.
    fu.flush();
  }

  // Dividing obs(29) by obs(30) gives the mean acceptance per pass.
  b.obs(29) += cplx(static_cast<double>(count) / lfam, 0);
  b.obs(30) += cplx(1, 0);
}

template void upgradej<int>(Blockc&, int, int, int&, const CMat&, CMat&, CMat&, UpdateWork&);
template void upgradej<LongRng>(Blockc&, int, int, LongRng&, const CMat&, CMat&, CMat&,
                                UpdateWork&);

}  // namespace pqmc
