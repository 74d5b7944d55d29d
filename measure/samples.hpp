// Per-sample trace of the equal-time measurement: a few scalars of every sample and the overlap of
// the left and right states, for the tail diagnosis of pqmc-analyze (result file "samples").
#pragma once

#include <array>
#include <vector>

#include "core/blockc.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Values a sample adds to BlockObs::samples, in this order. The file adds the rank in front.
enum SampleField { s_nt, s_double, s_etot, s_afm, s_vbs, s_logdet, sample_fields };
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
  std::vector<cplx> phase_k;  // e^{i K.R(r)}, r = 1..lq, K = (2 b1 + b2)/3; empty off the grid
};
void allocate_samples(const Blockc& b, SampleWork& w);

// The accumulators a sample changes, read before obser and obser_sun add it: the trace takes each
// sample's values as the difference of the accumulators around the two calls.
struct SampleProbe {
  double dbl = 0, ekin = 0, ehub = 0, eexch = 0;
  double afm = 0;              // sum_r of the staggered combination of spin(r, a, b)
  std::array<cplx, 9> vbs{};   // sum_r bondcorr(r, f, f') e^{i K.R(r)}
};
SampleProbe sample_probe(const Blockc& b, const BlockObs& o, const SampleWork& w);

// Appends the record of the sample just added at boundary nt to o.samples:
//   double   double occupancy of the sample (obser)
//   etot     ekin + ehub + eexch of the sample (obser_sun)
//   S_AFM(0) sum over orbital pairs of s_a s_b Re S^zz_ab(Q = 0), s = (+1, -1) (the AFMzz files)
//   S_VBS(K) largest eigenvalue of the Hermitian part of sum_r bondcorr(r, f, f') e^{i K.R(r)}
//            (0 when K is not a grid momentum: nlx or nly not a multiple of 3)
//   log|det| log |det(Q_L^+ Q_R)| of the orthonormalised row space of UL and column space of UR
//   Re f, Im f  the sample's factor o.f, weighted runs only (the values above are then f times
//            the estimator, real parts, as they enter the bin sums)
// UL and UR are read only: the chain is untouched.
void trace_sample(const Blockc& b, BlockObs& o, const SampleProbe& before, const CMat& UL,
                  const CMat& UR, SampleWork& w, int nt);

// log |det(Q_L^+ Q_R)| with UL^+ = Q_L R_L and UR = Q_R R_R (thin QR): the log of the product of
// the cosines of the principal angles between the two ne-dimensional subspaces, <= 0, and -inf
// at a zero of the overlap det(UL UR).
double overlap_log_det(const CMat& UL, const CMat& UR, SampleWork& w);

}  // namespace pqmc
