// The pqmc program: projective auxiliary-field QMC of the SU(N) t-U-J model on the honeycomb
// lattice. Reads paramC_sets (and confin or seeds) in the working directory; takes no arguments.
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "driver/bins.hpp"
#include "core/error.hpp"
#include "core/runlog.hpp"

#ifndef PQMC_VERSION
#define PQMC_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("pqmc %s\n", PQMC_VERSION);
      return 0;
    }
    std::printf(
        "usage: pqmc   (no arguments; start under mpirun for several ranks)\n"
        "Reads paramC_sets and confin (or seeds) in the working directory and writes the run\n"
        "log info, the result files of every bin and the final configuration confout.\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }

  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  pqmc::RunLog log;
  try {
    pqmc::run_program(log);
  } catch (const pqmc::Error& e) {
    if (rank == 0 || !e.collective()) {
      std::FILE* out = e.kind() == pqmc::ErrorKind::numeric ? stdout : stderr;
      if (rank == 0)
        std::fprintf(out, "%s\n", e.what());
      else
        std::fprintf(out, "rank %d: %s\n", rank, e.what());
      std::fflush(out);
      log.line(e.what());
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
    // Found identically on every rank: rank 0 reports it and aborts the job; wait for that.
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Abort(MPI_COMM_WORLD, 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %d: fatal: %s\n", rank, e.what());
    std::fflush(stderr);
    log.line(std::string("fatal: ") + e.what());
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  MPI_Finalize();
  return 0;
}
