// Re-orthonormalisation of the projector states and the equal-time Green function.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

// Rows > columns (UR): A <- orthonormal columns spanning the same column space.
// Otherwise (UL): A <- orthonormal rows spanning the same row space (via the plain transpose).
void ortho(CMat& A, int check);
// grup = 1 - UR ULRINV UL, grupc(i,j) = delta_ij - grup(j,i)
void calcgr(Blockc& b, const CMat& UL, const CMat& UR, const CMat& ULRINV);

}  // namespace pqmc
