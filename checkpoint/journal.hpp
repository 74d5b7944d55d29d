// The run journal pqmc.journal: after every bin it records the bin count and the size of every
// result file, tied to the confout that holds the chains after that bin, so that a run stopped
// at any moment can be cut back to its last complete bin and resumed bit for bit.
//
// Journal format: text, one "key value" record per line, in this order:
//   pqmc-journal 1                      format version
//   state running|complete              complete only once the run has ended normally
//   ranks P                             ranks of the run (blocks in confout)
//   param NAME VALUE                    one line per parameter a continuation must keep
//                                       (records 1 and 3 and ltau, ntdm of paramC_sets, and the
//                                       options order, sign and nwin when not 0), its
//                                       value as read (reals with 17 digits); journals of
//                                       earlier versions of pqmc have none. nwrap is recorded
//                                       among them but may change (physics_changes)
//   planned_total N                     bins planned for the chain, over all resumed runs
//   completed_total K                   bins of the chain completed so far
//   accuracy COUNT SUM MAX              stabilisations of the chain's bins over all ranks, and
//                                       the sum and the largest of their changes of G (reals
//                                       with 17 digits); journals of earlier versions have none
//   draws SWEEPS DRAWS                  sweeps of the chain's completed bins, over all its runs,
//                                       and the random numbers each rank drew for them (with
//                                       those of a random start's fields); journals of earlier
//                                       versions have none
//   confout BYTES HASH | confout none   digest of the confout holding the chains after bin K
//   start seeds G S0 S1 ... | start confin BYTES HASH
//                                       one line per chain whose bins the result files hold, in
//                                       the order they were started, the last one this journal's:
//                                       a random start from the seeds S0, S1, ... of its ranks
//                                       with generator G (0 default, 1 long-period), or a start
//                                       from the confin of that digest; journals of earlier
//                                       versions have none
//   file NAME BYTES | file NAME absent  one line per result file: its size after bin K
//   end HASH                            digest of every byte above; a torn journal fails it
// HASH is the 64-bit FNV-1a hash of the bytes, in 16 lower-case hexadecimal digits.
//
// A chain is a sequence of runs each starting from the configuration the previous one ended
// with: a run continues the journal's chain exactly when its confin has the digest recorded
// for confout (copying confout to confin, as pqmc-resume does). Its bins then count on from
// completed_total, and planned_total becomes completed_total + nbin; any other start begins a
// new chain with completed_total 0. A continuation must keep the run's number of ranks and its
// param values, nwrap excepted. A new chain appended to result files that hold bins must keep the param values
// too and must not repeat a recorded start (checkpoint/run_journal.hpp).
#pragma once

#include <string>
#include <vector>

#include "core/durable.hpp"
#include "core/params.hpp"

namespace pqmc {

// Size of a result file after a bin; -1 when the file does not exist.
struct ResultSize {
  std::string name;
  long long bytes = -1;
  bool operator==(const ResultSize&) const = default;
};

struct Journal {
  bool complete = false;
  int ranks = 0;
  std::vector<ParamValue> physics;  // empty in journals of earlier versions
  int planned_total = 0;
  int completed_total = 0;
  // Stabilisation accuracy over the chain's completed bins (absent in earlier journals).
  bool has_accuracy = false;
  long long acc_count = 0;
  double acc_sum = 0, acc_max = 0;
  // Sweeps and draws per rank of the chain's completed bins (absent in earlier journals).
  bool has_draws = false;
  long long sweeps = 0, draws = 0;
  FileDigest confout;
  // How the chains of the directory started ("seeds G S0 S1 ...", "confin BYTES HASH"), oldest
  // first; empty in earlier journals.
  std::vector<std::string> starts;
  std::vector<ResultSize> files;
  bool operator==(const Journal&) const = default;
};

std::string format_journal(const Journal& j);
// Reads a journal text; a malformed one throws pqmc::Error naming the file and the line.
Journal parse_journal(const std::string& text, const std::string& file_name);
// The parameters of `now` that differ from the journal's `old`, as "name old -> new, ..." (a
// parameter one side lacks shows as "none"); empty when they agree.
// A setting that may change within a chain (core/params.hpp: may_change_in_chain) is not among
// them, unless the change alters the series: nwrap that moves the window of the time-displaced
// samples (ltau = 1), named with both window starts.
std::string physics_changes(const std::vector<ParamValue>& old, const std::vector<ParamValue>& now);
// The settings that may change within a chain and do between `old` and `now`, as
// "nwrap 40 -> 20"; empty when none does.
std::string chain_setting_changes(const std::vector<ParamValue>& old,
                                  const std::vector<ParamValue>& now);

}  // namespace pqmc
