// Metropolis pass over the Hubbard-U fields of one slice, on the fast updates of (UL UR)^-1, and
// the choice of the block size.
#include <algorithm>
#include <cmath>

#include "montecarlo/fastupdate.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"

namespace pqmc {

int update_block(int ne, int block, bool bonds) {
  if (block > 0) return block;
  // Measured on one core (bench/): with few particles the vector updates win; above, blocks of
  // 16-32 sites or 4-16 bonds balance the O(k^2) corrections inside a block and the k x k
  // ratio matrix against the speed of the matrix-matrix products.
  if (ne < 24) return 1;
  if (bonds) return ne < 64 ? 4 : ne < 256 ? 12 : 16;
  return ne < 64 ? 16 : 32;
}

template <class Rng>
void upgradeu(Blockc& b, int nt, Rng& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w) {
  const int ndim = b.ndim;
  const int kb = update_block(b.ne, w.block, /*bonds=*/false);
  const bool blocked = kb > 1 && b.ne > 0;
  const int per_block = blocked ? kb : 1;
  FastUpdate fu(UL, UR, ULRINV, w, blocked ? kb : 0);

  int count = 0;
  for (int s = 1; s <= ndim; s += per_block) {
    const int k = std::min(per_block, ndim - s + 1);
    fu.begin_sites(s, k);
    for (int i = s; i < s + k; ++i) {
      const int kp = nranf(iseed, 3);
      const int sigma = b.nsigl_u(i, nt);
      const int sigma_new = b.nflipl(sigma, kp);
      const cplx delta = b.delta_u(sigma, kp);
      const cplx d = fu.try_site(i, delta);
      const double p = weight_u(b, d, sigma, kp);

      const double draw = ranf(iseed);
      if (!(draw < p) || w.reject_all) continue;
      ++count;
      fu.accept_site();
      track_phase_u(b, d, sigma, kp);
      b.nsigl_u(i, nt) = sigma_new;
    }
    fu.flush();
  }

  b.obs(27) += cplx(static_cast<double>(count) / ndim, 0);
  b.obs(28) += cplx(1, 0);
}

template void upgradeu<int>(Blockc&, int, int&, const CMat&, CMat&, CMat&, UpdateWork&);
template void upgradeu<LongRng>(Blockc&, int, LongRng&, const CMat&, CMat&, CMat&, UpdateWork&);

}  // namespace pqmc
