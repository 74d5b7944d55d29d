#!/usr/bin/env bash
# Configures and builds pqmc in build/ (Release); arguments name the targets (default: all).
# JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "${JOBS:-$(nproc)}" --target "$@"
else
  cmake --build build -j "${JOBS:-$(nproc)}"
fi
