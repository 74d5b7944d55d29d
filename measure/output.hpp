// Bin reduction over the ranks and the result files, appended once per bin by rank 0.
#pragma once

#include <string>
#include <vector>

#include "driver/blockc.hpp"
#include "driver/runlog.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Normalises the equal-time accumulators by 1/nobs, averages them over the ranks onto rank 0
// (four array and two scalar reductions, in that order) and has rank 0 append the 28 files.
// A bin without measurements (nobs = 0) writes no block; rank 0 notes it in the log.
void preq(const Blockc& b, BlockObs& o, int nobs, int nbc, RunLog& log);
// The same for slice t = 1 of the time-displaced accumulators and their four files.
void prtau(const Blockc& b, BlockObs& o, int nobst, RunLog& log);

// Every result file a bin appends to with the current ltau, in writing order: the one list of
// them (the run journal records and restores their sizes).
std::vector<std::string> result_files(const Blockc& b);

// Writers (each opens its file in append mode, writes and closes it).
void fourier_trans(const Blockc& b, const Array<cplx, 3>& X, const std::string& name);
void orderparameter(double x, const std::string& name);
void structurefactor(const Blockc& b, const Array<cplx, 3>& X, const std::string& name, double fx,
                     double fy, int a, int c);
void realspace(const Blockc& b, const Array<cplx, 3>& X, const std::string& name);
void fourier_trans_tau(const Blockc& b, const Array<cplx, 4>& X, const std::string& name);

}  // namespace pqmc
