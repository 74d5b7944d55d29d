// Test-only variant of pqmc that kills itself with SIGKILL at a chosen stop point of rank 0,
// so that the restart tests hit a stop inside a bin's output or a checkpoint deterministically.
//
// usage: pqmc_stop_at N   N >= 1: SIGKILL at the N-th stop point of rank 0
//                         N = 0:  run through, listing every stop point on standard output
//                                 as "stop point K: NAME"
#include <mpi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "driver/bins.hpp"
#include "core/error.hpp"
#include "core/durable.hpp"
#include "core/runlog.hpp"

namespace {

long stop_at = 0;
long seen = 0;

void count_point(const char* point) {
  ++seen;
  if (stop_at == 0) {
    std::printf("stop point %ld: %s\n", seen, point);
    std::fflush(stdout);
  } else if (seen == stop_at) {
    std::raise(SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pqmc_stop_at N\n");
    return 2;
  }
  stop_at = std::strtol(argv[1], nullptr, 10);
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) pqmc::stop_hook = count_point;
  pqmc::RunLog log;
  try {
    pqmc::run_program(log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %d: %s\n", rank, e.what());
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  MPI_Finalize();
  return 0;
}
