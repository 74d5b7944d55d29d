// Hopping matrix of the lattice and its exact exponentials.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

// T: -rt1 on every bond plus a uniform shift in [-twistx/2, twistx/2) per bond, drawn from a
// private seed that restarts at 3958195 (one draw per bond, cell-major); a pair met twice keeps
// the later bond's value. T (ndim x ndim) is overwritten.
void seth(const Blockc& b, CMat& T);
// exact hopping propagators urt_re = exp(-dtau T), urtm1_re = exp(+dtau T) (real), their
// complex forms urt_tot, urtm1_tot where those are allocated (Blockc::complex_hop), and the
// non-zero elements of T in tpair, tval
void sthop(Blockc& b);
// The same in the caller's ndim x ndim work matrices (overwritten), e.g. arrays not yet in use,
// so that the set-up needs no memory beyond the run's; the third one only without urt_tot (if
// none is given, a temporary is made).
void sthop(Blockc& b, CMat& work1, CMat& work2, CMat* work3 = nullptr);

}  // namespace pqmc
