// Re-orthonormalisation of the projector states and the equal-time Green function.
#pragma once

#include <vector>

#include "core/blockc.hpp"

namespace pqmc {

// Rows > columns (UR): A <- orthonormal columns spanning the same column space, in place.
// Otherwise (UL): A <- orthonormal rows spanning the same row space, via the plain transpose in
// `work` (room for A.size() values; a matrix of its own when null).
void ortho(CMat& A, int check, cplx* work = nullptr);
// The equal-time Green function from UR (ndim x ne), UL and ULRINV: T = UR ULRINV,
// G = 1 - T UL and Gc(i,j) = delta_ij - G(j,i); T is kept for callers that go on propagating
// it. calcgr and the time-displaced measurement's start share its steps, so that both give the
// same numbers bit for bit.
void green_parts(const CMat& UL, const CMat& UR, const CMat& ULRINV, CMat& T, CMat& G, CMat& Gc);
// Rows S of the same G alone: urs = UR(S, :), t = urs ULRINV, g = delta(S, :) - t UL (rows x
// ndim), for a cheap look at G where the whole matrix is not needed.
void green_rows(const CMat& UL, const CMat& UR, const CMat& ULRINV, const std::vector<int>& rows,
                CMat& urs, CMat& t, CMat& g);
// grup = 1 - UR ULRINV UL, grupc(i,j) = delta_ij - grup(j,i) (no work array: T in grupc)
void calcgr(Blockc& b, const CMat& UL, const CMat& UR, const CMat& ULRINV);

}  // namespace pqmc
