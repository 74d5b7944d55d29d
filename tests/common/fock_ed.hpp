// Exact Fock-space reference of the projected, Trotterised t-U-J model on small clusters.
#pragma once

#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/blockc.hpp"

namespace pqmc::testing {

// Everything that defines the projection. Slice nt = 1..ltrot (ltrot = U.size()) is
//   B(nt) = exp(-dtau H_U(nt)) exp(-dtau H_J,3) exp(-dtau H_J,2) exp(-dtau H_J,1) exp(-dtau H_T)
// with H_T = sum_s sum_ij T_ij c+_is c_js, H_U = (U/N) sum_i (n_i - N/2)^2 (n_i summed over the
// flavours), H_J,f = -(J/(4N)) sum_{b in f} A_b^2, A_b = sum_s (c+_as c_cs + c+_cs c_as).
struct EdInput {
  int nsite = 0;   // single-particle states (ndim)
  int n_sun = 2;   // flavours N: 1..4
  int ne = 0;      // particles per flavour in the trial state
  DMat T;          // hopping matrix nsite x nsite, real symmetric
  std::vector<std::pair<int, int>> fam[3];  // bonds (a, c), 1-based, of families 1..3
  double rj = 0, dtau = 0;
  std::vector<double> U;  // U[nt-1]: Hubbard coupling of slice nt = 1..ltrot
  CMat P;                 // trial orbitals nsite x ne, the same for every flavour
};

// T from seth, the families from l_bonds, U(nt) from the ramp between rhub1 and rhub2
// (ltrot_st, ltrot_en, ltrot_me, ltrot_quench), P = proj(:, 1..ne). Needs sli and sproj done.
EdInput ed_input_from_state(const Blockc& b);

// Equal-time expectations <L(tau)|O|R(tau)>/<L|R> at boundary tau (after slice tau), with
// |R(tau)> = B(tau)...B(1)|Psi_T> and <L(tau)| = <Psi_T|B(ltrot)...B(tau+1).
// double_occ and szsz are the real parts (L and R differ, so the ratio may be complex);
// imag_max is the largest imaginary part dropped there, about 0 for a real trial state.
struct EdEqualTime {
  double double_occ = 0;  // (1/nsite) sum_i <n_i,1 n_i,2>        (NaN for N = 1)
  DMat szsz;              // <(n_i,1 - n_i,2)(n_j,1 - n_j,2)>        (NaN for N = 1)
  CMat green;             // G(i,j) = <c_i,1 c_j,1^+>
  double imag_max = 0;    // max |Im| of double_occ and of the szsz elements
};
EdEqualTime ed_equal_time(const EdInput& in, int tau);

// Expectations <L|O|R>/<L|R> of the operators behind the estimators over all N flavours, from
// their definitions. Bonds b = 1..nb are numbered family after family, in the order of fam[f].
struct EdSunObs {
  cplx ht = 0;   // <H_T>
  cplx nsq = 0;  // sum_i <(n_i - N/2)^2>
  CVec bond;     // (b): <A_b>
  CMat bond2;    // (b, b'): <A_b A_b'>
  CMat spin;     // (i, j): sum_ab <S^a_b(i) S^b_a(j)>, S^a_b(i) = c+_ia c_ib - delta_ab n_i/N
};
// At boundary tau of the projection, as ed_equal_time.
EdSunObs ed_sun_equal_time(const EdInput& in, int tau);
// For fixed states: |R> the Slater determinant of the columns of PR (nsite x ne) in every
// flavour, <L| that of the rows of PL (ne x nsite), so <L|R> = det(PL PR)^N. Uses nsite, n_sun,
// ne, T and fam of `in`.
EdSunObs ed_sun_slater(const EdInput& in, const CMat& PL, const CMat& PR);

// G(i,j; tau1, tau0) = <L(tau1)| c_i,1 B(tau1)...B(tau0+1) c_j,1^+ |R(tau0)> / <L|R>,
// 0 <= tau0 <= tau1 <= ltrot; needs ne < nsite.
CMat ed_green_tau(const EdInput& in, int tau0, int tau1);

}  // namespace pqmc::testing
