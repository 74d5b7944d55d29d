#!/usr/bin/env bash
# Configures and builds pqmc in build/ (Release); arguments name the targets (default: all).
# JOBS sets the parallel build jobs (default: the number of cores).
# PQMC_WERROR=ON (or OFF) in the environment sets warnings as errors; unset, build/ keeps its choice.
set -euo pipefail
cd "$(dirname "$0")/.."
opts=(-DCMAKE_BUILD_TYPE=Release)
if [ -n "${PQMC_WERROR:-}" ]; then opts+=("-DPQMC_WERROR=$PQMC_WERROR"); fi
cmake -S . -B build "${opts[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "${JOBS:-$(nproc)}" --target "$@"
else
  cmake --build build -j "${JOBS:-$(nproc)}"
fi
