// Bin reduction over the ranks and the result files, appended once per bin by rank 0.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/blockc.hpp"
#include "core/files.hpp"
#include "core/runlog.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Normalises the equal-time accumulators by 1/nobs, averages them over the ranks onto rank 0
// (four array and two scalar reductions, in that order, then those of the estimators over all
// flavours), gathers every rank's per-sample records onto rank 0 in rank order, and has rank 0
// append the equal-time files of the table, the records last ("samples").
// A bin without measurements (nobs = 0) writes no block; rank 0 notes it in the log.
void preq(const Blockc& b, BlockObs& o, int nobs, int nbc, RunLog& log);
// Time-displaced files, in the order prtau writes them: slice t = 1 of den_tau, spin_tau,
// spinpm_tau, green_tau, then the same four with the whole window t = 1..ntdm + 1.
// Their names are the table's (core/files.hpp).
inline constexpr std::array<const char*, 4> tau_files = result_names<4>(ResultKind::tau);
inline constexpr std::array<const char*, 4> tau_all_files = result_names<4>(ResultKind::tau_window);

// Normalises the time-displaced accumulators by 1/nobst, averages slices 1..ntdm + 1 over the
// ranks onto rank 0 (four reductions: spin_tau, spinpm_tau, den_tau, green_tau) and has rank 0
// append slice 1 to the four "_tot" files and slices 1..ntdm + 1 to the four "_all" files.
// A bin without time-displaced measurements (nobst = 0) writes nothing.
void prtau(const Blockc& b, BlockObs& o, int nobst, RunLog& log, int ntdm = 0);

// e^{i Q.R(r)}, r = 1..lq, for Q = fx b1_p + fy b2_p, formed exactly as the writers of the
// structure factors and of the momentum-grid files form them (the phase in double, its cosine
// and sine in single precision): a per-sample value summed with these phases is the sample's
// share of the value those files hold. A grid point is fx = i/nlx, fy = j/nly.
std::vector<cplx> file_phases(const Blockc& b, double fx, double fy);

// Writers (each opens its file in append mode, writes and closes it).
void fourier_trans(const Blockc& b, const Array<cplx, 3>& X, const std::string& name);
void orderparameter(double x, const std::string& name);
void structurefactor(const Blockc& b, const Array<cplx, 3>& X, const std::string& name, double fx,
                     double fy, int a, int c);
// Per displacement "ix iy", then X(r, a, c) for every pair (a outer, c inner).
void realspace(const Blockc& b, const Array<cplx, 3>& X, const std::string& name);
// Per grid momentum "kx ky", then (1/lq) sum_r X(r, a, c) e^{i K.R(r)} for every pair (a outer,
// c inner), with the phases of fourier_trans.
void fourier_trans_pairs(const Blockc& b, const Array<cplx, 3>& X, const std::string& name);
// Momentum-grid transform of X(., a, b, 1) for every orbital pair: per grid point the momentum
// record, then norb^2 complex values (a outer, b inner).
void fourier_trans_tau(const Blockc& b, const Array<cplx, 4>& X, const std::string& name);
// The same block for every slice t = 1..nslice in order, appended in one write.
void fourier_trans_tau_all(const Blockc& b, const Array<cplx, 4>& X, const std::string& name,
                           int nslice);

}  // namespace pqmc
