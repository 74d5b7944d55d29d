// Allocation and clearing of the observable store.
#include "measure/block_obs.hpp"

#include <utility>

namespace pqmc {

// Sizes the arrays only for lq cells, norb orbitals and three bond families; init_obs later clears
// the sums for a bin and leaves the work arrays alone.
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

// The last extent is ltrot + 1 because dyn stores displacement tau at t = tau + 1: a window of 10
// slices fills t = 1..11. dyn refuses a store whose has_tau is still false.
void allocate_obs_tau(BlockObs& o, int lq, int norb, int ltrot) {
  o.den_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.spin_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.spinpm_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.green_tau = Array<cplx, 4>(lq, norb, norb, ltrot + 1);
  o.has_tau = true;
}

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
  o.samples.clear();
  // Cleared together with the sums it belongs to, so that both cover the same samples.
  o.fsum = 0;
  o.im = {};
}

void init_obs_tau(BlockObs& o) {
  const cplx zero(0, 0);
  o.den_tau.fill(zero);
  o.spin_tau.fill(zero);
  o.spinpm_tau.fill(zero);
  o.green_tau.fill(zero);
  o.fsum_tau = 0;
}

namespace {

void add_scaled(cplx* x, const cplx* y, std::size_t n, cplx f) {
  for (std::size_t k = 0; k < n; ++k) x[k] += f * y[k];
}
// Works on the flat storage, so one loop serves rank 3 and rank 4; y must have the extents of x.
template <int R>
void add_scaled(Array<cplx, R>& x, const Array<cplx, R>& y, cplx f) {
  add_scaled(x.data(), y.data(), x.size(), f);
}
// Real part of f (re + i im). With f = i, re = 2, im = 3 it gives 0 * 2 - 1 * 3 = -3, so the
// imaginary part counts even though the sum is real.
double re_of(cplx f, double re, double im) { return f.real() * re - f.imag() * im; }

}  // namespace

// Leaves the per-sample trace of `one` behind: o.samples is not touched.
void add_weighted(BlockObs& o, const BlockObs& one, cplx f) {
  for (auto [x, y] : {std::pair{&o.den, &one.den}, {&o.spin, &one.spin}, {&o.spinpm, &one.spinpm},
                      {&o.onswave, &one.onswave}, {&o.bondcorr, &one.bondcorr},
                      {&o.sunspin, &one.sunspin}})
    add_scaled(*x, *y, f);
  o.density += re_of(f, one.density, one.im.density);
  o.double_ocupy += re_of(f, one.double_ocupy, one.im.double_ocupy);
  o.ekin += re_of(f, one.ekin, one.im.ekin);
  o.ehub += re_of(f, one.ehub, one.im.ehub);
  o.eexch += re_of(f, one.eexch, one.im.eexch);
  // bond counts from 1, the plain array im.bond from 0.
  for (int k = 1; k <= 3; ++k) o.bond(k) += re_of(f, one.bond(k), one.im.bond[k - 1]);
  o.fsum += f;
}

// These estimators are stored complex, so f multiplies them directly and no separate imaginary
// parts are needed.
void add_weighted_tau(BlockObs& o, const BlockObs& one, cplx f) {
  for (auto [x, y] : {std::pair{&o.den_tau, &one.den_tau}, {&o.spin_tau, &one.spin_tau},
                      {&o.spinpm_tau, &one.spinpm_tau}, {&o.green_tau, &one.green_tau}})
    add_scaled(*x, *y, f);
  o.fsum_tau += f;
}

}  // namespace pqmc
