// Which BLAS the program runs on: library, the kernel set it chose at run time, threads.
#pragma once

#include <string>

namespace pqmc {

// "OpenBLAS <config>, kernels <core>, <n> thread(s)". OpenBLAS picks its kernels for the
// processor at run time; on a processor newer than the library it may fall back to older,
// slower ones, which this names (OPENBLAS_CORETYPE overrides the choice).
std::string blas_identity();

}  // namespace pqmc
