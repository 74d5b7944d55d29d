#!/usr/bin/env bash
# Builds the unit and multi-rank tests with AddressSanitizer and UBSan in build-asan/ and runs
# them; arguments go to ctest. Only the executables those tests run are built. JOBS sets
# the build and test parallelism (default: every core).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh"
cd "$here/.."
jobs="${JOBS:-$(nproc)}"
# Debug keeps the asserts and the (UL UR)^-1 self-check; -O1 keeps the slice products fast enough.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DPQMC_SANITIZE=ON -DPQMC_WERROR=ON -DPQMC_BENCH=OFF >/dev/null
labels='^(unit|mpi)$'
# Test names are their executables' names, with _npN for the runs under mpirun.
known="$(cmake --build build-asan --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_-]*\).*/\1/p')"
targets="$(cd build-asan && ctest -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *\([A-Za-z0-9_]*\)$/\1/p' |
  sed 's/_np[0-9]*$//' | sort -u | grep -Fxf <(printf '%s\n' "$known") || true)"
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $targets
source "$here/env.sh"
# A UBSan finding aborts the test (the build has -fno-sanitize-recover=all). Every test
# executable calls MPI_Init, and Open MPI keeps much of what it allocates past MPI_Finalize: those
# leaks are suppressed by library (lsan.supp), while leaks of our own code still fail the test.
# The slow unwinder is needed to see the Open MPI frames: the fast one (frame pointers) stops in
# the plugins, which Open MPI has unloaded by the time the leaks are reported.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0}"
cd build-asan
ctest --output-on-failure -j "$jobs" -L "$labels" "$@"
