// Per-sample trace of the equal-time measurement: a few scalars of every sample and the overlap of
// the left and right states, for the tail diagnosis of pqmc-analyze (result file "samples").
#pragma once

#include <array>
#include <vector>

#include "core/blockc.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Values a sample adds to BlockObs::samples, in this order. The file adds the rank in front.
// The first five after nt are those of the older five-value records, in their places; the
// columns after log|det| came with the trace of the correlation ratios and of psi.
enum SampleField {
  s_nt, s_double, s_etot, s_afm, s_vbs, s_logdet,
  s_afm_dq, s_sun, s_sun_dq, s_vbs_dq, s_psi_re, s_psi_im, sample_fields
};
// A reweighted run (BlockObs::weighted) adds the sample's factor f, real and imaginary part.
enum WeightField { s_f_re = sample_fields, s_f_im, sample_fields_weighted };
inline int sample_width(bool weighted) {
  return weighted ? static_cast<int>(sample_fields_weighted) : static_cast<int>(sample_fields);
}

// Work arrays of the trace, sized once by allocate_samples.
struct SampleWork {
  CMat qr, ql;            // ndim x ne copies of UR and UL^+, overwritten by their Q factors
  CMat m;                 // ne x ne: Q_L^+ Q_R, then its LU factors
  CVec tau;               // Householder scalars
  std::vector<cplx> work;  // LAPACK workspace (size from a query)
  std::vector<int> ipiv;
  // e^{i Q.R(r)}, r = 1..lq, as the result files form them (file_phases): Q = dq = b1/nlx +
  // b2/nly, and the grid points K = (2 b1 + b2)/3 and K + dq; the last two empty off the grid.
  std::vector<cplx> phase_dq, phase_k, phase_kdq;
  std::vector<cplx> omega_k;  // e^{i K.R(r)} in double: the phases of psi
};
void allocate_samples(const Blockc& b, SampleWork& w);
// The phases alone, from the lattice tables (list): allocate_samples forms them, and the set-up
// forms them again once sli has filled the tables.
void sample_phases(const Blockc& b, SampleWork& w);

// The Kekule combination at K: v = (1, w^2, w)/sqrt(3), w = e^{2 pi i/3}, the eigenvector of the
// 3 x 3 dimer structure factor at K that a Kekule bond pattern fills (its bond families f = 1, 2, 3
// carry the phases w^-(f-1) there). S_VBS(K) = v^+ S_D(K) v.
std::array<cplx, 3> kekule_vector();

// The accumulators a sample changes, read before obser and obser_sun add it: the trace takes each
// sample's values as the difference of the accumulators around the two calls.
struct SampleProbe {
  double dbl = 0, ekin = 0, ehub = 0, eexch = 0;
  double afm = 0, afm_dq = 0;  // Re sum_r of the staggered combination of spin(r, a, b) e^{i Q.R}
  double sun = 0, sun_dq = 0;  // the same of sunspin(r, a, b)
  std::array<cplx, 9> vbs{}, vbs_dq{};  // sum_r bondcorr(r, f, f') e^{i Q.R(r)}, Q = K, K + dq
};
SampleProbe sample_probe(const Blockc& b, const BlockObs& o, const SampleWork& w);

// Appends the record of the sample just added at boundary nt to o.samples. With the staggered
// combination (1,1) - (1,2) - (2,1) + (2,2) of the orbital pairs and the phases of the files:
//   double      double occupancy of the sample (obser)
//   etot        ekin + ehub + eexch of the sample (obser_sun)
//   S_AFM(0)    staggered Re S^zz(Q = 0) of the spin correlation (the AFMzz files)
//   S_VBS(K)    v^+ S_D(K) v with v = kekule_vector(), S_D(K) = sum_r bondcorr(r, f, f') e^{i K.R}
//               (Hermitian part): the sample value of pqmc-analyze's S_VBS(K) (0 when K is not a
//               grid momentum: nlx or nly not a multiple of 3)
//   log|det|    log |det(Q_L^+ Q_R)| of the orthonormalised row space of UL and column space of UR
//   S_AFM(dq)   the same as S_AFM(0) at dq (the AFMzz..deltaq files)
//   S_AFM_SUN(0), S_AFM_SUN(dq)  the same of the SU(N) spin correlation (sunspin_tot)
//   S_VBS(K+dq) v^+ S_D(K + dq) v (0 off the grid)
//   Re psi, Im psi  the Kekule order parameter of the sample,
//               psi = (1/lq) sum_R sum_f w^(f-1) e^{i K.R} N Re kb(R, f), with kb(R, f) the
//               one-flavour bond value C(a, c) + C(c, a) of bond (f, R); then
//               S_VBS(K) = (lq/3) |psi|^2 + the single-flavour exchange term (0 off the grid)
//   Re f, Im f  the sample's factor o.f, weighted runs only (the values above but psi are then f
//               times the estimator, real parts, as they enter the bin sums; psi is the
//               sample's own)
// UL and UR are read only: the chain is untouched.
void trace_sample(const Blockc& b, BlockObs& o, const SampleProbe& before, const CMat& UL,
                  const CMat& UR, SampleWork& w, int nt);

// log |det(Q_L^+ Q_R)| with UL^+ = Q_L R_L and UR = Q_R R_R (thin QR): the log of the product of
// the cosines of the principal angles between the two ne-dimensional subspaces, <= 0, and -inf
// at a zero of the overlap det(UL UR).
double overlap_log_det(const CMat& UL, const CMat& UR, SampleWork& w);

}  // namespace pqmc
