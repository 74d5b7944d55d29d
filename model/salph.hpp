// Constants of the four-valued Hubbard-Stratonovich fields for the current couplings.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

// Recomputes every field table (etal, gaml, xsigp2, xsigm2, xsigma_u, nflipl, dellp2, dellm2,
// dgaml, delta_u, deta_u, ur_k, urt_k) from dtau, rhub, rj and n_sun. No allocation.
void salph(Blockc& b);
// U(nt) of the ramp: rhub1 up to ltrot_st and from ltrot_en on, linear ramps of ltrot_quench
// slices to rhub2 at the measurement slice ltrot_me.
double hubbard_coupling(const Blockc& b, int nt);

}  // namespace pqmc
