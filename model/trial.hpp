// Trial Hamiltonian and the trial Slater determinant.
#pragma once

#include "core/blockc.hpp"
#include "core/runlog.hpp"

namespace pqmc {

// Trial Hamiltonian H (ndim x ndim, overwritten): itwist = 1 the hopping matrix of seth; any
// other itwist the plain bond value -rt1; itwist = 2 adds -twistx on orbital 1, +twistx on
// orbital 2. The bond loop draws from its private seed 3958195 whatever itwist is.
void sethproj(const Blockc& b, CMat& H);
// proj = the `columns` lowest eigenvectors of H, ascending (all ndim when negative; the run keeps
// the ne of P); degen = w(ne+1) - w(ne); en = n_sun * sum of the ne lowest. H and its
// eigenvectors live in `work` (ndim x ndim, overwritten) when given, else in a matrix of its own.
// Writes the line "Degen: " to the log (a no-op log on ranks other than 0).
void sproj(Blockc& b, double& degen, double& en, RunLog& log, int columns = -1,
           CMat* work = nullptr);

}  // namespace pqmc
