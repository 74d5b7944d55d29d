// The BLAS library's own report of its configuration.
#include "propagation/blas_info.hpp"

#include <omp.h>

#include <algorithm>

extern "C" {
char* openblas_get_config(void);
char* openblas_get_corename(void);
int openblas_get_num_threads(void);
int openblas_get_parallel(void);
}

namespace pqmc {

std::string blas_identity() {
  const char* config = openblas_get_config();
  const char* core = openblas_get_corename();
  // The OpenMP build runs a call on OpenMP's team, which may be smaller than the count it took
  // at load time (one thread when OMP_NUM_THREADS is unset, see the kernels).
  const int threads = openblas_get_parallel() == 2
                          ? std::min(openblas_get_num_threads(), omp_get_max_threads())
                          : openblas_get_num_threads();
  return std::string(config ? config : "OpenBLAS") + ", kernels " + (core ? core : "unknown") +
         ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

}  // namespace pqmc
