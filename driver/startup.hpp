// Run start-up: parameter file, broadcast, derived sizes, allocation, run-log header.
#pragma once

#include <istream>
#include <functional>
#include <optional>
#include <string>

#include "checkpoint/run_journal.hpp"
#include "core/blockc.hpp"
#include "core/runlog.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

// Reads the three records of the parameter file into b (and the window length ntdm).
void read_paramc(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm);
// Rejects parameters the program cannot run with; the message names the parameter and the rule.
void check_params(const Blockc& b, int ntdm);
// The 18 one-element broadcasts from rank 0, in their fixed order.
void broadcast_params(Blockc& b, int& ntdm);
// Header lines 1..24 of the run log.
void write_header(RunLog& log, const Blockc& b, int ntdm, int nproc);

// What a rank holds for a run: the state, the observable store and the projector.
struct RunState {
  Blockc b;
  BlockObs o;
  Projector p;
  int ntdm = 0;  // time-displaced window in slices (ltau = 1)
};

struct SetupOptions {
  // Parameter text read on rank 0; none: the file paramC_sets of the working directory.
  std::optional<std::string> params;
  // Rank 0 of the program: recovery of a stopped run and the chain decision, before any
  // result file is touched (checkpoint/run_journal.hpp).
  RunJournal* journal = nullptr;
  // Fields and seeds from confin or seeds; false: left to the caller, who then also does the
  // initial propagation.
  bool configuration = true;
  bool propagate = true;  // the initial propagation
  bool progress = false;      // the arrays' memory on standard error (rank 0)
  // Keep the complex hopping propagators, for the complex reference product (the benchmark's
  // plain path); a run needs only their real copies.
  bool complex_hop = false;
  // Rank 0 of the program: the run log, held in memory until the start-up's refusals are passed
  // (the configuration read and checked), so that a refused start leaves the log of the run the
  // directory holds as it was. In a directory that holds no run (no journal, no output) a
  // failed start still writes its log with the error, a parameter error included.
  std::optional<std::string> log_file;
};

// Bytes of the arrays a rank holds for the whole run (state, store, driver matrices): from the
// parameters alone, before anything is allocated, and from the arrays of a set-up run.
double planned_array_bytes(const Blockc& b);
double array_bytes(const RunState& s);
// MemAvailable of /proc/meminfo in bytes; -1 when it cannot be read.
double mem_available_bytes();

// A rank's share of the memory of its node: MemAvailable `avail` in bytes (negative when it is
// not known: no limit) over the `on_node` ranks there.
double memory_share(double avail, int on_node);
// The refusal of a plan whose arrays need `need` bytes per rank, when the smallest share of any
// node is `share` (a node with `ranks` ranks); empty when the arrays fit.
std::string memory_refusal(const Blockc& b, double need, double share, int ranks);

// The start-up of a run on every rank (collective): rank 0 reads and checks the parameters
// (then the journal, if any), the broadcast, allocation of the state, the store and the
// projector (refused before allocation when its arrays exceed the memory available to a rank),
// the run-log header, the window check, model set-up with the configuration, and the initial
// propagation, each as `opt` asks.
void setup_run(RunState& s, RunLog& log, const SetupOptions& opt);

// Rank 0: refuses a start whose configuration file is missing, with how to make one.
void require_confin();

}  // namespace pqmc
