// Recovery of a run directory after a stop, from its journal (checkpoint/journal.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checkpoint/journal.hpp"

namespace pqmc {

// Brings the current directory back to the last bin the journal records, before anything else
// touches it: completes a checkpoint a stop interrupted after its journal was written (roll
// forward, so no completed bin is lost), discards one interrupted earlier, and cuts result
// files left longer by a stop inside a bin's output back to the recorded sizes. A directory
// that does not match the journal (a result file shorter than recorded or missing, a result
// file grown after a run that ended normally, an unreadable journal) throws pqmc::Error and
// leaves every file as it was. With dry_run nothing is changed; `actions` says what would be.
struct Recovery {
  std::optional<Journal> journal;    // the journal in force afterwards
  std::vector<std::string> actions;  // one sentence per change, for standard error
};
Recovery recover_run_directory(bool dry_run);

// Files of the working directory that hold the output of a run, for a directory without a
// journal: result files (any of the table) and confout that are not empty. Bins appended to
// them would be mixed with bins no journal accounts for.
std::vector<std::string> unjournaled_output();
// The names as a message lists them: "den_tot, spin_tot, ... (30 files in all)".
std::string file_list_text(const std::vector<std::string>& names);

}  // namespace pqmc
