// Bin loop and end of the run.
#pragma once

#include "core/blockc.hpp"
#include "checkpoint/run_journal.hpp"
#include "core/runlog.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Runs nbin bins of nsweep sweeps with their output and, after each, the checkpoint of every
// rank's chain with its journal entry (rank 0 holds the started `journal`); then writes
// confout, marks the journal complete, reduces the run statistics and appends them to the log.
void run_bins(Blockc& b, BlockObs& o, Projector& p, RunLog& log, RunJournal& journal);

// The whole program on this rank, after MPI_Init: start-up (with the recovery of a stopped
// run's directory, checkpoint/journal.hpp), set-up, bins, end of run. Rank 0 opens the run log
// into `log`, so that a fatal error can still be recorded there.
void run_program(RunLog& log);

}  // namespace pqmc
