// Test-only variant of pqmc that kills itself with SIGKILL at a chosen stop point of rank 0,
// so that the restart tests hit a stop inside a bin's output or a checkpoint deterministically.
//
// usage: pqmc_stop_at N [GATE]
//   N >= 1: SIGKILL at the N-th stop point of rank 0
//   N = 0:  run through, listing every stop point on standard output as "stop point K: NAME"
//   GATE:   at the N-th stop point, instead of the kill, create the file GATE.wait and wait until
//           GATE.go exists, then run on (a run held in the middle, for a second start to meet)
#include <mpi.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "driver/bins.hpp"
#include "core/error.hpp"
#include "core/durable.hpp"
#include "core/runlog.hpp"

namespace {

long stop_at = 0;
long seen = 0;
std::string gate;

void count_point(const char* point) {
  ++seen;
  if (stop_at == 0) {
    std::printf("stop point %ld: %s\n", seen, point);
    std::fflush(stdout);
  } else if (seen == stop_at && !gate.empty()) {
    std::ofstream(gate + ".wait") << point << "\n";
    while (!std::filesystem::exists(gate + ".go"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (seen == stop_at) {
    std::raise(SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: pqmc_stop_at N [GATE]\n");
    return 2;
  }
  stop_at = std::strtol(argv[1], nullptr, 10);
  if (argc == 3) gate = argv[2];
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
