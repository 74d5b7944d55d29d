// Accumulators of one bin's measurements, and the work arrays of the equal-time measurement.
#pragma once

#include <vector>

#include "core/array.hpp"

namespace pqmc {

// Equal-time arrays X(r, a, b): r = cell displacement (zero displacement at cell lq), a, b the
// orbitals of the pair. Time-displaced arrays X(r, a, b, t), t = 1..ltrot+1, only when ltau = 1.
struct BlockObs {
  BlockObs() = default;
  BlockObs(const BlockObs&) = delete;
  BlockObs& operator=(const BlockObs&) = delete;

  Array<cplx, 3> den;      // density-density correlation
  Array<cplx, 3> spin;     // zz spin correlation
  Array<cplx, 3> spinpm;   // +- spin correlation
  Array<cplx, 3> onswave;  // on-site s-wave pair correlation
  double density = 0;      // mean density per site
  double double_ocupy = 0; // mean double occupancy per site

  // Estimators over all N flavours (obser_sun): every flavour sees the same fields, so Wick's
  // theorem applies per flavour with the one G of the measurement slice.
  double ekin = 0, ehub = 0, eexch = 0;  // <H_T>, <H_U>, <H_J> per site
  Array<double, 1> bond;                 // (1..3): <A_b> averaged over the bonds of family f
  Array<cplx, 3> bondcorr;  // (r, f, f'): (1/lq) sum_R <A_{f,R+r} A_{f',R}>
  Array<cplx, 3> sunspin;   // (r, a, b): sum over flavours of <S^a_b(i) S^b_a(j)>, i in (R+r, a)

  // Per-sample trace of the bin (measure/samples.hpp): sample_fields values per equal-time
  // sample, in the order taken; cleared by init_obs, written by preq to "samples".
  std::vector<double> samples;

  Array<cplx, 4> den_tau, spin_tau, spinpm_tau, green_tau;
  bool has_tau = false;

  // Reweighting (option sign): every sample enters the bin sums as f times its estimators, f the
  // sample's factor, and the bin keeps the sums of f; off, f = 1 is never applied.
  bool weighted = false;
  cplx f = 1;                   // factor of the sample being measured (set by the sweeps)
  cplx fsum = 0, fsum_tau = 0;  // sums of f over the bin's equal-time and time-displaced samples
  cplx fmean = 0;  // rank 0 after preq: the bin mean of f over the ranks (the file reweight)
  // The imaginary parts of the real scalars above, for one sample (obser, obser_sun, weighted
  // only): f times a complex estimate has a real part that needs both.
  struct {
    double density = 0, double_ocupy = 0, ekin = 0, ehub = 0, eexch = 0;
    double bond[3] = {0, 0, 0};
  } im;

  // Work arrays of obser, sized once by allocate_obs (ndim = lq * norb).
  Array<double, 1> s;  // sublattice sign
  CMat gt, ct;         // s_i s_j conj(G), s_i s_j conj(C)
  CVec A, B;           // C(i,i) +- Gt(i,i)
  CMat kb;             // (lq, 3): one flavour's <c+_a c_c + c+_c c_a> of bond (f, R)
};

void allocate_obs(BlockObs& o, int lq, int norb, int ltrot);      // equal-time arrays (+ work)
void allocate_obs_tau(BlockObs& o, int lq, int norb, int ltrot);  // time-displaced arrays
void init_obs(BlockObs& o);      // clears the equal-time accumulators
void init_obs_tau(BlockObs& o);  // clears the time-displaced accumulators

// o += f * one for the equal-time estimators of one sample in `one` (the real scalars with their
// imaginary parts), and o.fsum += f; the same for the time-displaced ones and o.fsum_tau.
void add_weighted(BlockObs& o, const BlockObs& one, cplx f);
void add_weighted_tau(BlockObs& o, const BlockObs& one, cplx f);

}  // namespace pqmc
