// The pqmc program: projective auxiliary-field QMC of the SU(N) t-U-J model on the honeycomb
// lattice. Reads paramC_sets (and confin or seeds) in the working directory; without arguments it
// runs, --allow-rank-change lets a continuation change the number of ranks.
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "driver/bins.hpp"
#include "core/error.hpp"
#include "core/runlog.hpp"

#ifndef PQMC_VERSION
#define PQMC_VERSION "unknown"
#endif

const char* usage =
    "usage: pqmc [--allow-rank-change]   (start under mpirun for several ranks)\n"
    "Reads paramC_sets and confin (or seeds) in the working directory and writes the run\n"
    "log info, the result files of every bin and the final configuration confout.\n"
    "One run per directory: pqmc holds the lock pqmc.lock while it works there.\n"
    "A continuation (confin = the confout recorded in pqmc.journal) must keep the physics\n"
    "parameters and the number of ranks of the run it continues.\n"
    "  --allow-rank-change  continue such a run with a different number of ranks anyway:\n"
    "                       with fewer ranks the chains of the last ranks of confin are\n"
    "                       dropped (more ranks than confin has chains are refused)\n"
    "  --help, --version\n";

int main(int argc, char** argv) {
  pqmc::ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pqmc %s\n", PQMC_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--allow-rank-change") == 0) {
      options.allow_rank_change = true;
      continue;
    }
    std::printf("%s", usage);
    return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
  }

  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  pqmc::RunLog log;
  try {
    pqmc::run_program(log, options);
  } catch (const pqmc::Error& e) {
    if (rank == 0 || !e.collective()) {
      std::FILE* out = e.kind() == pqmc::ErrorKind::numeric ? stdout : stderr;
      if (rank == 0)
        std::fprintf(out, "%s\n", e.what());
      else
        std::fprintf(out, "rank %d: %s\n", rank, e.what());
      std::fflush(out);
      // A message of several lines (a rule and its parameters) is several lines of the log.
      std::string text = e.what();
      for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t nl = text.find('\n', at);
        log.line(text.substr(at, nl == std::string::npos ? nl : nl - at));
        at = nl == std::string::npos ? nl : nl + 1;
      }
      log.settle();
    }
    // Found by some ranks only: the others may wait for them in a communication.
    if (!e.collective()) MPI_Abort(MPI_COMM_WORLD, 1);
    // Reached by every rank at the same point: a normal end, with the same status everywhere.
    MPI_Finalize();
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %d: fatal: %s\n", rank, e.what());
    std::fflush(stderr);
    log.line(std::string("fatal: ") + e.what());
    log.settle();
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  MPI_Finalize();
  return 0;
}
