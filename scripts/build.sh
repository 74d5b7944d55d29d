#!/usr/bin/env bash
# Configures and builds pqmc in build/ (Release, warnings as errors); arguments name the targets
# (default: all). example.sh and test.sh both build through this script with the same flags, so
# running both costs one build. JOBS sets the parallel build jobs (default: the number of cores);
# PQMC_WERROR=OFF in the environment builds without warnings as errors (for both scripts alike).
# The compiler's output goes to build/build.log; on failure its end is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
opts=(-DCMAKE_BUILD_TYPE=Release "-DPQMC_WERROR=${PQMC_WERROR:-ON}")
mkdir -p build
log=build/build.log
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
if cmake -S . -B build "${opts[@]}" >"$log" 2>&1 &&
  cmake --build build -j "${JOBS:-$(nproc)}" "${targets[@]}" >>"$log" 2>&1; then
  echo "build: ${*:-everything} built in build/ (compiler output: build/build.log)"
else
  tail -n 40 "$log" >&2
  echo "build: failed; the whole output is in build/build.log" >&2
  exit 1
fi
