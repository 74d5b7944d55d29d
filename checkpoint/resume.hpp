// pqmc-resume: prepares the directory of a stopped run for its continuation.
#pragma once

#include <ostream>
#include <string>

namespace pqmc {

// pqmc-resume in the current directory: recovery as at start-up, then confout copied to confin
// and nbin of paramC_sets set to the planned bins not yet completed. Returns the exit status:
// 0 when pqmc can be started to continue, 1 when there is nothing to resume, 2 on an error.
int resume_run(bool dry_run, std::ostream& out, std::ostream& err);
// paramC_sets text with field 1 of record 2 (nbin) replaced by `nbin`; every other byte stays.
std::string set_nbin(const std::string& text, int nbin, const std::string& file_name);

}  // namespace pqmc
