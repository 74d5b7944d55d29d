// Allocation and clearing of the observable store.
#include "measure/block_obs.hpp"

namespace pqmc {

void allocate_obs(BlockObs& o, int lq, int norb, int /*ltrot*/) {
  o.den = Array<cplx, 3>(lq, norb, norb);
  o.spin = Array<cplx, 3>(lq, norb, norb);
  o.spinpm = Array<cplx, 3>(lq, norb, norb);
  o.onswave = Array<cplx, 3>(lq, norb, norb);
  o.density = 0;
  o.double_ocupy = 0;
  o.ekin = o.ehub = o.eexch = 0;
  o.bond = Array<double, 1>(3);
  o.bondcorr = Array<cplx, 3>(lq, 3, 3);
  o.sunspin = Array<cplx, 3>(lq, norb, norb);

  // obser reuses these on every call instead of allocating per measurement.
  const int ndim = lq * norb;
  o.s = Array<double, 1>(ndim);
  o.gt = CMat(ndim, ndim);
  o.ct = CMat(ndim, ndim);
  o.A = CVec(ndim);
  o.B = CVec(ndim);
  o.kb = CMat(lq, 3);
}

// Slot t holds displacement t - 1, hence the extra slot: with ltrot = 10 the slots run 1..11, tau
// = 0 in slot 1 and tau = 10 in slot 11.
void allocate_obs_tau(BlockObs& o, int lq, int norb, int ltrot) {
  o.den_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.spin_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.spinpm_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.green_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  // dyn stops the run when this flag is unset or the store has fewer than ntdm + 1 slots.
  o.has_tau = true;
}

// Sizes stay as allocated; the work arrays and the time-displaced sums are left untouched.
void init_obs(BlockObs& o) {
  const cplx zero(0, 0);
  o.den.fill(zero);
  o.spin.fill(zero);
  o.spinpm.fill(zero);
  o.onswave.fill(zero);
  o.density = 0;
  o.double_ocupy = 0;
  o.ekin = o.ehub = o.eexch = 0;
  o.bond.fill(0.0);
  o.bondcorr.fill(zero);
  o.sunspin.fill(zero);
  // A growing list rather than a sum, so it is emptied, not zeroed.
  o.samples.clear();
}

// dyn adds to these arrays with +=, so sums left uncleared would carry over into the next bin.
void init_obs_tau(BlockObs& o) {
  const cplx zero(0, 0);
  o.den_tau.fill(zero);
  o.spin_tau.fill(zero);
  o.spinpm_tau.fill(zero);
  o.green_tau.fill(zero);
}

}  // namespace pqmc
