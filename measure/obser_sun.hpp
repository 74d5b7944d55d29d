// Estimators over all N flavours: energies, bond (dimer) means and correlations, SU(N) spin
// correlations.
#pragma once

#include "core/blockc.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Adds one sample from grup and grupc at boundary nt (after slice nt). With G(i,j) =
// <c_i c_j^+> and C(i,j) = <c_i^+ c_j> of one flavour, and the N flavours independent copies:
//   H_T:  N sum_ij T_ij C(i,j)
//   H_U:  (U/N) sum_i [N/4 + N(N-1) (C(i,i) - 1/2)^2],  U = U(nt)
//   H_J:  -(J/(4N)) sum_b <A_b^2>,  <A_b A_b'> = N^2 K_b K_b' + N X_bb'
//   S:    sum_ab <S^a_b(i) S^b_a(j)> = (N^2 - 1) C(i,j) G(i,j)
// with A_b = sum over flavours of c+_a c_c + c+_c c_a for bond b = (a, c), K_b its one-flavour
// mean C(a,c) + C(c,a), and X_bb' = C(a,c')G(c,a') + C(a,a')G(c,c') + C(c,c')G(a,a') +
// C(c,a')G(a,c') the exchange term. Energies are per site (ndim); real parts are accumulated.
void obser_sun(const Blockc& b, BlockObs& o, int nt);

}  // namespace pqmc
