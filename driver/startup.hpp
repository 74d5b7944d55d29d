// Run start-up: parameter file, broadcast, derived sizes, allocation, run-log header.
#pragma once

#include <istream>
#include <string>

#include "core/blockc.hpp"
#include "core/runlog.hpp"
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

}  // namespace pqmc
