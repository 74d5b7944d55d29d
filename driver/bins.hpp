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

// What the command line of pqmc may ask for.
struct ProgramOptions {
  bool allow_rank_change = false;  // a continuation may run with another number of ranks
};

// The whole program on this rank, after MPI_Init: rank 0 takes the lock of the run directory
// (core/dirlock.hpp) before anything else, then start-up (with the recovery of a stopped run's
// directory, checkpoint/journal.hpp), set-up, bins, end of run. Rank 0 opens the run log into
// `log` once the start-up's refusals are passed, so that a later fatal error can still be
// recorded there.
void run_program(RunLog& log, const ProgramOptions& options = {});

}  // namespace pqmc
