// Rank and size of MPI_COMM_WORLD, the only communicator of the program.
#pragma once

#include <mpi.h>

#include <functional>
#include <string>

#include "core/error.hpp"

namespace pqmc {

inline int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
inline int world_size() {
  int n = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  return n;
}

// Collective: runs `stage` on rank 0 alone (it must not communicate) and tells every rank how it
// ended. An Error of rank 0 is then thrown on every rank as a collective one, so that a refusal
// of rank 0 (the lock, the parameters, the journal, a missing or malformed confin) ends every
// rank through MPI_Finalize with the same status instead of aborting the job.
inline void on_root_for_all(const std::function<void()>& stage) {
  // Rank 0's outcome: 0 done, 1 an input error, 2 a numerical one; then the message's length.
  int outcome[2] = {0, 0};
  std::string text;
  if (world_rank() == 0) {
    try {
      stage();
    } catch (const Error& e) {
      outcome[0] = e.kind() == ErrorKind::numeric ? 2 : 1;
      text = e.what();
    }
    outcome[1] = static_cast<int>(text.size());
  }
  MPI_Bcast(outcome, 2, MPI_INT, 0, MPI_COMM_WORLD);
  if (outcome[0] == 0) return;
  text.resize(static_cast<std::size_t>(outcome[1]));
  MPI_Bcast(text.data(), outcome[1], MPI_CHAR, 0, MPI_COMM_WORLD);
  throw Error(text, outcome[0] == 2 ? ErrorKind::numeric : ErrorKind::input, true);
}

}  // namespace pqmc
