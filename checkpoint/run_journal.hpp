// The per-bin journal of a running pqmc (format and chains: checkpoint/journal.hpp).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "checkpoint/journal.hpp"

namespace pqmc {

// Refuses (pqmc::Error naming the files and the way on) a directory without a journal whose
// result files or confout hold output already: pqmc would append bins to them unseen, and
// pqmc-resume has no record to resume from.
void refuse_unjournaled_output();

// The journal of a running pqmc, on rank 0.
class RunJournal {
 public:
  // Start-up, after the parameters are read and before any result file is touched: recovery,
  // then whether this run continues the journal's chain (see the top of this file). Refuses
  // (pqmc::Error) to start a run that would not continue a chain stopped with bins to go, since
  // its bins would be appended after a chain left unfinished; pqmc-resume continues it.
  // Refuses as well, before anything is changed, a continuation of the chain with other
  // `physics` (journal.hpp) or another number of ranks (unless allowed), and a directory
  // without a journal whose result files or confout hold bins already. Messages go to `msg`.
  // A run that begins a new chain while the result files hold the bins of earlier chains is
  // refused when its `physics` differs from the journal's (two series in one file) or when
  // `chain_start` (montecarlo/config.hpp: chain_start_text) repeats the start of a chain the
  // journal records (same confin, or a seed of a random start with the same generator): its
  // bins would be copies of bins already written. A new chain that passes is appended to the
  // result files; log_notes() then say so, for the run log, and name a stabilisation interval
  // (nwrap) other than that of the bins before, which a continuation may change.
  void start(int nbin, int nproc, std::vector<std::string> result_files, const FileDigest& confin,
             const std::vector<ParamValue>& physics, std::ostream& msg,
             const std::string& chain_start = "");
  // Lines for the run log about this start (none when there is nothing to note).
  const std::vector<std::string>& log_notes() const { return log_notes_; }
  // Whether a continuation may run with another number of ranks than the run it continues.
  void allow_rank_change(bool allow) { allow_rank_change_ = allow; }
  int bins_before() const { return bins_before_; }
  // After start(): the draws of the chain. `per_sweep` random numbers per sweep and rank,
  // `nsweep` sweeps per bin; a run that begins a new chain first draws `start_draws` (the fields
  // of a random start). The journal then counts the chain's sweeps and draws bin by bin.
  void count_draws(long long per_sweep, int nsweep, long long start_draws);
  // The chain's sweeps and draws per rank before this run's first sweep; known is false when
  // the chain continues a journal of an earlier version, which counted none.
  struct Draws {
    bool known = false;
    long long sweeps = 0, draws = 0;
  };
  Draws draws_before() const { return Draws{j_.has_draws, sweeps_before_, draws_before_}; }
  int planned_total() const { return j_.planned_total; }
  bool continues_chain() const { return continues_; }

  // Before the first bin: the journal of this run, with the result-file sizes it starts from.
  void begin();
  // After a bin's result files are appended and its checkpoint is in confout.tmp with digest
  // `config`: syncs the result files, writes the journal to pqmc.journal.tmp and syncs it,
  // renames confout.tmp over confout, then the journal over pqmc.journal.
  // `stabilisations`, `sum` and `max` describe the accuracy of this bin's stabilisations over
  // all ranks; the journal keeps them summed over the chain.
  void bin_done(const FileDigest& config, long long stabilisations = 0, double sum = 0,
                double max = 0);
  // After the final confout: the journal marked complete.
  void run_done();

 private:
  void write(const char* tmp_point, const char* done_point);
  void record_sizes();

  Journal j_;
  std::vector<std::string> files_;
  int bins_before_ = 0;
  long long sweeps_before_ = 0, draws_before_ = 0;
  long long bin_sweeps_ = 0, bin_draws_ = 0;  // per bin
  bool continues_ = false;
  bool allow_rank_change_ = false;
  std::vector<std::string> log_notes_;
};

}  // namespace pqmc
