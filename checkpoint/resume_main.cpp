// pqmc-resume [--dry-run] [RUNDIR]: prepares the directory of a stopped pqmc run for its
// continuation (confout copied to confin, nbin set to the planned bins not yet completed).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "checkpoint/resume.hpp"

namespace {

// Printed to standard output for --help and to standard error after a bad argument; its exit
// statuses must stay in step with what resume_run returns.
const char* usage =
    "usage: pqmc-resume [--dry-run] [RUNDIR]\n"
    "Prepares the run directory RUNDIR (default: the current directory) of a pqmc run that\n"
    "stopped early for its continuation, from the journal pqmc.journal: completes or cuts back\n"
    "what the stop left half-written, copies confout to confin and sets nbin in paramC_sets\n"
    "to the planned bins not yet completed (nothing else of the file changes). Then start pqmc\n"
    "there as before. --dry-run only says what it would do. A run stopped after its last bin\n"
    "is marked complete. Refused while another run works in RUNDIR (pqmc.lock), when its\n"
    "output has no pqmc.journal, and when pqmc would refuse the continuation: paramC_sets\n"
    "changes the physics of the run, breaks a rule, or chooses another generator than confout's.\n"
    "Exit status: 0 ready to continue, 1 nothing to resume, 2 error.\n";

}  // namespace

// Parses every argument before touching the file system, so a bad command line returns 2 with the
// run directory unchanged.
int main(int argc, char** argv) {
  bool dry_run = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--help" || a == "-h") {
      // Help ends the run at once with 0, even when --dry-run or a directory came before it.
      std::cout << usage;
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "pqmc-resume: unknown option " << a << "\n" << usage;
      return 2;
    } else if (dir.empty()) {
      dir = a;
    } else {
      std::cerr << "pqmc-resume: only one run directory may be given\n" << usage;
      return 2;
    }
  }
  // resume_run opens the journal, confout and paramC_sets by names relative to the working
  // directory, so the change of directory has to come first.
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    std::cerr << "pqmc-resume: cannot enter " << dir << " (" << std::strerror(errno) << ")\n";
    return 2;
  }
  return pqmc::resume_run(dry_run, std::cout, std::cerr);
}
