// Time-displaced measurement: D = <c(tau1) c+(tau0)> and E = <c+(tau1) c(tau0)> over a window of
// slices, re-stabilised every nwrap slices, and the correlations built from them.
#pragma once

#include <functional>
#include <vector>

#include "core/blockc.hpp"
#include "measure/block_obs.hpp"
#include "propagation/kernels.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

// Window and scratch of dyn, sized once by allocate_dyn so that a call never allocates an
// ndim x ndim matrix. With tau1 = tau0 + tau and B(tau1, tau0) = B(tau1)...B(tau0 + 1):
//   D = B(tau1, tau0) G(tau0),  E^T = (1 - G(tau0)) B(tau1, tau0)^-1.
// E^T has rank ne and is held as Q L, with L the left state propagated from the last
// stabilisation boundary, so that only D is carried as a full matrix through the slices.
struct DynWork {
  int ntdm = 0;              // window length in slices (a multiple of nwrap, <= ltrot)
  int tau0 = 0;              // window start: nwrap floor((ltrot - ntdm) / (2 nwrap))
  std::vector<double> rhub;  // rhub[k] = U(tau0 + 1 + k), the couplings of the window's slices

  CMat D, E, Z;          // ndim x ndim: D, E, and the stabilisation correction of D
  CMat T, R, Q, Qn, LT;  // ndim x ne: R W (propagated), right state, E^T = Q L, new Q, L^T
  CMat L, Lf, X;         // ne x ndim: propagated left state, fresh left state, scratch
  CMat LR, W, Y, Y2;     // ne x ne: L R, W = (L R)^-1, scratch
  Array<double, 1> s;    // sublattice sign of every state
  CVec A0, B0, A1, B1;   // C(i,i) +- Gt(i,i) of the equal-time G at tau0 and at tau1
  CVec g;                // (R W L)(i,i) at tau1
  HopWork hop;           // product buffer of the hopping kernels (ndim x ndim)
  DetRecord det{};       // determinant record of the inversions (unused)

  double fig_sum = 0;  // sum of the stabilisation figures of all calls so far
  long fig_count = 0;  // their number

  // Test hook: called for tau = 0..ntdm with D and E of that tau.
  std::function<void(int tau, const CMat& D, const CMat& E)> on_slice;
};

// Window start for a window of ntdm slices: in the middle of the projection, on a boundary.
int dyn_tau0(int ltrot, int ntdm, int nwrap);
// Sizes w for the lattice of b and a window of ntdm slices; coupling(b, nt) gives U(nt).
void allocate_dyn(const Blockc& b, int ntdm, double (*coupling)(const Blockc&, int), DynWork& w);

// One time-displaced sample for the current fields, from the state at boundary tau0: UL_1,
// UR_1, ULRINV_1 (copies of UL, UR, (UL UR)^-1 there) and, for the boundaries above tau0, the
// left states of the downward pass in UST (UST(j, i, n) = L(i, j)). Adds, for t = tau + 1,
// green_tau += D, and den_tau, spin_tau, spinpm_tau from D, E, their particle-hole partners
// and the equal-time G at tau1 and tau0, each pair divided by lq. At every re-stabilisation
// boundary the largest |D_propagated - D_restabilised| enters dyn_max and the running mean
// dyn_mean. Draws no random numbers and changes no field; rhub and the field constants are
// restored on return.
void dyn(Blockc& b, BlockObs& o, const Array<cplx, 3>& UST, const CMat& UL_1, const CMat& UR_1,
         const CMat& ULRINV_1, DynWork& w, double& dyn_mean, double& dyn_max);

}  // namespace pqmc
