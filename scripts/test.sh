#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh"
PQMC_WERROR=ON "$here/build.sh"
source "$here/env.sh"
cd "$here/../build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
