// The BLAS library's own report of its configuration.
#include "propagation/blas_info.hpp"

extern "C" {
// Asks OpenBLAS itself through its own C entry points, so linking needs that library and not just
// any BLAS.
char* openblas_get_config(void);
char* openblas_get_corename(void);
int openblas_get_num_threads(void);
}

namespace pqmc {

std::string blas_identity() {
  const char* config = openblas_get_config();
  const char* core = openblas_get_corename();
  const int threads = openblas_get_num_threads();
  // A null string must not reach std::string, hence the substitutes.
  return std::string(config ? config : "OpenBLAS") + ", kernels " + (core ? core : "unknown") +
         ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

}  // namespace pqmc
