#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; arguments go to ctest. Reuses the build of
# example.sh (same build directory, same flags).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh"
"$here/build.sh"
source "$here/env.sh"
cd "$here/../build"
if ! ctest -N | grep -q 'Total Tests: [1-9]'; then
  echo "test: no tests were configured (is GoogleTest installed? see build/build.log)" >&2
  exit 1
fi
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
