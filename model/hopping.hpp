// Hopping matrix of the lattice and its exact exponentials.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

// T: -rt1 on every bond plus a uniform shift in [-twistx/2, twistx/2) per bond, drawn from a
// private seed that restarts at 3958195 (one draw per bond, cell-major); a pair met twice keeps
// the later bond's value. T (ndim x ndim) is overwritten.
void seth(const Blockc& b, CMat& T);
// exact hopping propagators urt_tot = exp(-dtau T), urtm1_tot = exp(+dtau T) (and their real
// copies urt_re, urtm1_re), and the non-zero elements of T in tpair, tval
void sthop(Blockc& b);
// The same in the caller's two ndim x ndim work matrices (overwritten), e.g. arrays not yet in
// use, so that the set-up needs no memory beyond the run's.
void sthop(Blockc& b, CMat& work1, CMat& work2);

}  // namespace pqmc
