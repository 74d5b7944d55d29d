// Metropolis updates of the Hubbard-U fields of a slice and of the J fields of a bond family.
#pragma once

#include <cmath>

#include "core/blockc.hpp"
#include "montecarlo/fastupdate.hpp"
#include "montecarlo/random.hpp"

namespace pqmc {

// Scratch of the updates (the fast-update workspace), held by the caller and reused, so that
// the per-site and per-bond loops never allocate. `reject_all` is a test hook: every proposal is
// rejected after its two draws, which holds the fields fixed without changing the random stream.
struct UpdateWork : FastUpdateWork {
  bool reject_all = false;
  int block = 0;  // sites or bonds per block: 0 automatic (update_block), 1 one at a time
};

// Sites or bonds per block for ne particles when UpdateWork::block is 0: 1 (one at a time) below
// ne = 24, where blocking does not pay on one core, blocks above; otherwise `block` itself.
int update_block(int ne, int block, bool bonds);

// Weight ratio of a Hubbard proposal with one-flavour determinant ratio d: | |d deta|^N dgaml |.
inline double weight_u(const Blockc& b, cplx d, int sigma, int k) {
  const cplx r = d * b.deta_u(sigma, k);
  const double abs_r = std::sqrt(r.real() * r.real() + r.imag() * r.imag());
  return std::abs(std::pow(abs_r, static_cast<double>(b.n_sun)) * b.dgaml(sigma, k));
}
// Weight ratio of a bond proposal with one-flavour 2x2 determinant ratio det:
// |det|^N gamma'/gamma of the N flavours, with |det|^N = (|det|^2)^(N/2).
inline double weight_j(const Blockc& b, cplx det, int sigma, int k) {
  const double wdet = det.real() * det.real() + det.imag() * det.imag();
  return std::abs(std::pow(wdet, 0.5 * static_cast<double>(b.n_sun)) * b.dgaml(sigma, k));
}

// With sign = 1: the phase of the one-flavour weight follows an accepted proposal of complex
// ratio r (the 2x2 determinant for a bond).
inline void track_phase(Blockc& b, cplx r) {
  if (b.sign == 1) b.wphase *= r / std::abs(r);
}

// The weight carries the Hubbard fields' scalar factors around a flavour's mean occupation
// c = ne/ndim: exp(-alpha eta c) instead of the exp(-alpha eta/2) of deta_u. Summed over the
// fields, exp(alpha eta (n_i - N c)) represents (U/N) (n_i - N c)^2, which differs from
// (U/N) (n_i - N/2)^2 by a constant at fixed particle number: the same model. For U > 0 the two
// differ by a pure phase, so |w| and the chain are the same, but the phase drops the drift of
// the mean occupation and the mean sign of a doped lattice is far larger (equal at half filling).
inline double hubbard_phase_shift(const Blockc& b) {
  return static_cast<double>(b.ne) / b.ndim - 0.5;
}
// With sign = 1: the phase follows an accepted Hubbard proposal sigma -> nflipl(sigma, k) of
// one-flavour determinant ratio d, at the slice's coupling rhub.
inline void track_phase_u(Blockc& b, cplx d, int sigma, int k) {
  if (b.sign != 1) return;
  cplx r = d * b.deta_u(sigma, k);
  if (b.rhub > b.zero) {
    const double a = std::sqrt(b.dtau * b.rhub / b.n_sun);
    r *= std::polar(1.0, -a * (b.etal(b.nflipl(sigma, k)) - b.etal(sigma)) * hubbard_phase_shift(b));
  }
  b.wphase *= r / std::abs(r);
}

// The passes propose, site by site or bond by bond, a new field value (draw 1), weigh it by the
// fast update's determinant ratio (FastUpdate) and decide (draw 2). With a block of 1 (or
// ne = 0) every accepted change enters ULRINV at once: Sherman-Morrison for a site, a rank-two
// correction for a bond. With larger blocks (update_block: ne >= 24 by default) the ratios come
// from the block's small matrix g and the accepted changes enter ULRINV as one Woodbury product
// per block. Both make the same decisions from the same draws; ULRINV is the inverse of UL UR
// again on return.

// The draws come from `rng`: the seed of the default generator (int) or the long-period
// generator (LongRng); both are instantiated in the .cpp files.

// One pass over the Hubbard fields of slice nt: rescaling of row i of UR on acceptance;
// obs(27) += accepted fraction, obs(28) += 1.
template <class Rng>
void upgradeu(Blockc& b, int nt, Rng& rng, const CMat& UL, CMat& UR, CMat& ULRINV, UpdateWork& w);
// One pass over the J fields of family nf on slice nt, with UL and UR in the family's rotated
// bond basis: 2x2 determinant ratio, rescaling of the bond's two rows of UR on acceptance;
// obs(29) += accepted fraction, obs(30) += 1.
template <class Rng>
void upgradej(Blockc& b, int nt, int nf, Rng& rng, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w);

extern template void upgradeu<int>(Blockc&, int, int&, const CMat&, CMat&, CMat&, UpdateWork&);
extern template void upgradeu<LongRng>(Blockc&, int, LongRng&, const CMat&, CMat&, CMat&,
                                       UpdateWork&);
extern template void upgradej<int>(Blockc&, int, int, int&, const CMat&, CMat&, CMat&, UpdateWork&);
extern template void upgradej<LongRng>(Blockc&, int, int, LongRng&, const CMat&, CMat&, CMat&,
                                       UpdateWork&);

}  // namespace pqmc
